/*
 * Checks how a version travels from text to an installer product code. The text is parsed into a
 * ProductVersion, either directly or out of a JSON version file; msi_product_code derives a
 * name-based UUID from it, and braced_upper_guid gives that its upper-case, braced form. The tests
 * cover the accepted and refused input at each step, numeric ordering, and fixed UUIDs computed
 * elsewhere.
 */
#include "core/product_version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/temp_dir.h"

namespace quorvan {
namespace {

TEST(ProductVersion, ParsesAndRefuses) {
  // The shape is judged before the size. "1.2.99999999999999999999" has three proper numbers, so
  // it gets the limits message even though it fits no built-in integer, whereas "01.2.3" fails on
  // its leading zero. The limits are 255, 255 and 65535, with each tested on both sides.
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"1.2.3", nullptr},
      {"0.0.0", nullptr},
      {"255.255.65535", nullptr},
      {"01.2.3", "Version must be MAJOR.MINOR.PATCH."},
      {"1.2", "Version must be MAJOR.MINOR.PATCH."},
      {"1.2.3.4", "Version must be MAJOR.MINOR.PATCH."},
      {"1.2.3 ", "Version must be MAJOR.MINOR.PATCH."},
      {"v1.2.3", "Version must be MAJOR.MINOR.PATCH."},
      {"1..3", "Version must be MAJOR.MINOR.PATCH."},
      {"+1.2.3", "Version must be MAJOR.MINOR.PATCH."},
      {"", "Version must be MAJOR.MINOR.PATCH."},
      {"1.2.\xd9\xa3", "Version must be MAJOR.MINOR.PATCH."},
      {"1.2.99999999999999999999", "Version is outside Windows Installer limits."},
      {"99999999999999999999999.0.0", "Version is outside Windows Installer limits."},
      {"256.0.0", "Version is outside Windows Installer limits."},
      {"1.256.0", "Version is outside Windows Installer limits."},
      {"1.2.65536", "Version is outside Windows Installer limits."},
  };
  for (const auto& c : cases) {
    if (!c.error) {
      // Accepted text must come back unchanged.
      EXPECT_EQ(ProductVersion::parse(c.text).text(), c.text) << c.text;
      continue;
    }
    try {
      ProductVersion::parse(c.text);
      // Reached only if parse returned without throwing.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.text;
    }
  }
}

TEST(ProductVersion, Ordering) {
  // Parts compare as numbers, left to right: 10 is above 9 here, though "1.10.0" sorts before
  // "1.9.9" as text.
  EXPECT_GT(ProductVersion::parse("1.10.0"), ProductVersion::parse("1.9.9"));
  EXPECT_GT(ProductVersion::parse("2.0.0"), ProductVersion::parse("1.255.65535"));
  EXPECT_EQ(ProductVersion::parse("1.2.3"), (ProductVersion{1, 2, 3}));
}

TEST(ProductVersion, VersionFile) {
  TempDir dir;
  struct Case {
    // The file must be an object with the single key "version" and a string value. The last row
    // has that form but a malformed version, so the parser's own message comes through.
    const char* content;
    const char* error;
  } cases[] = {
      {R"({"version": "1.4.0"})", nullptr},
      {R"({"version": "1.4.0", "extra": 1})", "Version source must contain exactly one string version."},
      {R"({"version": 140})", "Version source must contain exactly one string version."},
      {R"(["1.4.0"])", "Version source must contain exactly one string version."},
      {R"({})", "Version source must contain exactly one string version."},
      {R"({"version": "1.4"})", "Version must be MAJOR.MINOR.PATCH."},
  };
  for (const auto& c : cases) {
    auto path = dir.write("version.json", c.content);
    if (!c.error) {
      EXPECT_EQ(current_version(path).text(), "1.4.0");
      continue;
    }
    try {
      current_version(path);
      ADD_FAILURE() << "accepted " << c.content;
    } catch (const VersionError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.content;
    }
  }
  // For a missing file or broken JSON only the fact of an error is fixed, not its type.
  EXPECT_ANY_THROW(current_version(dir.path() / "missing.json"));
  EXPECT_ANY_THROW(current_version(dir.write("version.json", "not json")));
}

// Called without a path, current_version finds the version file itself.
TEST(ProductVersion, ShippedVersionFileParses) { EXPECT_NO_THROW(current_version()); }

TEST(ProductCode, Uuid5MatchesRfc4122Example) {
  // Python: uuid.uuid5(uuid.NAMESPACE_DNS, "python.org")
  EXPECT_EQ(uuid_v5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(ProductCode, MatchesAnIndependentRfc4122Implementation) {
  // Reference values from Python's uuid.uuid5 with the upgrade code as namespace.
  struct Case {
    const char* version;
    const char* braced;
  } cases[] = {
      {"1.4.0", "{1F1B2492-FF57-5C68-851A-0206F809E897}"},
      {"0.1.0", "{ACED1BE2-5E18-5FDF-B67E-5E9897715EB3}"},
  };
  // Runs the whole chain: text, version, UUID, braced form.
  for (const auto& c : cases)
    EXPECT_EQ(braced_upper_guid(msi_product_code(ProductVersion::parse(c.version))), c.braced) << c.version;
}

TEST(ProductCode, StableAndDistinctPerVersion) {
  auto code = msi_product_code(ProductVersion::parse("1.4.0"));
  EXPECT_EQ(code, msi_product_code(ProductVersion::parse("1.4.0")));
  // 32 hex digits and 4 hyphens. Index 14 is the first character of the third group (8 + 1 + 4 +
  // 1), where a UUID keeps its version number.
  EXPECT_EQ(code.size(), 36u);
  EXPECT_EQ(code[14], '5');
  // A set drops duplicates, so a size of 5 means that no two versions share a code.
  std::set<std::string> codes;
  for (const char* v : {"1.4.0", "1.4.1", "1.5.0", "2.4.0", "0.1.0"}) codes.insert(msi_product_code(ProductVersion::parse(v)));
  EXPECT_EQ(codes.size(), 5u);
  auto braced = braced_upper_guid(code);
  EXPECT_EQ(braced.front(), '{');
  EXPECT_EQ(braced.back(), '}');
  // No lower-case hex digit may remain after the conversion.
  EXPECT_EQ(braced.find_first_of("abcdef"), std::string::npos);
}

}  // namespace
}  // namespace quorvan
