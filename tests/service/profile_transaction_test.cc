/*
 * Checks how a bootstrap answer is validated, how an identity is taken from a profile, and how a
 * profile file and its reference file are replaced as a pair. The transaction tests work on real
 * files: they snapshot the bytes of both files, attempt a commit, and compare. A journal file
 * exists while a commit is open, so its presence afterwards tells whether recovery is still due. A
 * sudden stop is produced by forking a child that exits from a commit step hook, after which the
 * parent reads the state and must find the earlier pair.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/machine_center/machine_center_error.h"
#include "core/machine_center/machine_profile.h"
#include "core/runtime_paths.h"
#include "core/timeout_error.h"
#include "service/profile_transaction.h"
#include "service_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using testing_support::ServiceStateTest;
using testing_support::TEST_ORIGIN;

// A missing file gives nullopt and an empty file gives an empty string, so a comparison can tell
// "was never there" from "is there without content".
std::optional<std::string> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a complete answer that passes validation and then applies the overrides, so a test names
// just the members it cares about.
Json bootstrap(const Json& changes = Json::object()) {
  Json answer = {{"code", "123456"},
                 {"machine_code", "M-100"},
                 {"printer_id", 42},
                 {"vendor", "Ricoh"},
                 {"ip_address", "192.168.77.20"},
                 {"counter_token", "token-secret"},
                 {"machine_name", "Front office"},
                 {"serial_number", "SN1"},
                 {"metadata", {{"floor", 2}}},
                 {"code_created_at", "2026-01-01T00:00:00Z"},
                 {"address_book",
                  {{"id", 7},
                   {"sha256", std::string(64, 'a')},
                   {"size_bytes", 10},
                   {"download_url", "/api/v1/x"},
                   {"original_filename", "book.bin"}}}};
  // Overrides work on top-level members: an address_book override replaces the whole book object
  // and is not merged into it.
  for (const auto& [key, value] : changes.items()) {
    // A null override removes the member, except for code, where the null itself is put in the
    // answer. That lets a test send a code that is present but null.
    if (value.is_null() && key != "code")
      answer.erase(key);
    else
      answer[key] = value;
  }
  return answer;
}

// The token is put on the finished profile, after build_machine_profile has run; an empty token
// leaves that step out.
Json profile_for(const std::string& machine_code, const Json& printer_id, const std::string& token = "") {
  Json answer = {{"machine_code", machine_code}, {"printer_id", printer_id}, {"vendor", "Ricoh"}};
  Json profile = build_machine_profile(answer, TEST_ORIGIN);
  if (!token.empty()) profile["counter_token"] = token;
  return profile;
}

// Each row changes one top-level member of the valid answer. The exact text is compared, because
// problems in the address book are reported with a different message from problems in the rest of
// the answer.
TEST(BootstrapCheck, RefusesAnswersThatBreakTheTables) {
  struct Case {
    const char* name;
    Json changes;
    const char* message;
  };
  const char* PROFILE = INVALID_BOOTSTRAP_MESSAGE;
  const char* BOOK = INVALID_ADDRESS_BOOK_METADATA_MESSAGE;
  // Several rows probe a type or a length rather than a missing value: a JSON true must not pass
  // as a number, and a digest of 63 characters is one short of the 64 used in the valid answer.
  const Case cases[] = {
      {"unknown key", {{"shell", "x"}}, PROFILE},
      {"machine code with trailing space", {{"machine_code", "M-100 "}}, PROFILE},
      {"machine code missing", {{"machine_code", nullptr}}, PROFILE},
      {"machine code of 65", {{"machine_code", std::string(65, 'M')}}, PROFILE},
      {"printer id true", {{"printer_id", true}}, PROFILE},
      {"printer id missing", {{"printer_id", nullptr}}, PROFILE},
      {"code of five digits", {{"code", "12345"}}, PROFILE},
      {"public address", {{"ip_address", "8.8.8.8"}}, PROFILE},
      {"unknown vendor", {{"vendor", "Brother"}}, PROFILE},
      {"serial of 65", {{"serial_number", std::string(65, 'S')}}, PROFILE},
      {"token with a line break", {{"counter_token", "a\nb"}}, PROFILE},
      {"name not text", {{"machine_name", 5}}, PROFILE},
      {"metadata a list", {{"metadata", Json::array()}}, PROFILE},
      {"metadata too large", {{"metadata", {{"blob", std::string(16400, 'x')}}}}, PROFILE},
      {"book size zero", {{"address_book", {{"size_bytes", 0}}}}, BOOK},
      {"book size true", {{"address_book", {{"size_bytes", true}}}}, BOOK},
      {"book digest of 63", {{"address_book", {{"sha256", std::string(63, 'a')}}}}, BOOK},
      {"book digest not hex", {{"address_book", {{"sha256", std::string(64, 'g')}}}}, BOOK},
      {"book unknown key", {{"address_book", {{"path", "/etc"}}}}, BOOK},
      {"book empty url", {{"address_book", {{"download_url", ""}}}}, BOOK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      validated_machine_center_bootstrap(bootstrap(c.changes), TEST_ORIGIN);
      // ADD_FAILURE records the acceptance and lets the remaining rows run. An exception of
      // another type is not caught here and ends the test.
      ADD_FAILURE() << "accepted";
    } catch (const MachineCenterError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(BootstrapCheck, AcceptsAndCanonicalises) {
  Json checked = validated_machine_center_bootstrap(
      bootstrap({{"vendor", "RICOH"}, {"code", nullptr}, {"printer_id", "P-9"}, {"metadata", nullptr}}), TEST_ORIGIN);
  // The input was "RICOH", so a known vendor is matched without regard to this difference in case
  // and comes back in one fixed spelling.
  EXPECT_EQ(checked["vendor"], "Ricoh");
  EXPECT_EQ(checked["printer_id"], "P-9");
  EXPECT_FALSE(checked.contains("code"));
  // The answer did carry a code_created_at, so its absence shows that validation drops it along
  // with the code.
  EXPECT_FALSE(checked.contains("code_created_at"));
  EXPECT_EQ(checked["ip_address"], "192.168.77.20");

  // An empty address and an absent vendor are both accepted, and both come back as an empty
  // string. Callers can therefore read either member without checking that it exists.
  Json no_address = validated_machine_center_bootstrap(bootstrap({{"ip_address", ""}, {"vendor", nullptr}}), TEST_ORIGIN);
  EXPECT_EQ(no_address["ip_address"], "");
  EXPECT_EQ(no_address["vendor"], "");
  // An integer id stays an integer here, as "P-9" above stays text; the conversion to text happens
  // in profile_identity.
  EXPECT_EQ(validated_machine_center_bootstrap(bootstrap({{"printer_id", 42}}), TEST_ORIGIN)["printer_id"], 42);
}

TEST(ProfileIdentity, NeedsBothIdentifiers) {
  // The number 7 becomes the text "7", and the spaces around " M-1 " are gone from the identity.
  EXPECT_EQ(profile_identity(profile_for(" M-1 ", 7)), (ProfileIdentity{"7", "M-1"}));
  struct Case {
    const char* name;
    Json profile;
    const char* message;
  };
  // A null or blank id counts as unavailable, while one that is present but too long, here 129
  // characters, counts as invalid. The profiles are built with the table, outside the try block,
  // so the loop tests profile_identity alone.
  const Case cases[] = {
      {"no printer id", profile_for("M-1", nullptr), "Machine profile identifiers are unavailable."},
      {"blank printer id", profile_for("M-1", "  "), "Machine profile identifiers are unavailable."},
      {"printer id of 129", profile_for("M-1", std::string(129, 'p')), "Machine profile identifiers are invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      profile_identity(c.profile);
      ADD_FAILURE() << "accepted";
    } catch (const ProfileTransactionError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

class ProfileTransactionTest : public ServiceStateTest {
 protected:
  // Holds the raw bytes of both files, so equality also covers whether each file exists.
  struct State {
    std::optional<std::string> profile;
    std::optional<std::string> reference;
    bool operator==(const State&) const = default;
  };
  // Reads the files directly and not through the loaders, because a loader first recovers a
  // pending journal and would change the very state being observed.
  State state() const { return State{file_bytes(profile_path()), file_bytes(profile_reference_path())}; }
  bool journal_exists() const { return fs::exists(profile_journal_path()); }
};

TEST_F(ProfileTransactionTest, CommitStoresSecretsOnlyInTheReference) {
  commit_profile_and_reference("123456", profile_for("M-1", 7, "token-secret"), Deadline::after(5));
  EXPECT_FALSE(journal_exists());
  // The token travels in the profile passed to the commit, but it has to be split off before the
  // profile file is written.
  EXPECT_EQ(file_bytes(profile_path())->find("token-secret"), std::string::npos);
  ProfileReference reference = load_profile_reference();
  EXPECT_EQ(reference.printer_id, "7");
  EXPECT_EQ(reference.profile_id, "M-1");
  EXPECT_EQ(reference.setup_code, "123456");
  EXPECT_EQ(reference.counter_token, "token-secret");
  EXPECT_EQ(fs::status(profile_reference_path()).permissions() & fs::perms::others_read, fs::perms::none);

  // Loading the committed profile puts the token back from the reference, since both name the
  // identity 7 and M-1. The loader on the line after next leaves it out.
  Json committed = load_committed_machine_profile(default_machine_center_base_url());
  EXPECT_EQ(committed["counter_token"], "token-secret");
  EXPECT_FALSE(load_profile_for_service(TEST_ORIGIN).contains("counter_token"));

  // A reference for another identity adds nothing to the profile.
  commit_profile_and_reference("654321", profile_for("M-2", 8), Deadline::after(5));
  // Overwrites the reference behind the transaction's back: the profile is 8 and M-2, the
  // reference says 9 and M-9. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next load.
  std::ofstream(profile_reference_path()) << R"({"printer_id":"9","profile_id":"M-9","setup_code":"111111","counter_token":"other"})";
  EXPECT_FALSE(load_committed_machine_profile(default_machine_center_base_url()).contains("counter_token"));
}

TEST_F(ProfileTransactionTest, FailedCommitsKeepThePreviousPair) {
  commit_profile_and_reference("123456", profile_for("M-1", 7), Deadline::after(5));
  State before = state();
  struct Case {
    const char* name;
    std::string code;
    Json profile;
    double budget;
    const char* message;
  };
  // The two timeout rows stop at different points. With a budget of 0 the commit gives up with its
  // own message; with 40 ms it fails with the text that atomic_write_json uses, although some time
  // is still left.
  const Case cases[] = {
      {"bad setup code", "12345", profile_for("M-2", 8), 5, "Machine profile setup code is invalid."},
      {"no identity", "123456", profile_for("M-2", nullptr), 5, "Machine profile identifiers are unavailable."},
      {"only 40 ms left", "123456", profile_for("M-2", 8), 0.04, "Service state update timed out."},
      {"no time left", "123456", profile_for("M-2", 8), 0, "Machine profile update timed out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The deadline is created here and not in the table, so each budget starts when its own
      // commit starts.
      commit_profile_and_reference(c.code, c.profile, Deadline::after(c.budget));
      ADD_FAILURE() << "committed";
    } catch (const std::exception& error) {
      // Caught as std::exception so that timeouts and refused input go through the same text
      // check.
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_TRUE(state() == before);
    // A journal left behind would make the next reader start a recovery, so a refused commit must
    // not leave one.
    EXPECT_FALSE(journal_exists());
  }
}

TEST_F(ProfileTransactionTest, OversizedStateRefusesEveryCommitUntilReplaced) {
  fs::create_directories(profile_path().parent_path());
  // One byte above the limit for a profile kept in the journal. The old content has to fit there,
  // or it could not be restored after an interruption.
  std::ofstream(profile_path()) << std::string(MAX_JOURNAL_PROFILE_BYTES + 1, ' ');
  // The second attempt shows that the first refusal did not clear or shorten the large file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      commit_profile_and_reference("123456", profile_for("M-1", 7), Deadline::after(5));
      ADD_FAILURE() << "committed";
    } catch (const ProfileTransactionError& error) {
      EXPECT_STREQ(error.what(), "Existing machine profile state is too large to update safely.");
    }
  }
  fs::remove(profile_path());
  EXPECT_NO_THROW(commit_profile_and_reference("123456", profile_for("M-1", 7), Deadline::after(5)));
}

// Commits in a child process that stops dead right after `step`; answers the child's exit status.
int commit_in_child_stopping_at(int step, const Json& profile) {
  // The child's exit status tells how far it got: 0 means it stopped at the wanted step, 1 that
  // the commit ran to its end, 2 that the commit threw.
  pid_t child = fork();
  if (child == 0) {
    // The hook is installed after the fork, so it exists in the child's memory and the parent's
    // later commits run without it.
    set_profile_commit_step_hook([step](int reached) {
      // _exit ends the process without destructors or exit handlers, so nothing tidies up the
      // journal or half-replaced files, much as in a crash.
      if (reached == step) _exit(0);
    });
    try {
      commit_profile_and_reference("222222", profile, Deadline::after(5));
    } catch (...) {
      _exit(2);
    }
    _exit(1);
  }
  int status = 0;
  // Waiting also ensures that the child has stopped writing before the parent looks at the files.
  // A child ended by a signal is answered as -1.
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ProfileTransactionTest, AnInterruptedCommitAlwaysRollsBack) {
  // Both starting points matter because rollback differs: over a committed pair the old bytes must
  // return, and from nothing the new files must disappear.
  for (bool had_state : {true, false}) {
    for (int step : {3, 5, 7}) {
      SCOPED_TRACE(std::string(had_state ? "over a committed pair" : "from nothing") + ", stopped after step " +
                   std::to_string(step));
      // Clears the pair left by the previous round. The journal needs no clearing, since that
      // round's read has already consumed it.
      fs::remove(profile_path());
      fs::remove(profile_reference_path());
      if (had_state) commit_profile_and_reference("123456", profile_for("M-1", 7, "old-token"), Deadline::after(5));
      State before = state();
      // Any status but 0 would mean that the commit was not cut off at this step, and the checks
      // below would prove nothing.
      ASSERT_EQ(commit_in_child_stopping_at(step, profile_for("M-2", 8, "new-token")), 0);
      ASSERT_TRUE(journal_exists());

      // Any reader recovers first.
      Json committed = load_committed_machine_profile(default_machine_center_base_url());
      EXPECT_FALSE(journal_exists());
      EXPECT_TRUE(state() == before);
      if (had_state) {
        EXPECT_EQ(committed["machine_code"], "M-1");
        EXPECT_EQ(committed["counter_token"], "old-token");
        EXPECT_EQ(load_profile_reference().setup_code, "123456");
      } else {
        // With no earlier pair the two loaders differ: the profile loader answers an empty object,
        // while the reference loader throws.
        EXPECT_EQ(committed, Json::object());
        EXPECT_THROW(load_profile_reference(), MissingProfileReferenceError);
      }
      EXPECT_FALSE(fs::exists(profile_path().string() + ROLLBACK_SUFFIX));
    }
  }
  // Without interruption the child commits.
  ASSERT_EQ(commit_in_child_stopping_at(99, profile_for("M-3", 9)), 1);
  // Read in the parent, so the child's commit reached the disk and needed no rollback.
  EXPECT_EQ(load_profile_reference().profile_id, "M-3");
}

TEST_F(ProfileTransactionTest, ABadJournalStopsEveryReaderUntilRemoved) {
  commit_profile_and_reference("123456", profile_for("M-1", 7), Deadline::after(5));
  // Starts from a well-formed journal which says that neither file existed; a null change removes
  // a member. If a damaged variant were applied, it could delete the committed pair, which the
  // last check of this test would notice.
  auto journal = [](const Json& changes) {
    Json value = {{"version", 1},
                  {"profile_existed", false},
                  {"profile_content", ""},
                  {"reference_existed", false},
                  {"reference_content", ""}};
    for (const auto& [key, member] : changes.items()) {
      if (member.is_null())
        value.erase(key);
      else
        value[key] = member;
    }
    return value.dump();
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // In the reference row, 5464 base64 characters stand for 5464 / 4 * 3 = 4098 bytes, so the limit
  // applies to the decoded content. The last row is one byte above the limit for the journal file
  // itself.
  const Case cases[] = {
      {"not JSON", "{"},
      {"version true", journal({{"version", true}})},
      {"version 2", journal({{"version", 2}})},
      {"missing key", journal({{"reference_content", nullptr}})},
      {"extra key", journal({{"extra", 1}})},
      {"content for a file that did not exist", journal({{"profile_content", "YQ=="}})},
      {"not base64", journal({{"profile_existed", true}, {"profile_content", "@@@@"}})},
      {"reference too large", journal({{"reference_existed", true}, {"reference_content", std::string(5464, 'A')}})},
      {"journal too large", std::string(MAX_PROFILE_JOURNAL_BYTES + 1, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(profile_journal_path(), std::ios::trunc) << c.text;
    // The unary plus turns each lambda into a plain function pointer, which gives the list one
    // element type. The journal is written once per row, so the second and third reader also show
    // that the first did not discard it.
    for (auto reader : {+[] { load_committed_machine_profile(default_machine_center_base_url()); }, +[] { load_profile_reference(); },
                        +[] { commit_profile_and_reference("123456", profile_for("M-5", 5), Deadline::after(5)); }}) {
      try {
        reader();
        ADD_FAILURE() << "read past a bad journal";
      } catch (const ProfileTransactionError& error) {
        EXPECT_STREQ(error.what(), INVALID_JOURNAL_MESSAGE);
      }
    }
  }
  fs::remove(profile_journal_path());
  // M-1 is still there: the bad journals blocked reading and writing but changed nothing in the
  // committed pair.
  EXPECT_EQ(load_committed_machine_profile(default_machine_center_base_url())["machine_code"], "M-1");
}

TEST_F(ProfileTransactionTest, ReferenceRules) {
  // An output stream does not create directories, and no commit has run in this test to create
  // them.
  fs::create_directories(profile_reference_path().parent_path());
  struct Case {
    const char* name;
    std::string text;
  };
  // Every defect gives the same message, so the reason is known from the row name alone. In the
  // last row the token's 4100 characters by themselves push the file over the limit.
  const Case cases[] = {
      {"not JSON", "nope"},
      {"a list", "[]"},
      {"missing setup code", R"({"printer_id":"1","profile_id":"M"})"},
      {"extra key", R"({"printer_id":"1","profile_id":"M","setup_code":"123456","x":"y"})"},
      {"short code", R"({"printer_id":"1","profile_id":"M","setup_code":"12345"})"},
      {"blank id", R"({"printer_id":" ","profile_id":"M","setup_code":"123456"})"},
      {"id of 129", R"({"printer_id":")" + std::string(129, 'p') + R"(","profile_id":"M","setup_code":"123456"})"},
      {"too large", R"({"printer_id":"1","profile_id":"M","setup_code":"123456","counter_token":")" +
                        std::string(4100, 't') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(profile_reference_path(), std::ios::trunc) << c.text;
    try {
      load_profile_reference();
      ADD_FAILURE() << "accepted";
    } catch (const ProfileTransactionError& error) {
      EXPECT_STREQ(error.what(), INVALID_REFERENCE_MESSAGE);
    }
  }
  // The accepted form is looser than what a commit needs to write: a numeric id becomes text,
  // surrounding spaces are trimmed and the token may be absent.
  std::ofstream(profile_reference_path(), std::ios::trunc) << R"({"printer_id":7,"profile_id":" M ","setup_code":"123456"})";
  ProfileReference reference = load_profile_reference();
  EXPECT_EQ(reference.printer_id, "7");
  EXPECT_EQ(reference.profile_id, "M");
  EXPECT_FALSE(reference.counter_token.has_value());
}

}  // namespace
}  // namespace quorvan
