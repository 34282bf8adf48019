// Who may be the service: in the daemon form only the process `service start` launched (it takes
// the start token left for it); a root process started any other way exits with 1063.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/ipc/service_endpoint_location.h"
#include "core/service_control.h"
#include "platform/service_manager.h"
#include "platform/linux/daemon_start_token.h"
#include "support/ipc_test_support.h"

namespace quorvan {
namespace {

using namespace quorvan::testing;
namespace fs = std::filesystem;

// Checks how a start token decides whether a process may be the daemon, first by calling the token
// functions directly and then by running the real program. The first test puts one token or
// directory condition in place per case and compares the reason returned and whether the token is
// left behind. The second covers writing a token, and the last runs service-run as root inside a
// private /run and expects it to exit without creating an endpoint. This helper writes a file and
// then sets its exact mode, so the umask has no say in the result; the stream is a temporary,
// closed before the mode changes.
void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

TEST(ServiceOrigin, OnlyTheProcessNamedByASafeStartTokenIsTheDaemon) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    // Fills a new, empty directory before the token is asked for. The lambdas that capture by
    // reference use self, which outlives the table.
    std::function<void(const fs::path& directory)> prepare;
    const char* why_not;  // "" for the daemon itself
    // Whether the token's name still exists after the first call. It is false for a token that was
    // taken, for a malformed one, which is removed, and where there was none to begin with.
    bool token_left;
  } cases[] = {
      {"token naming this process", [&](const fs::path& d) { write_file(d / DAEMON_START_TOKEN_NAME, self + "\n", fs::perms(0600)); },
       "", false},
      {"no token: started some other way", [](const fs::path&) {}, "not started by service start", false},
      {"token naming another process (left for it)",
       [](const fs::path& d) { write_file(d / DAEMON_START_TOKEN_NAME, "1\n", fs::perms(0600)); }, "another process", true},
      {"token others may read", [&](const fs::path& d) { write_file(d / DAEMON_START_TOKEN_NAME, self + "\n", fs::perms(0644)); },
       "not safe", true},
      {"token that is a link to one naming this process",
       [&](const fs::path& d) {
         // The file behind the link has the right mode and names this process, so the link itself
         // is the only ground for refusal.
         write_file(d / "elsewhere", self + "\n", fs::perms(0600));
         fs::create_symlink(d / "elsewhere", d / DAEMON_START_TOKEN_NAME);
       },
       "cannot be opened", true},
      {"token with a second link", [&](const fs::path& d) {
         write_file(d / DAEMON_START_TOKEN_NAME, self + "\n", fs::perms(0600));
         // Content and mode are right here too; only the link count of two differs from the
         // accepted case.
         fs::create_hard_link(d / DAEMON_START_TOKEN_NAME, d / "second");
       },
       "not safe", true},
      {"malformed token", [&](const fs::path& d) { write_file(d / DAEMON_START_TOKEN_NAME, self + "x\n", fs::perms(0600)); },
       "malformed", false},
      {"directory others may write to", [&](const fs::path& d) {
         write_file(d / DAEMON_START_TOKEN_NAME, self + "\n", fs::perms(0600));
         // Widens the directory and leaves the token valid, so the refusal must come from the
         // directory's mode.
         fs::permissions(d, fs::perms(0777));
       },
       "may be changed by others", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime;
    // Must come before prepare: the last case sets the directory to 0777, and this line would undo
    // it.
    fs::permissions(runtime.path(), fs::perms(0755));
    c.prepare(runtime.path());
    const std::string why_not = take_daemon_start_token(runtime.path());
    // The accepted case needs an exact comparison, because searching for an empty string succeeds
    // in any text and would let a refusal pass.
    if (*c.why_not == '\0') {
      EXPECT_EQ(why_not, "");
    } else {
      EXPECT_NE(why_not.find(c.why_not), std::string::npos) << why_not;
    }
    // exists() follows links, so a link whose target is gone would read as absent; is_symlink()
    // looks at the name itself.
    EXPECT_EQ(fs::is_symlink(runtime.path() / DAEMON_START_TOKEN_NAME) || fs::exists(runtime.path() / DAEMON_START_TOKEN_NAME),
              c.token_left);
    // Taken once: asking again never says yes.
    EXPECT_NE(take_daemon_start_token(runtime.path()), "");
  }
}

TEST(ServiceOrigin, TheStarterNeverWritesOverAnExistingToken) {
  TempDir runtime;
  const fs::path token = runtime.path() / DAEMON_START_TOKEN_NAME;
  ASSERT_TRUE(write_daemon_start_token(token.c_str(), 4321));
  std::ifstream in(token);
  // Reads the whole file, newline included, since the newline is part of the format being checked.
  // The extra parentheses stop the line from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "4321\n");
  // The reader accepts this mode; the 0644 case above shows it refusing a wider one.
  EXPECT_EQ(fs::status(token).permissions(), fs::perms(0600));
  EXPECT_FALSE(write_daemon_start_token(token.c_str(), 1234));
  // The link's target does not exist, so a writer that followed the link would create it, and the
  // last check would notice.
  fs::create_symlink(runtime.path() / "target", runtime.path() / "link");
  EXPECT_FALSE(write_daemon_start_token((runtime.path() / "link").c_str(), 1234));
  EXPECT_FALSE(fs::exists(runtime.path() / "target")) << "a link is never followed";
}

// A private /run for this (single-threaded) test process, so no service of the machine is seen
// or started.
std::string enter_private_run() {
  // Returns an empty string on success, otherwise the step that failed and its errno text. The new
  // mount namespace is not undone, so it lasts for the rest of the process.
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Has to precede the tmpfs mount: while mounts are still shared, the new /run could propagate
  // back to the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("private mounts: ") + std::strerror(errno);
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return std::string("tmpfs: ") + std::strerror(errno);
  return "";
}

TEST(ServiceOrigin, ARootProcessNotStartedByServiceStartIsNotTheService) {
  // Cron, a remote command or a script running service-run as root without a terminal. Got: exit
  // 1063 before the endpoint exists; the start token of a daemon yet to start is left alone.
  QUORVAN_REQUIRE_ROOT();
  const std::string why = enter_private_run();
  if (!why.empty()) {
    // In CI a missing private /run is a failure, so the test cannot silently stop running there;
    // elsewhere it is only skipped.
    if (running_in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  TempDir base, machine_state;
  fs::permissions(base.path(), fs::perms(0755));
  const fs::path root = base.path() / "Quorvan AI Deskwright";
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0755));
  const fs::path program = root / "quorvan-ai-deskwright";
  fs::copy_file(fs::path(QUORVAN_BINARY_DIR) / "quorvan-ai-deskwright", program);
  fs::permissions(program, fs::perms(0755));
  // ProgramW6432 names the parent directory, not the program's own folder, so the copy sits one
  // level below it as an installed program would.
  const std::map<std::string, std::string> environment = {{"ProgramW6432", base.path().string()},
                                                          {"ProgramData", machine_state.path().string()}};
  const fs::path runtime = SERVICE_RUNTIME_DIRECTORY;
  // The order matters, because both rounds share one directory and the foreign token is not
  // removed; with true first, the round without a token would find it.
  for (bool foreign_token : {false, true}) {
    SCOPED_TRACE(foreign_token ? "with a token left for another process" : "without a token");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms(0755));
    // Process 1 is never the child started below, so this token belongs to someone else.
    if (foreign_token) write_file(runtime / DAEMON_START_TOKEN_NAME, "1\n", fs::perms(0600));
    ChildResult run = run_child({program.string(), "service-run"}, environment);
    // An exit status keeps only its low eight bits: 1063 is 4 * 256 + 39, so the parent sees 39.
    EXPECT_EQ(run.exit_code, SERVICE_ERROR_FAILED_CONTROLLER_CONNECT & 0xFF) << run.out;
    EXPECT_FALSE(fs::exists(runtime / SERVICE_SOCKET_NAME));
    EXPECT_FALSE(fs::exists(runtime / "service.pid"));
    // The token must be there exactly when this round wrote one: the refused process neither takes
    // it nor creates its own.
    EXPECT_EQ(fs::exists(runtime / DAEMON_START_TOKEN_NAME), foreign_token);
  }
}

}  // namespace
}  // namespace quorvan
