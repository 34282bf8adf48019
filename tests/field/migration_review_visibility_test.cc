// A regular desktop user cannot look into the service state root (root only, 0700). The review
// state must still be true for them: the service publishes it, an unknown state counts as a
// review required, and confirming the review is the administrator's act that reports only what
// it achieved.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/migration/migration_review.h"
#include "core/runtime_paths.h"
#include "core/strict_json.h"
#include "service/elevated_actions.h"
#include "service/installation_health.h"
#include "support/fake_elevation.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Serves as both the user id and the group id in the forked child.
constexpr uid_t NOBODY = 65534;

// Encodes what a user sees as "required|filename:code,..." so it can cross a pipe.
std::string describe(const MigrationReviewState& state) {
  std::string text = state.required ? "required|" : "clear|";
  // One issue gives "required|service_config.json:review_required,", with the comma kept at the
  // end; a required review whose issues are unknown gives just "required|".
  for (const auto& issue : state.issues) text += issue.filename + ":" + issue.code + ",";
  return text;
}

// Lays out a closed service root and a readable shared root below one temporary directory, and
// points ProgramData at it so that code which looks up the roots itself finds the same ones.
class ReviewAsAUser : public ::testing::Test {
 protected:
  ReviewAsAUser() {
    ::chmod(tmp.path().c_str(), 0755);
    fs::create_directories(service);
    fs::create_directories(shared);
    ::chmod(service.c_str(), 0700);
    ::chmod(shared.c_str(), 0755);
    // Kept as an optional, so the destructor can tell a variable that was unset from one that was
    // empty.
    if (const char* old = std::getenv("ProgramData")) previous = old;
    ::setenv("ProgramData", tmp.path().c_str(), 1);
  }
  // This body runs before the members are destroyed, so the service root is open again by the time
  // tmp goes away.
  ~ReviewAsAUser() override {
    ::chmod(service.c_str(), 0700);
    if (previous)
      ::setenv("ProgramData", previous->c_str(), 1);
    else
      ::unsetenv("ProgramData");
  }

  // Takes the bare JSON array of issues and wraps it in the marker's object.
  void write_marker(const std::string& issues_json) {
    std::ofstream(service / MIGRATION_REVIEW_MARKER) << "{\"issues\":" << issues_json << "}\n";
  }

  // Runs `look` as a user who cannot search the service state root: the unprivileged "nobody"
  // in a child when this test runs as root, otherwise this user with the directory closed.
  std::string as_regular_user(const std::function<std::string()>& look) {
    // Mode 0 shuts out even the owner, which is enough to stand for another user as long as the
    // test is not root; root would pass regardless of the mode, hence the fork below.
    if (::geteuid() != 0) {
      ::chmod(service.c_str(), 0);
      std::string seen = look();
      ::chmod(service.c_str(), 0700);
      return seen;
    }
    // From here look runs in a separate process: only the string it returns comes back, and
    // changes it makes to captured variables are lost.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      // The group has to change first, because after setuid the process no longer has the right to
      // do it. The child leaves through _exit, which skips destructors and exit handlers that
      // belong to the parent's test run.
      if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(3);
      std::string seen = look();
      (void)!::write(fds[1], seen.data(), seen.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string seen;
    char buffer[512];
    // The loop ends when the child's end of the pipe closes, which is why the parent closes its
    // own write end first. Reading before waitpid also keeps a long answer from blocking the
    // child.
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // This text equals none of the expected strings, so a broken child fails the comparison
    // instead of passing as an answer.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return seen;
  }

  // Declared before the two roots, whose initialisers already use its path.
  TempDir tmp;
  fs::path service = service_state_root(tmp.path());
  fs::path shared = shared_state_root(tmp.path());
  std::optional<std::string> previous;
};

// Each case sets up the marker and the public status separately, then compares what the user
// reads, what the health probe says and what the service itself sees. Without a usable public
// status the user must get "required|" with no issues, even where no marker exists.
TEST_F(ReviewAsAUser, SeesTheTrueStateOrAReviewRequired) {
  const std::string ISSUES = R"([{"filename":"service_config.json","code":"review_required"}])";
  struct Case {
    const char* name;
    bool marker;
    bool publish;                // the service published its state
    const char* public_text;     // or this text stands as the public status
    const char* expected;
  } cases[] = {
      {"pending review, published", true, true, nullptr, "required|service_config.json:review_required,"},
      {"no review, published", false, true, nullptr, "clear|"},
      {"pending review, nothing published yet", true, false, nullptr, "required|"},
      {"public status without its issues", false, false, R"({"review_required":false})", "required|"},
      {"public status that is not JSON", false, false, "{", "required|"},
  };
  InstallationLayout layout;
  layout.data_base = tmp.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, so that no case inherits the state of the one before.
    fs::remove(service / MIGRATION_REVIEW_MARKER);
    fs::remove(shared / MIGRATION_REVIEW_STATUS);
    if (c.marker) write_marker(ISSUES);
    if (c.publish) publish_migration_review_status(service, shared);
    if (c.public_text) std::ofstream(shared / MIGRATION_REVIEW_STATUS) << c.public_text;

    EXPECT_EQ(as_regular_user([&] { return describe(read_migration_review_state(service, shared)); }), c.expected);
    // The setup window's health probe says the same.
    bool expected_required = std::string(c.expected).starts_with("required");
    std::string probe = as_regular_user([&] { return installed_probes(layout).migration_review() ? "1" : "0"; });
    EXPECT_EQ(probe, expected_required ? "1" : "0");
    // The service itself reads the marker.
    EXPECT_EQ(migration_review_pending(service), c.marker);
  }
}

// The whole document is compared, so an additional field in the published file would fail the test
// as well as a missing one.
TEST_F(ReviewAsAUser, ThePublishedStateIsReadableAndCarriesOnlyTheIssues) {
  write_marker(R"([{"filename":"counter_target.json","code":"schema_invalid"}])");
  publish_migration_review_status(service, shared);
  fs::path status = shared / MIGRATION_REVIEW_STATUS;
  EXPECT_EQ(fs::status(status).permissions() & fs::perms::others_read, fs::perms::others_read);
  Json document = read_strict_json([&] {
    std::ifstream in(status);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  EXPECT_EQ(document, (Json{{"issues", {{{"code", "schema_invalid"}, {"filename", "counter_target.json"}}}},
                            {"review_required", true}}));
  // An unchanged state is not written again.
  auto written = fs::last_write_time(status);
  // Moved back an hour, so a second write would show clearly even where file times are coarse.
  fs::last_write_time(status, written - std::chrono::hours(1));
  publish_migration_review_status(service, shared);
  EXPECT_EQ(fs::last_write_time(status), written - std::chrono::hours(1));
}

// Adds the elevated side to the same two roots, so a test can confirm the review and then look at
// the result as a regular user.
class ReviewConfirmation : public ReviewAsAUser {
 protected:
  // Runs the elevated child's action as it would run after the prompt; its written result.
  std::pair<int, Json> confirm_in_child() {
    fs::path temporary = tmp.path() / "user-tmp";
    fs::create_directories(temporary);
    fs::path result = temporary / "result.json";
    // A result file left from an earlier call would make the child refuse the path.
    fs::remove(result);
    // The run callback is not replaced, unlike in tests that only count repairs: the real
    // confirmation works on the service root found through ProgramData.
    SupportActionChild child;
    child.is_elevated = [] { return true; };
    child.temporary_directory = temporary;
    int code = run_support_action_child({std::string(MIGRATION_REVIEW_ACTION), "--result-file", result.string()}, child);
    Json written;
    if (fs::exists(result)) {
      std::ifstream in(result);
      written = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // The JSON stays null if the child wrote no result.
    return {code, written};
  }
};

TEST_F(ReviewConfirmation, TheAdministratorsConfirmationOpensTheGateAndSaysSo) {
  write_marker(R"([{"filename":"service_config.json","code":"review_required"}])");
  publish_migration_review_status(service, shared);
  auto [code, result] = confirm_in_child();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["message"], "Migration review confirmation saved.");
  EXPECT_FALSE(fs::exists(service / MIGRATION_REVIEW_MARKER));
  EXPECT_TRUE(fs::exists(service / MIGRATION_REVIEW_CONFIRMATION));
  // The status published above said "required" and the test does not publish again, so "clear|"
  // shows that the confirmation also refreshed the public status.
  EXPECT_EQ(as_regular_user([&] { return describe(read_migration_review_state(service, shared)); }), "clear|");
}

TEST_F(ReviewConfirmation, AConfirmationThatCannotBeSavedIsNoSuccess) {
  write_marker(R"([{"filename":"service_config.json","code":"review_required"}])");
  // The existing file stands in the way of saving. The child still exits with 0, since it could
  // write its result; the failure shows only in success and message, and the marker stays so the
  // review remains required.
  std::ofstream(service / MIGRATION_REVIEW_CONFIRMATION) << "{}";  // an earlier confirmation
  publish_migration_review_status(service, shared);
  auto [code, result] = confirm_in_child();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["message"], "The migration review confirmation could not be saved.");
  EXPECT_TRUE(fs::exists(service / MIGRATION_REVIEW_MARKER));
  EXPECT_EQ(as_regular_user([&] { return describe(read_migration_review_state(service, shared)); }),
            "required|service_config.json:review_required,");
}

TEST_F(ReviewConfirmation, ADismissedPromptIsNoSuccess) {
  write_marker(R"([{"filename":"service_config.json","code":"review_required"}])");
  // No elevated process runs here: the launcher checks that the right action was asked for and
  // answers as if the prompt had been dismissed.
  FakeLauncher launcher([](const RecordedLaunch& launch) {
    EXPECT_EQ(launch.arguments.at(1), MIGRATION_REVIEW_ACTION);
    ElevatedLaunchResult dismissed;
    dismissed.result_code = "cancelled";
    return dismissed;
  });
  ElevatedRequestContext context;
  // The context holds a plain pointer, so the launcher must outlive the request.
  context.launcher = &launcher;
  context.temporary_directory = tmp.path();
  ActionResult result = request_migration_review_confirmation(REPAIR_TIMEOUT_SECONDS, context);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.result_code, "cancelled");
  // Exactly one launch: a dismissed prompt is not put to the user a second time.
  EXPECT_EQ(launcher.launches.size(), 1u);
  EXPECT_TRUE(fs::exists(service / MIGRATION_REVIEW_MARKER));
}

}  // namespace
}  // namespace quorvan
