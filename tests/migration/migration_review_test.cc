/*
 * Checks the review gate a migration leaves in a directory: while a marker file is present the
 * gate is closed, and completing the review writes a confirmation and opens it. Each test plants
 * its files in a fresh TempDir, then compares what reading, the pending check and completing
 * report. Reading is strict and answers an empty list for malformed content, whereas the pending
 * check goes by the presence of the marker's name, so a damaged marker still gates. The last test
 * pins the sorted, compact JSON form that the confirmation text also has.
 */
#include "core/migration/migration_review.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "migration_fixture.h"

namespace quorvan {
namespace {

using namespace migration_test;

// Builds JSON array text with filenames f0, f1 and so on; a count of 0 gives "[]". The code is
// pasted in unescaped, so it must hold no quotes, backslashes or control characters.
std::string issue_list(std::size_t count, const std::string& code = "hard_link") {
  std::string list = "[";
  for (std::size_t i = 0; i < count; ++i)
    list += std::string(i ? "," : "") + R"({"filename":"f)" + std::to_string(i) + R"(","code":")" + code + R"("})";
  return list + "]";
}

struct MarkerCase {
  const char* name;
  std::string content;
  // Zero stands both for a valid empty list and for a marker refused as a whole.
  std::size_t expected_issues;
};

// The limits are inclusive: 256 issues all count, while 257 give 0 rather than the first 256.
TEST(MigrationReview, ReadsOnlyAWellFormedMarker) {
  const std::vector<MarkerCase> cases = {
      {"one issue", R"({"issues":[{"filename":"service_config.json","code":"review_required"}]})", 1},
      {"no issues", R"({"issues":[]})", 0},
      {"256 issues", R"({"issues":)" + issue_list(256) + "}", 256},
      {"257 issues", R"({"issues":)" + issue_list(257) + "}", 0},
      {"empty code", R"({"issues":[{"filename":"a","code":""}]})", 0},
      {"code of 256 characters", R"({"issues":)" + issue_list(1, std::string(256, 'c')) + "}", 1},
      {"code of 257 characters", R"({"issues":)" + issue_list(1, std::string(257, 'c')) + "}", 0},
      {"code with a tab", R"({"issues":[{"filename":"a","code":"x\ty"}]})", 0},
      {"code not text", R"({"issues":[{"filename":"a","code":7}]})", 0},
      {"issue with an extra member", R"({"issues":[{"filename":"a","code":"b","c":1}]})", 0},
      {"issue missing its code", R"({"issues":[{"filename":"a"}]})", 0},
      {"extra top-level member", R"({"issues":[],"reviewed":true})", 0},
      {"issues not a list", R"({"issues":{}})", 0},
      {"not an object", R"([])", 0},
      {"repeated key", R"({"issues":[],"issues":[]})", 0},
      {"invalid JSON", R"({"issues":)", 0},
      {"invalid UTF-8", "{\"issues\":[{\"filename\":\"\xff\",\"code\":\"a\"}]}", 0},
      {"larger than 65536 bytes", R"({"issues":[]})" + std::string(65536, ' '), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    temp.write(MIGRATION_REVIEW_MARKER, c.content);
    EXPECT_EQ(read_migration_review(temp.path()).size(), c.expected_issues);
    // Holds for the refused contents too: damaging a marker must not open the gate.
    EXPECT_TRUE(migration_review_pending(temp.path()));
  }
}

TEST(MigrationReview, AMarkerThatIsALinkReadsAsNoIssuesButStillGates) {
  TempDir temp;
  fs::path real = temp.write("elsewhere.json", R"({"issues":[{"filename":"a","code":"b"}]})");
  fs::create_directories(temp.path() / "state");
  std::error_code error;
  fs::create_symlink(real, temp.path() / "state" / MIGRATION_REVIEW_MARKER, error);
#ifdef _WIN32
  if (error) GTEST_SKIP() << "symbolic links cannot be made here (Wine has none): " << error.message();
#endif
  ASSERT_FALSE(error) << error.message();
  EXPECT_TRUE(read_migration_review(temp.path() / "state").empty());
  EXPECT_TRUE(migration_review_pending(temp.path() / "state"));
  // A dangling link gates only once it bears the marker's name. The rename moves the link itself,
  // and a check that followed it would find nothing and open the gate.
  fs::create_symlink(temp.path() / "missing", temp.path() / "dangling");
  EXPECT_FALSE(migration_review_pending(temp.path()));
  fs::rename(temp.path() / "dangling", temp.path() / MIGRATION_REVIEW_MARKER);
  EXPECT_TRUE(migration_review_pending(temp.path()));
}

TEST(MigrationReview, CompletingWritesTheConfirmationThenOpensTheGate) {
  TempDir temp;
  EXPECT_TRUE(complete_migration_review(temp.path()).empty());  // nothing to review
  EXPECT_FALSE(fs::exists(temp.path() / MIGRATION_REVIEW_CONFIRMATION));

  temp.write(MIGRATION_REVIEW_MARKER, R"({"issues":[{"filename":"counter_status.json","code":"file_changed"}]})");
  std::vector<MigrationIssue> issues = complete_migration_review(temp.path());
  EXPECT_EQ(issues, (std::vector<MigrationIssue>{{"counter_status.json", "file_changed"}}));
  EXPECT_FALSE(migration_review_pending(temp.path()));
  // The marker gave filename first; the confirmation sorts its keys, so code comes first.
  EXPECT_EQ(slurp(temp.path() / MIGRATION_REVIEW_CONFIRMATION),
            "{\"issues\":[{\"code\":\"file_changed\",\"filename\":\"counter_status.json\"}],\"reviewed\":true}\n");
  EXPECT_EQ(read_confirmed_migration_issues(temp.path()), issues);
}

TEST(MigrationReview, AnExistingConfirmationKeepsTheGateClosed) {
  TempDir temp;
  const std::string earlier = "{\"issues\":[],\"reviewed\":true}\n";
  temp.write(MIGRATION_REVIEW_CONFIRMATION, earlier);
  temp.write(MIGRATION_REVIEW_MARKER, R"({"issues":[{"filename":"a","code":"b"}]})");
  // The refusal must leave the marker, the earlier bytes and the directory listing as they were.
  EXPECT_THROW(complete_migration_review(temp.path()), DestinationExistsError);
  EXPECT_TRUE(migration_review_pending(temp.path()));
  EXPECT_EQ(slurp(temp.path() / MIGRATION_REVIEW_CONFIRMATION), earlier);
  EXPECT_EQ(leftover_temporaries(temp.path()), std::vector<std::string>{});
}

TEST(MigrationReview, AnUnreadableMarkerIsConfirmedWithoutDetails) {
  TempDir temp;
  temp.write(MIGRATION_REVIEW_MARKER, "not json");
  EXPECT_TRUE(complete_migration_review(temp.path()).empty());
  EXPECT_FALSE(migration_review_pending(temp.path()));
  EXPECT_EQ(slurp(temp.path() / MIGRATION_REVIEW_CONFIRMATION), "{\"issues\":[],\"reviewed\":true}\n");
}

TEST(CanonicalMigrationJson, SortsCompactsEscapesAndEndsTheLine) {
  // Parsing decodes the escapes into real characters, and writing must turn them back into ASCII,
  // the emoji as a surrogate pair. Keys are sorted at both depths, but the array keeps its order.
  Json value = Json::parse(R"({"b":1,"a":{"z":[true,null,2.5],"y":"caf\u00e9 \ud83d\ude00"}})");
  EXPECT_EQ(canonical_migration_json(value),
            "{\"a\":{\"y\":\"caf\\u00e9 \\ud83d\\ude00\",\"z\":[true,null,2.5]},\"b\":1}\n");
}

}  // namespace
}  // namespace quorvan
