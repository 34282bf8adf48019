/*
 * Runs TrayRuntime inside the test process, with a fake icon and a lock in a temporary directory
 * but a real control server on the fixed port. As run() blocks until the icon's loop ends, most
 * tests start it through std::async, wait for ready(), trigger an exit from the test thread and
 * take the exit code from the future. Exits come through the control port, request_exit(),
 * exit_app() or a signal. The checks then look at what must be given back, the lock and the port,
 * and at the order of the debug events. Tests that expect run() to return by itself call it
 * directly.
 */
#include "desktop/tray_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/installation_health.h"
#include "desktop/instance_debug_log.h"
#include "desktop/loopback_socket.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "desktop/tray_lock.h"
#include "tray_test_support.h"
#include "utils/log.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Collects the messages logged while it exists.
class CapturedLog : public LogHandler {
 public:
  // The destructor does not detach the handler, so whoever attaches it has to call
  // remove_handler() with the returned pointer.
  static std::shared_ptr<CapturedLog> attach() {
    auto log = std::make_shared<CapturedLog>();
    root_log().add_handler(log);
    return log;
  }
  ~CapturedLog() override = default;
  // Messages can come from the thread that runs the tray while the test reads them, so both sides
  // take the mutex.
  void handle(const LogRecord& record) override {
    std::lock_guard guard(mutex_);
    // The suffix lets a test tell a message logged together with a failure from the same text
    // logged alone.
    lines_.push_back(record.message + (record.failure ? " [with failure]" : ""));
  }
  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Keeps the last word of each line, which is the event name. A line without a space is kept whole,
// because rfind() then gives npos and npos + 1 wraps to 0. A missing file gives an empty list.
std::vector<std::string> debug_events(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> events;
  std::string line;
  while (std::getline(in, line)) events.push_back(line.substr(line.rfind(' ') + 1));
  return events;
}

class TrayRuntimeTest : public ::testing::Test {
 protected:
  // The control port has one fixed number, so these tests need a network of their own to avoid
  // meeting a real tray or another test run.
  void SetUp() override { QUORVAN_REQUIRE_PRIVATE_NETWORK(); }

  // A tray of this test: its lock in the test's directory, no earlier tray, windows that
  // record being asked to close.
  TrayEnvironment environment() {
    // The close callbacks and the control pointer refer to the fixture, so it must outlive the
    // runtime; trays that are local to a test body meet this. The lock callback holds its own copy
    // of the directory.
    TrayEnvironment env;
    fs::path directory = locks_.path();
    env.hold_lock = [directory] { return hold_tray_lock(directory); };
    env.earlier_tray_running = [] { return false; };
    env.close_setup_window = [this](double timeout) { return closed("setup window", timeout); };
    env.close_support_tools = [this](double timeout) { return closed("support tools", timeout); };
    env.control = &control_;
    return env;
  }
  // Records the window with its timeout cut to whole seconds, as in "setup window 10". It returns
  // false, meaning the window did not close, so the tests also show that the exit goes on
  // regardless.
  bool closed(const std::string& window, double timeout) {
    std::lock_guard guard(mutex_);
    closed_.push_back(window + " " + std::to_string(static_cast<int>(timeout)));
    return false;
  }
  std::vector<std::string> closed_windows() {
    std::lock_guard guard(mutex_);
    return closed_;
  }
  bool lock_held() { return tray_is_running(locks_.path()); }

  TempDir locks_;
  TrayControlServer control_;
  std::mutex mutex_;
  std::vector<std::string> closed_;
};

TEST_F(TrayRuntimeTest, RunsUntilShutdownIsRequestedAndReleasesEverything) {
  FakeTrayIcon icon;
  TrayRuntime tray(icon, environment());
  // The launch policy matters: a deferred call would start only at get(), and the wait for ready()
  // would fail.
  auto exit_code = std::async(std::launch::async, [&] { return tray.run(); });
  ASSERT_TRUE(eventually([&] { return tray.ready(); }));
  EXPECT_TRUE(icon.created());
  EXPECT_TRUE(icon.shown());
  EXPECT_TRUE(lock_held());
  EXPECT_TRUE(control_.listening());

  EXPECT_TRUE(request_tray_shutdown(5.0, control_, [this] { return lock_held(); }));
  EXPECT_EQ(exit_code.get(), 0);
  // The fake loop also returns normally when its 20 seconds run out, so the exit code alone would
  // not reveal a missing stop().
  EXPECT_FALSE(icon.timed_out()) << "the loop was stopped, not left to time out";
  EXPECT_FALSE(control_.listening());
  EXPECT_FALSE(lock_held());
}

TEST_F(TrayRuntimeTest, ASecondTrayEndsWithZeroAndLeavesTheFirstRunning) {
  FakeTrayIcon first_icon;
  TrayRuntime first(first_icon, environment());
  auto first_exit = std::async(std::launch::async, [&] { return first.run(); });
  ASSERT_TRUE(eventually([&] { return first.ready(); }));

  FakeTrayIcon second_icon;
  TrayControlServer second_control;
  TrayEnvironment second_environment = environment();
  // A separate server is needed, because the shared one is already listening for the first tray
  // and would hide whether the second opened its own.
  second_environment.control = &second_control;
  TrayRuntime second(second_icon, second_environment);
  // Called on the test thread, since it has to return without entering a loop.
  EXPECT_EQ(second.run(), 0);
  EXPECT_FALSE(second_icon.created());
  EXPECT_FALSE(second_control.listening());
  EXPECT_TRUE(first_icon.running());
  EXPECT_TRUE(lock_held());

  // Without this request the future would wait for the first tray until the fake loop times out.
  first.request_exit();
  EXPECT_EQ(first_exit.get(), 0);
}

TEST_F(TrayRuntimeTest, ATrayOfAnEarlierVersionCountsAsRunning) {
  FakeTrayIcon icon;
  TrayEnvironment env = environment();
  // The lock itself is free in this test, so the probe is the only thing that can keep the tray
  // from starting.
  env.earlier_tray_running = [] { return true; };
  TrayRuntime tray(icon, env);
  EXPECT_EQ(tray.run(), 0);
  EXPECT_FALSE(icon.created());
  EXPECT_FALSE(lock_held()) << "the lock taken for the check is given back";
}

TEST_F(TrayRuntimeTest, ExitRequestedBeforeTheIconIsReadyIsQueued) {
  TempDir logs;
  fs::path debug_log = logs.path() / "debug.log";
  ScopedEnvironment enabled(INSTANCE_DEBUG_LOG_VARIABLE, debug_log.string());
  FakeTrayIcon icon;
  TrayRuntime tray(icon, environment());
  // No loop exists yet, so the request can only be remembered. run() then starts the icon as usual
  // and carries the exit out once it is ready, which is why it can be called on this thread.
  tray.request_exit();
  EXPECT_TRUE(tray.exit_requested());
  EXPECT_FALSE(tray.ready());
  EXPECT_EQ(icon.stop_calls(), 0) << "nothing to stop before the loop runs";

  EXPECT_EQ(tray.run(), 0);
  EXPECT_TRUE(icon.shown());
  EXPECT_EQ(icon.stop_calls(), 1);
  EXPECT_FALSE(icon.timed_out());
  // The exact list fixes the order: the request is queued first, and it is dispatched only after
  // the icon is ready.
  EXPECT_EQ(debug_events(debug_log),
            (std::vector<std::string>{"tray-shutdown-queued", "tray-icon-ready", "tray-shutdown-dispatched"}));
}

TEST_F(TrayRuntimeTest, ExitAfterTheIconIsReadyIsDispatchedAtOnce) {
  TempDir logs;
  fs::path debug_log = logs.path() / "debug.log";
  ScopedEnvironment enabled(INSTANCE_DEBUG_LOG_VARIABLE, debug_log.string());
  FakeTrayIcon icon;
  TrayRuntime tray(icon, environment());
  auto exit_code = std::async(std::launch::async, [&] { return tray.run(); });
  ASSERT_TRUE(eventually([&] { return tray.ready(); }));
  // The request comes from a third thread, neither the test's nor the loop's, to show that the
  // caller's thread does not matter.
  std::thread([&] { tray.request_exit(); }).join();
  EXPECT_EQ(exit_code.get(), 0);
  // No queued event appears here, since the icon was already ready when the request came.
  EXPECT_EQ(debug_events(debug_log), (std::vector<std::string>{"tray-icon-ready", "tray-shutdown-dispatched"}));
}

TEST_F(TrayRuntimeTest, StartFailuresEndWithOneAndReleaseWhatWasTaken) {
  // Each case breaks one step of the start. All end with 1, but a port that is already in use does
  // not produce the start failure message that the other two log.
  struct Case {
    const char* name;
    bool port_taken;
    bool fail_create;
    bool fail_run;
    bool logs_start_failure;
  } cases[] = {
      {"control port taken", true, false, false, false},
      {"icon facility unavailable", false, true, false, true},
      {"event loop fails", false, false, true, true},
  };
  for (const Case& c : cases) {
    // A listener of the test's own occupies the control port for this case; -1 means there is none
    // to close.
    int blocker = c.port_taken ? listen_loopback(TRAY_CONTROL_PORT, 1) : -1;
    auto log = CapturedLog::attach();
    FakeTrayIcon icon;
    icon.fail_create = c.fail_create;
    icon.fail_run = c.fail_run;
    TrayRuntime tray(icon, environment());
    EXPECT_EQ(tray.run(), 1) << c.name;
    // Detached before the lines are read, so later cases cannot add to this collection.
    root_log().remove_handler(log);
    if (blocker >= 0) ::close(blocker);
    auto lines = log->lines();
    bool logged = std::find(lines.begin(), lines.end(), "Quorvan tray failed to start. [with failure]") != lines.end();
    EXPECT_EQ(logged, c.logs_start_failure) << c.name;
    // Every case uses the same server and lock directory, so anything left held would also spoil
    // the next case.
    EXPECT_FALSE(control_.listening()) << c.name;
    EXPECT_FALSE(lock_held()) << c.name;
  }
}

TEST_F(TrayRuntimeTest, ExitAppClosesTheWindowsFirstAndThenTheTray) {
  FakeTrayIcon icon;
  TrayRuntime tray(icon, environment());
  auto exit_code = std::async(std::launch::async, [&] { return tray.run(); });
  ASSERT_TRUE(eventually([&] { return tray.ready(); }));
  // The second call checks that a repeated exit does not ask the windows again.
  tray.exit_app();
  tray.exit_app();
  EXPECT_EQ(exit_code.get(), 0);
  EXPECT_EQ(closed_windows(), (std::vector<std::string>{"setup window 10", "support tools 10"}))
      << "each window is asked once, even when it answers that it did not close";
}

TEST_F(TrayRuntimeTest, ExitAppStillEndsTheTrayWhenAskingAWindowFails) {
  FakeTrayIcon icon;
  TrayEnvironment env = environment();
  // The replacement throws before anything is recorded, so only the support tools appear in the
  // list. They are still asked, and the tray still ends, only if the exception is contained.
  env.close_setup_window = [](double) -> bool { throw std::runtime_error("setup window unreachable"); };
  TrayRuntime tray(icon, env);
  auto exit_code = std::async(std::launch::async, [&] { return tray.run(); });
  ASSERT_TRUE(eventually([&] { return tray.ready(); }));
  tray.exit_app();
  EXPECT_EQ(exit_code.get(), 0);
  EXPECT_EQ(closed_windows(), (std::vector<std::string>{"support tools 10"}));
}

TEST_F(TrayRuntimeTest, ExitAppWithoutAnyWindowRunningEndsPromptly) {
  // No recording callbacks are given in this test, so the runtime directory is the test's own,
  // where no window has been started.
  ScopedEnvironment runtime_dir("XDG_RUNTIME_DIR", locks_.path().string());
  FakeTrayIcon icon;
  TrayEnvironment env = environment();
  env.close_setup_window = nullptr;
  env.close_support_tools = nullptr;
  TrayRuntime tray(icon, env);
  auto exit_code = std::async(std::launch::async, [&] { return tray.run(); });
  ASSERT_TRUE(eventually([&] { return tray.ready(); }));
  auto asked = std::chrono::steady_clock::now();
  tray.exit_app();
  EXPECT_EQ(exit_code.get(), 0);
  // The limit is well below the 10 seconds allowed for a window in the tests above, so waiting out
  // even one such timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
}

TEST_F(TrayRuntimeTest, TerminationSignalRunsTheExitRoutine) {
  FakeTrayIcon icon;
  TrayEnvironment env = environment();
  // The signal goes to the test process itself. Waiting for ready() first is essential, because
  // without a handler in place SIGTERM would end the whole test program.
  env.handle_termination_signals = true;
  TrayRuntime tray(icon, env);
  auto exit_code = std::async(std::launch::async, [&] { return tray.run(); });
  ASSERT_TRUE(eventually([&] { return tray.ready(); }));
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(exit_code.get(), 0);
  EXPECT_FALSE(icon.timed_out());
}

TEST_F(TrayRuntimeTest, InstallationHealthSeesTheTrayWhileItRuns) {
  fs::path directory = locks_.path();
  InstallationProbes probes;
  probes.payload = [] { return std::string("present"); };
  probes.installer_identity = [] { return std::string("valid"); };
  probes.service = [](double) { return std::string("running"); };
  probes.migration_review = [] { return false; };
  // The probe looks in the test's lock directory, the same one the tray takes its lock in; the
  // other probes are fixed to good values.
  probes.tray = [directory] { return tray_is_running(directory); };

  InstallationHealth before = check_installation_health(2.0, probes);
  EXPECT_FALSE(before.ready());
  EXPECT_EQ(before.message, "Quorvan tray is not running. Start the tray to continue.");

  FakeTrayIcon icon;
  TrayRuntime tray(icon, environment());
  auto exit_code = std::async(std::launch::async, [&] { return tray.run(); });
  ASSERT_TRUE(eventually([&] { return tray.ready(); }));
  InstallationHealth running = check_installation_health(2.0, probes);
  EXPECT_TRUE(running.tray_running);
  EXPECT_TRUE(running.ready());
  EXPECT_EQ(running.message, "Quorvan installation is ready.");

  tray.request_exit();
  EXPECT_EQ(exit_code.get(), 0);
  // A new check after the exit has to see the change, so the earlier result must not be reused.
  EXPECT_FALSE(check_installation_health(2.0, probes).tray_running);
}

}  // namespace
}  // namespace quorvan
