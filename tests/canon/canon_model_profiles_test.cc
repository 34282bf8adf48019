/*
 * Checks how a Canon model name leads to a profile and how the JSON list of profiles is read.
 * Selection runs first on the list that loads by default, then on small lists built in memory,
 * where the place of the fallback can be varied. Loading is tried on one valid file and on a
 * series of damaged ones, which must all end in the same error text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/canon/canon_model_profiles.h"
#include "support/temp_dir.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

CanonModelProfile profile(const std::string& pattern, const std::string& type) {
  return CanonModelProfile{pattern, type, true, {"csv"}, false, {}, "", "s"};
}

TEST(CanonModelProfiles, ShippedFileChoosesByModelWithAFallback) {
  std::vector<CanonModelProfile> profiles = load_canon_model_profiles();
  struct Case {
    const char* model;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"Remote UI: Portal: iR-ADV C5535", "imageRUNNER ADVANCE Remote UI"},
      {"imageRUNNER ADVANCE DX C3826i", "imageRUNNER ADVANCE Remote UI"},
      {"imagerunner 2520", "imageRUNNER Remote UI"},
      {"iR2425", "imageRUNNER Remote UI"},
      {"imageCLASS MF644Cdw", "imageCLASS / i-SENSYS Remote UI"},
      {"Canon i-SENSYS MF443dw", "imageCLASS / i-SENSYS Remote UI"},
      {"Unknown Canon model", "Generic Canon Remote UI"},
      {"LBP-623", "Generic Canon Remote UI"},
  };
  for (const auto& c : cases) EXPECT_EQ(select_canon_profile(c.model, profiles).remote_ui_type, c.type) << c.model;
  EXPECT_EQ(select_canon_profile("iR-ADV C5535").remote_ui_type, "imageRUNNER ADVANCE Remote UI");
}

TEST(CanonModelProfiles, FallbackIsSkippedWhereverItStandsAndTheLastServesWithoutIt) {
  // The fallback is the entry whose pattern is the literal "Unknown Canon model". It stands first
  // here so that neither a first-entry nor a last-entry rule could pass: "mf644" must go past it
  // to "mf", and "LBP" must come back to it and not to "ir".
  std::vector<CanonModelProfile> profiles = {profile("Unknown Canon model", "fallback"), profile("MF\\d", "mf"),
                                             profile("^iR", "ir")};
  EXPECT_EQ(select_canon_profile("mf644", profiles).remote_ui_type, "mf");
  EXPECT_EQ(select_canon_profile("LBP", profiles).remote_ui_type, "fallback");
  // With the fallback gone the list is mf, ir. "LBP" matches neither, so the last entry serves,
  // while an empty list has nothing to give and throws.
  profiles.erase(profiles.begin());
  EXPECT_EQ(select_canon_profile("LBP", profiles).remote_ui_type, "ir");
  EXPECT_THROW(select_canon_profile("LBP", std::vector<CanonModelProfile>{}), ValueError);
}

TEST(CanonModelProfiles, MalformedFilesAreRefused) {
  const std::string good =
      R"({"model_pattern":"x","remote_ui_type":"t","supports_address_book_import":true,"supported_import_formats":["csv"],"supports_append":false,"address_list_names":[],"notes":"","implementation_strategy":"s"})";
  struct Case {
    const char* name;
    std::string content;
    bool valid;
  };
  // The text in good is a single object, so the cases add the brackets themselves. Cutting its
  // last character removes the closing brace and lets one more member be appended. The bad pattern
  // turns "x" into "(", which is still valid JSON but an unclosed group as a regular expression.
  const std::vector<Case> cases = {
      {"one profile", "[" + good + "]", true},
      {"empty list", "[]", false},
      {"not a list", good, false},
      {"extra member", "[" + good.substr(0, good.size() - 1) + ",\"more\":1}]", false},
      {"missing member", R"([{"model_pattern":"x"}])", false},
      {"wrong type", "[" + std::string(good).replace(good.find("true"), 4, "\"yes\"") + "]", false},
      {"bad pattern", "[" + std::string(good).replace(good.find("\"x\""), 3, "\"(\"") + "]", false},
      {"repeated key", "[" + good.substr(0, good.size() - 1) + ",\"notes\":\"\"}]", false},
      {"not JSON", "[", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.write("canon_models.json", c.content);
    if (c.valid) {
      EXPECT_EQ(load_canon_model_profiles(path).size(), 1u) << c.name;
    } else {
      // A try block is used because the message is compared as well as the type.
      try {
        load_canon_model_profiles(path);
        ADD_FAILURE() << c.name << " accepted";
      } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Canon model profiles are invalid.") << c.name;
      }
    }
  }
  TempDir dir;
  EXPECT_THROW(load_canon_model_profiles(dir.path() / "missing.json"), RuntimeError);
}

}  // namespace
}  // namespace quorvan
