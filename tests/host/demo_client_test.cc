// The demo's client library preloaded into the installed executable: its own command line, and a
// regular user's call reaching the service started by `service start`.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/strict_json.h"
#include "host_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using namespace quorvan::testing;

const fs::path CLIENT_LIBRARY = fs::path(QUORVAN_BINARY_DIR) / "tools" / "libquorvan-demo-client.so";

// The library beside a test installation, where any user can read it.
fs::path install_client(const TestInstallation& installation) {
  fs::path copy = installation.base.path() / "libquorvan-demo-client.so";
  fs::copy_file(CLIENT_LIBRARY, copy);
  fs::permissions(copy, fs::perms(0644));
  return copy;
}

ProgramRun run_client(const TestInstallation& installation, const fs::path& library, std::vector<std::string> arguments,
                      std::optional<RunAs> as = std::nullopt, std::map<std::string, std::string> environment = {}) {
  arguments.insert(arguments.begin(), installation.executable.string());
  environment["PATH"] = "/usr/bin:/bin";
  environment["ProgramW6432"] = installation.base.path().string();
  environment["LD_PRELOAD"] = library.string();
  return run_program(arguments, environment, as);
}

TEST(DemoClient, RefusesCommandsItDoesNotKnowAndReportsAStoppedService) {
  QUORVAN_REQUIRE_PRIVATE_RUNTIME();
  TestInstallation installation;
  const fs::path library = install_client(installation);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    const char* error_text;
  };
  const std::vector<Case> cases = {
      {"no command", {}, 2, "usage:"},
      {"unknown command", {"service-check"}, 2, "usage:"},
      {"sync without a code", {"sync-profile"}, 2, "usage:"},
      {"five-digit code", {"sync-profile", "12345"}, 2, "usage:"},
      {"extra argument", {"read-profile", "x"}, 2, "usage:"},
      // A command the executable alone would refuse as a usage error: the library ran it.
      {"read with the service stopped", {"read-profile"}, 1, "service call failed: Quorvan service is unavailable."},
      {"sync with the service stopped", {"sync-profile", "123456"}, 1, "Quorvan service is unavailable."},
  };
  for (const auto& c : cases) {
    ProgramRun run = run_client(installation, library, c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.error_text), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.name;
  }
}

TEST(DemoClient, RegularUserReachesTheStartedServiceFromTheInstalledExecutable) {
  if (::geteuid() != 0) {
    if (running_in_ci()) FAIL() << "this test needs root under CI";
    GTEST_SKIP() << "needs root to create a throwaway user and run as it";
  }
  QUORVAN_REQUIRE_PRIVATE_RUNTIME();
  TestInstallation installation;
  const fs::path library = install_client(installation);
  ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << user.why();
  TempDir machine_state;
  const std::map<std::string, std::string> root_environment = {
      {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
      {"ProgramW6432", installation.base.path().string()},
      {"ProgramData", machine_state.path().string()}};
  const std::string program = installation.executable.string();
  ProgramRun started = run_program({program, "service", "start"}, root_environment);
  ASSERT_EQ(started.exit_code, 0) << started.err;

  // No profile stored yet: the service's public answer is an empty object.
  ProgramRun profile = run_client(installation, library, {"read-profile"}, user.as());
  EXPECT_EQ(profile.exit_code, 0) << profile.err;
  EXPECT_EQ(read_strict_json(profile.out), Json::object()) << profile.out;

  ProgramRun status = run_client(installation, library, {"counter-status"}, user.as());
  EXPECT_EQ(status.exit_code, 0) << status.err;
  Json counters = read_strict_json(status.out);
  EXPECT_EQ(counters["configured"], false) << status.out;

  // Root is no regular user: the service refuses it, and the client says so.
  ProgramRun as_root = run_client(installation, library, {"read-profile"});
  EXPECT_EQ(as_root.exit_code, 1) << as_root.out;
  EXPECT_NE(as_root.err.find("service call failed"), std::string::npos) << as_root.err;

  ProgramRun stopped = run_program({program, "service", "stop"}, root_environment);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

}  // namespace
}  // namespace quorvan
