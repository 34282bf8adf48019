/*
 * Runs the migration of legacy state into separate service and shared roots and checks files,
 * results and the review gate. The gate is a marker file in the destination root: it is written
 * before the imports it guards, lists the problems of that run, and stays until
 * complete_migration_review() confirms it. A rerun skips destinations that exist and tries failed
 * ones again. The fixture keeps all roots in one temporary directory, and several tests compare
 * snapshots of the legacy tree to show that sources are never changed.
 */
#include "core/migration/legacy_migration.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "migration_fixture.h"

namespace quorvan {
namespace {

using namespace migration_test;

bool contains(const std::vector<fs::path>& list, const fs::path& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Three sibling roots in one temporary directory. Only the legacy root is created beforehand, so a
// migration has to make its destination itself.
class LegacyMigration : public ::testing::Test {
 protected:
  fs::path legacy() const { return temp_.path() / "legacy"; }
  fs::path service() const { return temp_.path() / "service"; }
  fs::path shared() const { return temp_.path() / "shared"; }

  void SetUp() override { fs::create_directories(legacy()); }

  // The name may contain directories, as in "address_books/M-1/book.csv".
  fs::path put(const std::string& name, const std::string& content) const {
    return temp_.write(fs::path("legacy") / name, content);
  }
  // Sources are indented, so a raw copy could not pass for the compact form that the migration
  // writes.
  fs::path put_json(const std::string& name, const Json& value) const { return put(name, value.dump(2)); }

  LegacyStateMigrationResult migrate_service() const {
    return migrate_legacy_service_state(legacy(), service(), ORIGIN);
  }
  LegacyStateMigrationResult migrate_shared() const {
    return migrate_legacy_shared_state(legacy(), shared(), ORIGIN);
  }

  // Checks both roots for temporary files left behind, even when the test has migrated only one of
  // them.
  void expect_clean() const {
    EXPECT_EQ(leftover_temporaries(service()), std::vector<std::string>{});
    EXPECT_EQ(leftover_temporaries(shared()), std::vector<std::string>{});
  }

  TempDir temp_;
};

TEST_F(LegacyMigration, ImportedConfigurationRaisesTheGateBeforeItsDisabledCopyAppears) {
  put_json("service_config.json", legacy_service_config());
  // Snapshot of the sources, compared again at the end.
  auto before = record_tree(legacy());

  // The marker is published before the configuration it guards.
  LegacyStateMigrationResult result = migrate_service();
  // The list keeps the order of writing. If the marker came second, a stop between the two writes
  // would leave an imported configuration without its gate.
  EXPECT_EQ(result.copied,
            (std::vector<fs::path>{service() / MIGRATION_REVIEW_MARKER, service() / "service_config.json"}));

  EXPECT_EQ(slurp(service() / MIGRATION_REVIEW_MARKER),
            "{\"issues\":[{\"code\":\"review_required\",\"filename\":\"service_config.json\"}]}\n");
  // The imported copy arrives switched off, and its job has neither a shell nor a scan_username
  // member, so nothing runs until somebody has looked at it.
  Json copy = read_json(service() / "service_config.json");
  EXPECT_EQ(copy["enabled"], false);
  EXPECT_EQ(copy["run_on_start"], false);
  EXPECT_EQ(copy["repeat_interval_seconds"], 3600);
  ASSERT_EQ(copy["jobs"].size(), 1u);
  EXPECT_FALSE(copy["jobs"][0].contains("shell"));
  EXPECT_FALSE(copy["jobs"][0].contains("scan_username"));
  EXPECT_EQ(copy["jobs"][0]["provision_mode"], "vendor_tcpip");
  // Canonical form: sorted, compact, ASCII, one line feed.
  std::string text = slurp(service() / "service_config.json");
  // Writing the parsed copy again gives the same bytes, so the file was already in canonical form.
  EXPECT_EQ(text, canonical_migration_json(copy));
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(text.back(), '\n');

  EXPECT_TRUE(result.review_required);
  EXPECT_TRUE(result.gate_established);
  // A warning is the file name, a colon and the code, the same pair that the marker holds as
  // separate members.
  EXPECT_EQ(result.warnings, std::vector<std::string>{"service_config.json:review_required"});
  EXPECT_EQ(result.retained_sources, std::vector<fs::path>{legacy() / "service_config.json"});
  EXPECT_TRUE(migration_review_pending(service()));
  EXPECT_EQ(record_tree(legacy()), before);
  expect_clean();
}

// The second run reports only the new target: the configuration already has a destination and is
// skipped. The marker still lists just the first issue, because it is not rewritten once it
// exists.
TEST_F(LegacyMigration, TargetImportedAfterAnEarlierMarkerAddsItsIssueToTheResultOnly) {
  put_json("service_config.json", legacy_service_config());
  migrate_service();
  put_json("counter_target.json", legacy_counter_target());
  LegacyStateMigrationResult result = migrate_service();
  EXPECT_EQ(result.warnings, std::vector<std::string>{"counter_target.json:review_required"});
  EXPECT_EQ(result.copied, std::vector<fs::path>{service() / "counter_target.json"});
  EXPECT_EQ(read_migration_review(service()),
            (std::vector<MigrationIssue>{{"service_config.json", "review_required"}}));
}

TEST_F(LegacyMigration, TheMarkerListsEveryProblemOfTheRunBeforeAnyImportIsWritten) {
  put_json("service_config.json", legacy_service_config());
  put_json("counter_target.json", legacy_counter_target());
  put_json("counter_status.json", legacy_counter_status());
  put("service.log", std::string("line one\nline two\n"));
  // A second name for the same file raises its link count to 2, which is what the migration
  // refuses.
  fs::create_hard_link(legacy() / "service.log", temp_.path() / "other-name.log");

  LegacyStateMigrationResult result = migrate_service();
  // The log problem is already in the marker although the log comes last, so the sources are
  // examined before anything is written. The clean status file adds no issue.
  const std::vector<MigrationIssue> expected = {{"service_config.json", "review_required"},
                                                {"counter_target.json", "review_required"},
                                                {"service.log", "hard_link"}};
  EXPECT_EQ(read_migration_review(service()), expected);
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"service_config.json:review_required",
                                                       "counter_target.json:review_required",
                                                       "service.log:hard_link"}));
  EXPECT_FALSE(fs::exists(service() / "service.log"));
  EXPECT_EQ(result.copied, (std::vector<fs::path>{service() / MIGRATION_REVIEW_MARKER,
                                                  service() / "service_config.json",
                                                  service() / "counter_target.json",
                                                  service() / "counter_status.json"}));
  // With the second name gone the link count is 1 again, and the next run imports the log. It is
  // the only copy of that run, as the other destinations exist.
  fs::remove(temp_.path() / "other-name.log");
  EXPECT_EQ(migrate_service().copied, std::vector<fs::path>{service() / "service.log"});

  Json target = read_json(service() / "counter_target.json");
  EXPECT_EQ(target["enabled"], false);
  EXPECT_FALSE(target.contains("counter_token"));
  EXPECT_EQ(target["snmp_community"], "public");

  Json status = read_json(service() / "counter_status.json");
  Json expected_status = legacy_counter_status();
  // The import changes only the reporting flag. The expected value goes through the same writer
  // and parser as the file, so both sides compare in the same form.
  expected_status["reporting"] = false;
  EXPECT_EQ(status, read_strict_json(canonical_migration_json(expected_status)));

  EXPECT_EQ(slurp(service() / "service.log"), "line one\nline two\n");
  // Every source is listed as retained, the refused log included.
  for (const char* name : {"service_config.json", "counter_target.json", "counter_status.json", "service.log"}) {
    EXPECT_TRUE(contains(result.retained_sources, legacy() / name)) << name;
  }
  expect_clean();
}

// Unlike a configuration or a target, which need review even when valid, a valid status file is
// imported without a marker.
TEST_F(LegacyMigration, AStatusWithoutReviewCodeStillRaisesNoGateWhenItIsClean) {
  put_json("counter_status.json", legacy_counter_status());
  LegacyStateMigrationResult result = migrate_service();
  EXPECT_FALSE(result.review_required);
  EXPECT_FALSE(migration_review_pending(service()));
  EXPECT_EQ(result.copied, std::vector<fs::path>{service() / "counter_status.json"});
}

// make gets the legacy directory and a second one outside it, which serves as the place for link
// targets. code is the one problem expected for filename.
struct BadFileCase {
  const char* name;
  std::string filename;
  std::function<void(const fs::path& legacy, const fs::path& elsewhere)> make;
  std::string code;
};

// Writes the bytes exactly as given, for content that a JSON writer would refuse or repair.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(LegacyMigration, EachBadLegacyFileRecordsItsCodeAndWritesNothing) {
  // Valid content as the starting point, so a case that pads, extends or links it has only that
  // one defect.
  const std::string valid_config = legacy_service_config().dump();
  const std::vector<BadFileCase> cases = {
      {"repeated key", "service_config.json",
       [](const fs::path& l, const fs::path&) {
         write_bytes(l / "service_config.json", R"({"enabled":true,"enabled":false,"run_on_start":true,"jobs":[]})");
       },
       "duplicate_key"},
      {"repeated key deep inside", "counter_status.json",
       [](const fs::path& l, const fs::path&) {
         Json status = legacy_counter_status();
         std::string text = status.dump();
         // Replaces the first "total" with its quotes, 7 characters, by a second member of the
         // same name, so the repeated key sits in a nested object.
         text.replace(text.find("\"total\""), 7, "\"total\":1,\"total\"");
         write_bytes(l / "counter_status.json", text);
       },
       "duplicate_key"},
      {"invalid UTF-8", "counter_target.json",
       [](const fs::path& l, const fs::path&) { write_bytes(l / "counter_target.json", "{\"model\":\"\xff\"}"); },
       "invalid_encoding"},
      {"encoded surrogate", "counter_target.json",
       [](const fs::path& l, const fs::path&) { write_bytes(l / "counter_target.json", "{\"model\":\"\xed\xa0\x80\"}"); },
       "invalid_encoding"},
      {"syntax error", "service_config.json",
       [](const fs::path& l, const fs::path&) { write_bytes(l / "service_config.json", "{\"enabled\": tru"); },
       "invalid_json"},
      {"trailing data", "service_config.json",
       [&](const fs::path& l, const fs::path&) { write_bytes(l / "service_config.json", valid_config + " {}"); },
       "invalid_json"},
      {"excessive nesting", "counter_status.json",
       [](const fs::path& l, const fs::path&) {
         // 20000 open brackets must end in an ordinary error and not exhaust the stack. The code
         // is invalid_json, so these 40000 bytes are still within the size limit of this file.
         write_bytes(l / "counter_status.json", std::string(20000, '[') + std::string(20000, ']'));
       },
       "invalid_json"},
      {"one byte over the maximum", "service_config.json",
       [&](const fs::path& l, const fs::path&) {
         // Pads to 65537 bytes, one over 65536. Trailing blanks are legal in JSON, so only the
         // size is wrong.
         write_bytes(l / "service_config.json", valid_config + std::string(65537 - valid_config.size(), ' '));
       },
       "file_too_large"},
      {"failed schema", "service_config.json",
       [](const fs::path& l, const fs::path&) {
         // All expected members are there; the unknown one alone makes the schema fail.
         write_bytes(l / "service_config.json", R"({"enabled":true,"run_on_start":true,"jobs":[],"extra":1})");
       },
       "schema_invalid"},
      {"target naming another origin", "counter_target.json",
       [](const fs::path& l, const fs::path&) {
         Json target = legacy_counter_target();
         // The address is well formed but differs from the ORIGIN given to the migration.
         target["machine_center_base_url"] = "https://elsewhere.example.test";
         write_bytes(l / "counter_target.json", target.dump());
       },
       "schema_invalid"},
      {"status still counting", "counter_status.json",
       [](const fs::path& l, const fs::path&) {
         Json status = legacy_counter_status();
         // The type is right, but a negative counter is out of range.
         status["latest_counters"]["total"] = -1;
         write_bytes(l / "counter_status.json", status.dump());
       },
       "schema_invalid"},
      {"link to a file elsewhere", "service_config.json",
       [&](const fs::path& l, const fs::path& e) {
         // The link leads to a valid configuration, so the refusal concerns the link and not the
         // content.
         write_bytes(e / "config.json", valid_config);
         fs::create_symlink(e / "config.json", l / "service_config.json");
       },
       "reparse_point"},
      {"second hard link", "service_config.json",
       [&](const fs::path& l, const fs::path& e) {
         write_bytes(e / "config.json", valid_config);
         fs::create_hard_link(e / "config.json", l / "service_config.json");
       },
       "hard_link"},
      {"log as a link", "service.log",
       [](const fs::path& l, const fs::path& e) {
         write_bytes(e / "shadow", "root:x");
         fs::create_symlink(e / "shadow", l / "service.log");
       },
       "reparse_point"},
      {"directory in place of a file", "counter_target.json",
       [](const fs::path& l, const fs::path&) { fs::create_directories(l / "counter_target.json"); },
       "not_regular_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directories instead of the fixture's, since a marker from one case
    // would change the next.
    TempDir temp;
    fs::path l = temp.path() / "legacy", e = temp.path() / "elsewhere", s = temp.path() / "service";
    fs::create_directories(l);
    c.make(l, e);
    // Covers the whole temporary directory, so a change to a link's target elsewhere would show as
    // well.
    auto before = record_tree(temp.path());
    LegacyStateMigrationResult result = migrate_legacy_service_state(l, s, ORIGIN);
    EXPECT_EQ(result.warnings, std::vector<std::string>{c.filename + ":" + c.code});
    EXPECT_EQ(result.retained_sources, std::vector<fs::path>{l / c.filename});
    // symlink_status does not follow links, so even a dangling link at the destination would count
    // as written.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s / c.filename)));
    // Nothing was imported, but the problem is put before the administrator.
    EXPECT_EQ(result.copied, std::vector<fs::path>{s / MIGRATION_REVIEW_MARKER});
    EXPECT_EQ(read_migration_review(s), (std::vector<MigrationIssue>{{c.filename, c.code}}));
    EXPECT_TRUE(result.review_required);
    EXPECT_TRUE(result.gate_established);
    // The new service directory and its marker are taken out of the second snapshot. What remains
    // must equal the first, so nothing else was created, changed or removed.
    auto after = record_tree(temp.path());
    after.erase("service");
    after.erase("service/" + std::string(MIGRATION_REVIEW_MARKER));
    EXPECT_EQ(after, before);
    EXPECT_EQ(leftover_temporaries(s), std::vector<std::string>{});
  }
}

TEST_F(LegacyMigration, AMarkerThatCannotBeWrittenKeepsTheImportOutAndReportsNoGate) {
  put_json("service_config.json", legacy_service_config());
  // A regular file under the name of the service root keeps the directory from being created, so
  // the marker has nowhere to go.
  temp_.write("service", "a file where the directory should be");
  LegacyStateMigrationResult result = migrate_service();
  // Without a marker the configuration must stay out too. The result still names both the failed
  // write and the issue, so the caller can tell that no gate protects the system.
  EXPECT_FALSE(result.gate_established);
  EXPECT_EQ(result.copied, std::vector<fs::path>{});
  EXPECT_TRUE(contains(result.warnings, std::string(MIGRATION_REVIEW_MARKER) + ":write_failed"));
  EXPECT_TRUE(contains(result.warnings, "service_config.json:review_required"));
  EXPECT_EQ(slurp(service()), "a file where the directory should be");
}

TEST_F(LegacyMigration, AnExistingMarkerIsNeverRewritten) {
  fs::create_directories(service());
  // This marker names a different problem than the coming import, so any rewriting would show.
  const std::string earlier = "{\"issues\":[{\"code\":\"hard_link\",\"filename\":\"service.log\"}]}\n";
  temp_.write(fs::path("service") / MIGRATION_REVIEW_MARKER, earlier);
  put_json("service_config.json", legacy_service_config());
  LegacyStateMigrationResult result = migrate_service();
  // A marker that is already there counts as the gate, and the import may go ahead behind it.
  EXPECT_TRUE(result.gate_established);
  EXPECT_EQ(result.copied, std::vector<fs::path>{service() / "service_config.json"});
  EXPECT_EQ(slurp(service() / MIGRATION_REVIEW_MARKER), earlier);
}

TEST_F(LegacyMigration, RunningTwiceSkipsEverythingTheSecondTime) {
  put_json("service_config.json", legacy_service_config());
  put_json("counter_target.json", legacy_counter_target());
  put_json("counter_status.json", legacy_counter_status());
  put("service.log", "log\n");
  put_json("machine_profile.json", legacy_machine_profile());
  put("address_books/M-1/book.csv", "a,b\n");
  put("address_books/M-1/backups/old.csv", "c,d\n");
  auto before = record_tree(legacy());

  LegacyStateMigrationResult first_service = migrate_service();
  LegacyStateMigrationResult first_shared = migrate_shared();
  // The marker is counted among the copied files, here and in the filter further down.
  EXPECT_EQ(first_service.copied.size(), 5u);  // marker and four files
  EXPECT_EQ(first_shared.copied.size(), 3u);   // profile and two address-book files
  EXPECT_TRUE(first_service.skipped.empty());
  EXPECT_FALSE(first_shared.review_required);

  LegacyStateMigrationResult second_service = migrate_service();
  LegacyStateMigrationResult second_shared = migrate_shared();
  EXPECT_TRUE(second_service.copied.empty());
  EXPECT_TRUE(second_shared.copied.empty());
  // A skipped file is not examined for review again, so the second run has no warnings although
  // the gate is still up.
  EXPECT_TRUE(second_service.warnings.empty());
  EXPECT_TRUE(second_shared.warnings.empty());
  // The marker is left out because the migration does not report it as skipped. Both lists are
  // sorted, so only their members count.
  std::vector<fs::path> expected_service_skips;
  for (const auto& path : first_service.copied)
    if (path.filename() != MIGRATION_REVIEW_MARKER) expected_service_skips.push_back(path);
  std::sort(expected_service_skips.begin(), expected_service_skips.end());
  std::vector<fs::path> service_skips = second_service.skipped;
  std::sort(service_skips.begin(), service_skips.end());
  EXPECT_EQ(service_skips, expected_service_skips);
  EXPECT_EQ(second_shared.skipped, first_shared.copied);
  EXPECT_EQ(second_service.retained_sources, first_service.retained_sources);
  EXPECT_TRUE(second_service.review_required);  // the marker is still there

  // Confirming takes the gate down. The third run finds all destinations in place and has no
  // reason to raise it again.
  complete_migration_review(service());
  LegacyStateMigrationResult third = migrate_service();
  EXPECT_FALSE(third.review_required);
  EXPECT_FALSE(migration_review_pending(service()));
  EXPECT_EQ(record_tree(legacy()), before);
  expect_clean();
}

TEST_F(LegacyMigration, AConfirmedProblemFoundAgainDoesNotCloseTheGateAgain) {
  // One file that cannot be imported and one that can but needs review, so the first run records
  // two kinds of issue.
  put("counter_status.json", "{broken");
  put_json("counter_target.json", legacy_counter_target());
  EXPECT_TRUE(migrate_service().review_required);
  // The issues come in the fixed order of the files, the target before the status, and not in the
  // order the test wrote them.
  EXPECT_EQ(complete_migration_review(service()),
            (std::vector<MigrationIssue>{{"counter_target.json", "review_required"},
                                         {"counter_status.json", "invalid_json"}}));

  // The broken file is still there at the next start; only a new problem raises the gate.
  LegacyStateMigrationResult again = migrate_service();
  // The broken file has no destination and is tried at every run, so its warning returns. The
  // confirmed issue is remembered, though, and does not raise the gate.
  EXPECT_EQ(again.warnings, std::vector<std::string>{"counter_status.json:invalid_json"});
  EXPECT_FALSE(again.review_required);
  EXPECT_FALSE(migration_review_pending(service()));

  put("service.log", "");
  // An empty log with a second link is a problem that the earlier confirmation does not cover.
  fs::create_hard_link(legacy() / "service.log", temp_.path() / "log-elsewhere");
  LegacyStateMigrationResult newer = migrate_service();
  EXPECT_TRUE(newer.review_required);
  // Only the new problem enters the new marker; the confirmed one for the status file is left out.
  EXPECT_EQ(read_migration_review(service()), (std::vector<MigrationIssue>{{"service.log", "hard_link"}}));
  // The earlier confirmation is never replaced, so this one waits for an administrator.
  EXPECT_THROW(complete_migration_review(service()), DestinationExistsError);
  // The refused confirmation must leave the marker where it was, or the new problem would pass
  // unseen.
  EXPECT_TRUE(migration_review_pending(service()));
}

// A profile that names the right origin is imported without review. Its metadata is emptied and
// its address book set to null, while code and base URL stay.
TEST_F(LegacyMigration, SharedStateCopiesTheProfileWithoutItsMetadata) {
  put_json("machine_profile.json", legacy_machine_profile());
  LegacyStateMigrationResult result = migrate_shared();
  Json copy = read_json(shared() / "machine_profile.json");
  EXPECT_EQ(copy["metadata"], Json::object());
  EXPECT_TRUE(copy["address_book"].is_null());
  EXPECT_EQ(copy["machine_code"], "M-1");
  EXPECT_EQ(copy["backend_base_url"], ORIGIN);
  EXPECT_FALSE(result.review_required);
  // No address-book tree in the legacy root: nothing is created for it.
  EXPECT_FALSE(fs::exists(shared() / "address_books"));
}

TEST_F(LegacyMigration, AProfileNamingAnotherOriginIsRefused) {
  Json profile = legacy_machine_profile();
  profile["backend_base_url"] = "https://other.example.test";
  put_json("machine_profile.json", profile);
  LegacyStateMigrationResult result = migrate_shared();
  EXPECT_EQ(result.warnings, std::vector<std::string>{"machine_profile.json:schema_invalid"});
  EXPECT_FALSE(fs::exists(shared() / "machine_profile.json"));
  // The gate belongs to one root: a refused profile raises it in the shared root and leaves the
  // service root alone.
  EXPECT_TRUE(result.review_required);
  EXPECT_TRUE(migration_review_pending(shared()));
  EXPECT_FALSE(migration_review_pending(service()));
}

TEST_F(LegacyMigration, AddressBookTreeIsCopiedFileByFileAndExistingFilesAreKept) {
  put("address_books/M-1/book.csv", "one");
  put("address_books/M-1/backups/b1.csv", "two");
  put("address_books/printer.local/restores/r.ldif", "three");
  // The destination already holds one of the files with other content. It must win over the legacy
  // file.
  temp_.write("shared/address_books/M-1/book.csv", "newer");
  LegacyStateMigrationResult result = migrate_shared();
  EXPECT_EQ(slurp(shared() / "address_books/M-1/book.csv"), "newer");
  EXPECT_EQ(slurp(shared() / "address_books/M-1/backups/b1.csv"), "two");
  EXPECT_EQ(slurp(shared() / "address_books/printer.local/restores/r.ldif"), "three");
  // A kept file is reported as skipped and not as a problem, so the gate stays down.
  EXPECT_EQ(result.skipped, std::vector<fs::path>{shared() / "address_books/M-1/book.csv"});
  EXPECT_EQ(result.copied.size(), 2u);
  // The tree is listed once by its root, not file by file.
  EXPECT_EQ(result.retained_sources, std::vector<fs::path>{legacy() / "address_books"});
  EXPECT_FALSE(result.review_required);
  expect_clean();
}

// An empty tree differs from a missing one: here the destination directory is made, while without
// a source tree it is not.
TEST_F(LegacyMigration, AnEmptyAddressBookTreeCreatesTheDestinationDirectory) {
  fs::create_directories(legacy() / "address_books");
  LegacyStateMigrationResult result = migrate_shared();
  EXPECT_TRUE(fs::is_directory(shared() / "address_books"));
  EXPECT_TRUE(result.warnings.empty());
}

// Two of the cases also hold an ordinary file near the link. It must not be copied either, so the
// whole tree has to be checked before the first copy.
TEST_F(LegacyMigration, AnAddressBookTreeWithALinkAnywhereCopiesNothing) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"the tree itself", [](const fs::path& root) {
         fs::create_directories(root.parent_path() / "real_books");
         std::ofstream(root.parent_path() / "real_books/a.csv") << "a";
         fs::create_directory_symlink(root.parent_path() / "real_books", root);
       }},
      {"a deep directory", [](const fs::path& root) {
         fs::create_directories(root / "a/b");
         std::ofstream(root / "a/first.csv") << "a";
         fs::create_directory_symlink("/etc", root / "a/b/etc");
       }},
      {"a file", [](const fs::path& root) {
         fs::create_directories(root / "z");
         std::ofstream(root / "a.csv") << "a";
         fs::create_symlink("/etc/hostname", root / "z/hostname");
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    TempDir temp;
    fs::create_directories(temp.path() / "legacy");
    make(temp.path() / "legacy/address_books");
    LegacyStateMigrationResult result = migrate_legacy_shared_state(temp.path() / "legacy", temp.path() / "shared", ORIGIN);
    // The issue names the tree as a whole and not the link inside it, wherever the link sits.
    EXPECT_EQ(result.warnings, std::vector<std::string>{"address_books:reparse_point"});
    EXPECT_FALSE(fs::exists(temp.path() / "shared/address_books"));
    EXPECT_EQ(read_migration_review(temp.path() / "shared"),
              (std::vector<MigrationIssue>{{"address_books", "reparse_point"}}));
  }
}

TEST_F(LegacyMigration, AnAddressBookTreeBeyondALimitCopiesNothing) {
  std::string chain = "address_books";
  // Builds 17 nested directories below the tree's root, one more than the 16 that the inventory
  // accepts.
  for (int depth = 1; depth <= 17; ++depth) chain += "/d" + std::to_string(depth);
  put(chain + "/deep.csv", "x");
  // A harmless file at the top that would be copied if copying began before the walk was finished.
  put("address_books/a.csv", "a");
  LegacyStateMigrationResult result = migrate_shared();
  EXPECT_EQ(result.warnings, std::vector<std::string>{"address_books:depth_limit"});
  EXPECT_FALSE(fs::exists(shared() / "address_books"));
}

TEST_F(LegacyMigration, ACopyFailureEndsTheTreeCopyAtThatFile) {
  // Inventory order: files of a directory in descending name order, then its directories.
  put("address_books/b.csv", "b");
  put("address_books/a.csv", "a");
  put("address_books/sub/c.csv", "c");
  // Counts the reads of the whole run. Reads 1 to 3 take the sizes, read 4 copies b.csv and read 5
  // copies a.csv, which is the one to disturb.
  int reads = 0;
  set_safe_file_after_read_hook([&](const fs::path& path) {
    // Sizes are taken first (three files), then b.csv is copied; a.csv grows while it is copied.
    if (++reads == 5 && path.filename() == "a.csv") std::ofstream(path, std::ios::app) << "more";
  });
  LegacyStateMigrationResult result = migrate_shared();
  // The hook is global and captures a local variable by reference, so it has to be removed before
  // this test returns.
  set_safe_file_after_read_hook(nullptr);
  // b.csv was finished before the failure and is kept. a.csv has grown from 1 byte to 5 and leaves
  // nothing behind, and sub/c.csv, next in order, is no longer tried.
  EXPECT_EQ(slurp(shared() / "address_books/b.csv"), "b");
  EXPECT_FALSE(fs::exists(shared() / "address_books/a.csv"));
  EXPECT_FALSE(fs::exists(shared() / "address_books/sub/c.csv"));
  EXPECT_EQ(result.warnings, std::vector<std::string>{"address_books:file_too_large"});
  expect_clean();
}

TEST(LegacyRoot, IsTheStagedSiblingWhenAnythingIsThereElseTheMachineRoot) {
  TempDir temp;
  fs::path machine = machine_state_root(temp.path());
  // With no staged directory the answer is the machine root, even though nothing exists there yet.
  EXPECT_EQ(default_legacy_state_root(temp.path()), machine);
  fs::path staged = machine.parent_path() / (machine.filename().string() + ".LegacySource");
  fs::create_directories(machine.parent_path());
  // Even a link that leads nowhere counts as present. Following it would report nothing and fall
  // back to the machine root, hiding the staged entry.
  fs::create_symlink(temp.path() / "nowhere", staged);
  EXPECT_EQ(default_legacy_state_root(temp.path()), staged);
  fs::remove(staged);
  fs::create_directories(staged);
  EXPECT_EQ(default_legacy_state_root(temp.path()), staged);
}

// Runs the two default migrations, which work out all roots from one base directory, and checks
// that each file lands in the right root.
TEST(LegacyRoot, DefaultMigrationsUseTheRuntimeRoots) {
  TempDir temp;
  fs::path machine = machine_state_root(temp.path());
  // temp.write takes paths relative to the temporary directory, so the root's path is made
  // relative first.
  temp.write(fs::relative(machine, temp.path()) / "service_config.json", legacy_service_config().dump());
  temp.write(fs::relative(machine, temp.path()) / "machine_profile.json", legacy_machine_profile().dump());
  LegacyStateMigrationResult service = migrate_default_legacy_service_state(ORIGIN, temp.path());
  LegacyStateMigrationResult shared = migrate_default_legacy_shared_state(ORIGIN, temp.path());
  EXPECT_TRUE(fs::exists(service_state_root(temp.path()) / "service_config.json"));
  EXPECT_TRUE(fs::exists(shared_state_root(temp.path()) / "machine_profile.json"));
  // The configuration needs review and the valid profile does not, so only the service root gets a
  // marker.
  EXPECT_TRUE(migration_review_pending(service_state_root(temp.path())));
  EXPECT_FALSE(migration_review_pending(shared_state_root(temp.path())));
  EXPECT_TRUE(fs::exists(machine / "service_config.json"));
}

}  // namespace
}  // namespace quorvan
