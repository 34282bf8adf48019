// The daemon form end to end: the built executable installed in a temporary install root, the
// fixed runtime directory on a private /run, start, restart and stop through the pid file, and
// a regular user's facade reaching the started service.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/service_control.h"
#include "core/ipc/service_endpoint_location.h"
#include "core/strict_json.h"
#include "host_test_support.h"
#include "platform/linux/daemon_pid_file.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using namespace quorvan::testing;

const fs::path RUNTIME = SERVICE_RUNTIME_DIRECTORY;

Json read_report(const fs::path& log_base) {
  std::ifstream in(log_base / "Quorvan AI Deskwright" / "Logs" / "service-check.json");
  std::stringstream text;
  text << in.rdbuf();
  return read_strict_json(text.str());
}

// Whether the process has ended (gone, or a zombie nobody has reaped yet) within `seconds`.
bool process_ended(std::int64_t pid, double seconds = 2.0) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

TEST(DaemonService, StartRestartAndStopThroughThePidFile) {
  QUORVAN_REQUIRE_PRIVATE_RUNTIME();
  TestInstallation installation;
  TempDir logs, machine_state;
  ::setenv("ProgramW6432", installation.base.path().c_str(), 1);
  ::setenv("ProgramData", machine_state.path().c_str(), 1);
  ::setenv("LOCALAPPDATA", logs.path().c_str(), 1);
  auto manager = make_service_manager(product_service_layout());

  EXPECT_EQ(query_service_state(SERVICE_NAME, 1.0, manager), ServiceState::stopped);
  EXPECT_EQ(start_existing_service(SERVICE_NAME, 15.0, manager), ServiceState::running);
  DaemonStatus first = read_daemon_status(RUNTIME);
  EXPECT_EQ(first.raw_state, RAW_SERVICE_RUNNING);
  EXPECT_GT(first.pid, 0);
  EXPECT_EQ(query_service_state(SERVICE_NAME, 1.0, manager), ServiceState::running);
  // A second daemon refuses to run beside the first.
  EXPECT_THROW(DaemonPidFile second(RUNTIME), ServiceControlError);

  EXPECT_EQ(restart_existing_service(SERVICE_NAME, 30.0, manager), ServiceState::running);
  DaemonStatus second = read_daemon_status(RUNTIME);
  EXPECT_NE(second.pid, first.pid);
  EXPECT_TRUE(process_ended(first.pid)) << "the first daemon must be gone after a restart";

  // The stop request reaches a service that idles between passes within about a second.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_existing_service(SERVICE_NAME, 15.0, manager), ServiceState::stopped);
  EXPECT_LT(seconds_since(begin), 2.5);
  EXPECT_FALSE(fs::exists(RUNTIME / DAEMON_PID_FILE_NAME));
  EXPECT_TRUE(process_ended(second.pid));
  // The daemon kept to the machine state root it was started with.
  EXPECT_TRUE(fs::exists(machine_state.path() / "Quorvan AI Deskwright" / "Service" / "service.log"));

  // Stopped service: the check records the facade's public message and fails.
  ProgramRun check = run_program({installation.executable.string(), "service-check"},
                                 {{"PATH", "/usr/bin:/bin"}, {"ProgramW6432", installation.base.path().string()},
                                  {"ProgramData", machine_state.path().string()}, {"LOCALAPPDATA", logs.path().string()}});
  EXPECT_EQ(check.exit_code, 1) << check.err;
  Json report = read_report(logs.path());
  EXPECT_EQ(report["error"], "Quorvan service is unavailable.");
  EXPECT_EQ(report["success"], false);
  EXPECT_TRUE(report.contains("event_id"));

  // Without the executable there is no service; other services have no manager to ask here.
  EXPECT_EQ(query_service_state("cups", 1.0, manager), ServiceState::unavailable);
  fs::remove(installation.executable);
  EXPECT_EQ(query_service_state(SERVICE_NAME, 1.0, manager), ServiceState::missing);
  EXPECT_THROW(start_existing_service(SERVICE_NAME, 2.0, manager), ServiceControlError);
}

TEST(DaemonService, StaleOrForeignPidFilesReadAsStopped) {
  QUORVAN_REQUIRE_PRIVATE_RUNTIME();
  fs::create_directories(RUNTIME);
  // Left by a daemon that died: nobody holds its lock.
  std::ofstream(RUNTIME / DAEMON_PID_FILE_NAME) << "1 running \n";
  EXPECT_EQ(read_daemon_status(RUNTIME).raw_state, RAW_SERVICE_STOPPED);
  {
    DaemonPidFile held(RUNTIME);
    EXPECT_EQ(read_daemon_status(RUNTIME).raw_state, RAW_SERVICE_START_PENDING);
    held.set_state(RAW_SERVICE_RUNNING);
    EXPECT_EQ(read_daemon_status(RUNTIME).pid, ::getpid());
    EXPECT_EQ(read_daemon_status(RUNTIME).raw_state, RAW_SERVICE_RUNNING);
    held.set_state(RAW_SERVICE_STOP_PENDING);
    EXPECT_EQ(read_daemon_status(RUNTIME).raw_state, RAW_SERVICE_STOP_PENDING);
  }
  EXPECT_EQ(read_daemon_status(RUNTIME).raw_state, RAW_SERVICE_STOPPED);
  // A runtime directory others may write to is refused.
  fs::permissions(RUNTIME, fs::perms(0777));
  try {
    DaemonPidFile unsafe(RUNTIME);
    ADD_FAILURE() << "a writable runtime directory must be refused";
  } catch (const ServiceControlError& error) {
    EXPECT_EQ(error.code(), SERVICE_ERROR_ACCESS_DENIED);
  }
}

TEST(DaemonService, ServiceStartServesARegularUsersFacadeUntilServiceStop) {
  if (::geteuid() != 0) {
    if (running_in_ci()) FAIL() << "this test needs root under CI";
    GTEST_SKIP() << "needs root to create a throwaway user and run as it";
  }
  QUORVAN_REQUIRE_PRIVATE_RUNTIME();
  TestInstallation installation;
  ThrowawayUser user;
  ASSERT_TRUE(user.ok()) << user.why();
  TempDir logs, machine_state;
  fs::permissions(logs.path(), fs::perms(0755));
  ASSERT_EQ(::chown(logs.path().c_str(), user.as().uid, user.as().gid), 0);
  const std::map<std::string, std::string> root_environment = {
      {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
      {"ProgramW6432", installation.base.path().string()},
      {"ProgramData", machine_state.path().string()}};
  std::map<std::string, std::string> user_environment = root_environment;
  user_environment["LOCALAPPDATA"] = logs.path().string();
  const std::string program = installation.executable.string();

  ProgramRun started = run_program({program, "service", "start"}, root_environment);
  ASSERT_EQ(started.exit_code, 0) << started.err;

  ProgramRun check = run_program({program, "service-check"}, user_environment, user.as());
  // Installation health is not part of the answer that decides this run; the service's is.
  Json report = read_report(logs.path());
  EXPECT_EQ(report["health"], (Json{{"service_state", "running"}, {"protocol_version", 1}})) << check.err;
  EXPECT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(check.exit_code, report["success"] == true ? 0 : 1);

  auto begin = std::chrono::steady_clock::now();
  ProgramRun stopped = run_program({program, "service", "stop"}, root_environment);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_LT(seconds_since(begin), 2.5);
  EXPECT_FALSE(fs::exists(RUNTIME / SERVICE_SOCKET_NAME));

  ProgramRun after = run_program({program, "service-check"}, user_environment, user.as());
  EXPECT_EQ(after.exit_code, 1);
  EXPECT_EQ(read_report(logs.path())["error"], "Quorvan service is unavailable.");
}

}  // namespace
}  // namespace quorvan
