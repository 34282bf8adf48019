// The setup window start: one window, focus and shutdown requests reaching its UI thread, the
// instance port released before the window goes. In this process with a probe window, and with
// two real processes of the built executable on the offscreen platform.

#include "ui/gui_start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app_instance.h"
#include "core/deadline.h"
#include "desktop/instance_debug_log.h"
#include "instance_test_support.h"
#include "support/offscreen_app.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, so callers can poll a log that has not been
// created yet.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The events of the debug log, in order, without time stamps and ids.
std::vector<std::string> logged_events(const fs::path& log) {
  std::vector<std::string> events;
  std::istringstream lines(read_text(log));
  std::string line;
  while (std::getline(lines, line)) {
    // The event is the word after the last space, so an event name must not contain spaces itself;
    // a line without a space is skipped.
    auto at = line.rfind(' ');
    if (at != std::string::npos) events.push_back(line.substr(at + 1));
  }
  return events;
}

// True when `wanted` appear in this order (not necessarily adjacent) in `events`.
bool in_order(const std::vector<std::string>& events, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const auto& event : events) {
    // One pass is enough: for events a, b, c and wanted a, c, next goes 0, 1, 1, 2 and matches the
    // size. The bound check keeps wanted[next] in range once everything is found.
    if (next < wanted.size() && event == wanted[next]) ++next;
  }
  return next == wanted.size();
}

// Sets QUORVAN_ONEDIR_DEBUG_LOG for one test.
class DebugLog {
 public:
  DebugLog() : path_(dir_.path() / "instance.log") { ::setenv(INSTANCE_DEBUG_LOG_VARIABLE, path_.c_str(), 1); }
  ~DebugLog() { ::unsetenv(INSTANCE_DEBUG_LOG_VARIABLE); }
  const fs::path& path() const { return path_; }

 private:
  // Declared before path_, because members are initialised in declaration order and path_ is built
  // from this directory.
  TempDir dir_;
  fs::path path_;
};

class RunGuiTest : public ::testing::Test {
 protected:
  void SetUp() override { offscreen_application(); }
};

// The factory builds a minimised probe and queues the script; the script then runs inside
// run_gui's event loop, lets a second start bring the window back, and asks for the shutdown that
// makes run_gui return. The checks follow after that.
TEST_F(RunGuiTest, HeldFocusSecondStartAndShutdownReachTheWindow) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  DebugLog log;
  AppInstanceCoordinator instance;
  // QPointer turns null when the widget is destroyed, so the test can ask whether the window is
  // gone without touching freed memory.
  QPointer<QWidget> window;
  // Starts as true, so the check also fails if the destroyed handler never runs.
  bool listening_at_destruction = true;
  bool restored_after_held_focus = false;
  bool restored_after_second_start = false;
  // Atomic because the second start writes it on its own thread while the UI thread polls it; -1
  // tells "not finished" from the success value 0.
  std::atomic<int> second_start_result{-1};
  std::atomic<bool> second_start_built_a_window{false};
  std::future<bool> shutdown_answer;
  Clock::time_point shutdown_sent;

  // Runs on the UI thread. qWaitFor() keeps processing events while it waits, so the window goes
  // on handling requests between these steps.
  auto script = [&] {
    restored_after_held_focus =
        QTest::qWaitFor([&] { return window && window->isVisible() && !window->isMinimized(); }, 3000);
    window->showMinimized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, 1000));
    // The second start needs its own thread, since the first window can react to it only while the
    // UI thread keeps running events.
    std::thread second([&] {
      AppInstanceCoordinator other;
      second_start_result = run_gui(other, [&] {
        second_start_built_a_window = true;
        return std::make_unique<QWidget>();
      });
    });
    restored_after_second_start =
        QTest::qWaitFor([&] { return second_start_result == 0 && window && !window->isMinimized(); }, 3000);
    second.join();
    shutdown_sent = Clock::now();
    // The request waits for the window to go, and the window can go only after this script returns
    // to the event loop. Calling it directly here would hold up the very close it waits for.
    shutdown_answer = std::async(std::launch::async, [&] { return instance.request_existing_shutdown(3.0); });
  };

  int result = run_gui(instance, [&] {
    auto probe = std::make_unique<QWidget>();
    probe->resize(320, 200);
    // Starting minimised makes the focus request visible in the result: only a restore takes the
    // window out of this state.
    probe->setWindowState(Qt::WindowMinimized);
    window = probe.get();
    QObject::connect(probe.get(), &QObject::destroyed, [&] { listening_at_destruction = instance.listening(); });
    // A focus request while the window is being built is held until the loop runs.
    EXPECT_TRUE(instance.notify_existing(1.0));
    // A zero timer fires once the event loop runs, so the script starts after construction is
    // over. With the probe as context it is cancelled if the probe dies first.
    QTimer::singleShot(0, probe.get(), script);
    return probe;
  });
  // Measured from just before the request was sent until run_gui returned, so it covers the close
  // and the teardown of the window.
  double shutdown_seconds = std::chrono::duration<double>(Clock::now() - shutdown_sent).count();

  EXPECT_EQ(result, 0);
  EXPECT_TRUE(restored_after_held_focus) << "the held focus request restores the window once the loop runs";
  EXPECT_EQ(second_start_result, 0);
  EXPECT_FALSE(second_start_built_a_window) << "a second start only brings the first window forward";
  EXPECT_TRUE(restored_after_second_start);
  ASSERT_TRUE(shutdown_answer.valid());
  EXPECT_TRUE(shutdown_answer.get()) << "the shutdown request sees the window gone";
  EXPECT_LT(shutdown_seconds, 1.0) << "a shutdown takes effect within about 50 ms";
  EXPECT_FALSE(window) << "the window was destroyed";
  EXPECT_FALSE(listening_at_destruction) << "the port is released before the window is destroyed";
  EXPECT_FALSE(instance.listening());
  EXPECT_TRUE(in_order(logged_events(log.path()),
                       {"server-listening", "gui-app-created", "gui-mainloop-enter", "callbacks-activated",
                        "shutdown-callback", "gui-poll-close", "server-release"}))
      << read_text(log.path());
}

// Same release order as for a shutdown request, but started by closing the window from the user's
// side.
TEST_F(RunGuiTest, UserCloseReleasesThePortFirst) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  AppInstanceCoordinator instance;
  QPointer<QWidget> window;
  bool listening_at_destruction = true;
  int result = run_gui(instance, [&] {
    auto probe = std::make_unique<QWidget>();
    window = probe.get();
    QObject::connect(probe.get(), &QObject::destroyed, [&] { listening_at_destruction = instance.listening(); });
    QTimer::singleShot(0, probe.get(), [&] {
      EXPECT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, 2000));
      window->close();  // the window manager's close request
    });
    return probe;
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(window);
  EXPECT_FALSE(listening_at_destruction);
  EXPECT_FALSE(instance.notify_existing(0.2)) << "nobody listens after the window closed";
  // The first coordinator is still alive here, so the port was given up during run_gui and not by
  // that object's destructor.
  AppInstanceCoordinator next;
  EXPECT_TRUE(next.start_server()) << "a later start can own the port";
  next.release_server();
}

// Sends one request word to the instance port as a plain client; the answer, if any.
std::string send_request(const char* request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Two seconds at most per read, so a server that accepts and stays silent cannot hang the test.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APP_INSTANCE_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A failed connect or send skips the reading and returns an empty answer. MSG_NOSIGNAL turns a
  // closed peer into an error return, where the default SIGPIPE would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request, std::strlen(request), MSG_NOSIGNAL) > 0) {
    char buffer[64];
    // Signed, because recv() reports errors and the timeout as -1. The loop ends on that or on 0,
    // when the server closes the connection.
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

TEST_F(RunGuiTest, ShutdownHeldDuringConstructionClosesOnceTheLoopRuns) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  DebugLog log;
  AppInstanceCoordinator instance;
  QPointer<QWidget> window;
  int result = run_gui(instance, [&] {
    auto probe = std::make_unique<QWidget>();
    window = probe.get();
    // This call blocks the UI thread until the answer is in, so the reply with the process id has
    // to come from another thread. The close itself waits until the loop runs.
    EXPECT_EQ(send_request("shutdown\n"), std::to_string(::getpid()) + "\n");
    return probe;
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(window);
  EXPECT_FALSE(instance.listening());
  // The queued request is expected ahead of gui-app-created, as it arrives while the factory is
  // still building the window.
  EXPECT_TRUE(in_order(logged_events(log.path()),
                       {"shutdown-queued", "gui-app-created", "gui-mainloop-enter", "callbacks-activated",
                        "shutdown-callback", "gui-poll-close", "server-release"}))
      << read_text(log.path());
}

TEST_F(RunGuiTest, StartsThatBuildNoWindow) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  // Shared by both starts below; it is checked once at the end, so a window built by either of
  // them fails the test.
  bool built = false;
  auto factory = [&] {
    built = true;
    return std::make_unique<QWidget>();
  };

  // Another process holds the port without answering: the start is not the owner and ends.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APP_INSTANCE_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never listening: the port is taken, yet connecting to it is refused.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  AppInstanceCoordinator loser;
  EXPECT_EQ(run_gui(loser, factory), 0);
  EXPECT_FALSE(loser.listening());
  ::close(blocker);

  // No display to show a window on: a clear failure, and the port stays free.
  QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  // Each variable is saved before it is removed. They are put back before the expectations below,
  // so a failed check cannot leave later tests in this process without a platform.
  QByteArray display = qgetenv("DISPLAY");
  QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
  qunsetenv("QT_QPA_PLATFORM");
  qunsetenv("DISPLAY");
  qunsetenv("WAYLAND_DISPLAY");
  AppInstanceCoordinator headless;
  int headless_result = run_gui(headless, factory);
  qputenv("QT_QPA_PLATFORM", platform);
  if (!display.isEmpty()) qputenv("DISPLAY", display);
  if (!wayland.isEmpty()) qputenv("WAYLAND_DISPLAY", wayland);
  EXPECT_EQ(headless_result, 1);
  EXPECT_FALSE(headless.listening());
  EXPECT_FALSE(built);
}

// A started copy of the built executable, reaped by its own thread so that waits for its exit
// see it gone.
class ProgramProcess {
 public:
  ProgramProcess(std::vector<std::string> arguments, const std::map<std::string, std::string>& environment) {
    // All strings are complete before any pointer into them is taken, because growing the vector
    // afterwards could move them. Both arrays are also built before fork(), so the child does not
    // allocate memory in a copy of a threaded process.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    // execve() finds the end of each array by its null pointer.
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    // The child goes straight to execve(). If that fails it leaves with 127 through _exit(), which
    // runs none of the test program's exit handlers.
    if (pid_ == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, STDIN_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // Started after fork(), so pid_ is already set when the thread reads it. If fork() failed, the
    // thread skips the wait and ended_ turns true with the exit code still -1.
    reaper_ = std::thread([this] {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
        // A death by signal is reported as 128 plus the signal number, so SIGKILL (9) gives 137
        // and cannot be taken for a normal exit with 0.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Set last, so that whoever sees ended_ as true also reads the final exit code.
      ended_ = true;
    });
  }
  ~ProgramProcess() {
    // Killing comes before joining, since the reaper returns only when the program has ended. The
    // join is needed in every case: destroying a joinable std::thread terminates the process.
    if (!ended_ && pid_ > 0) ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  pid_t pid() const { return pid_; }
  bool wait_ended(double seconds) const { return eventually([this] { return ended_.load(); }, seconds); }
  int exit_code() const { return exit_code_; }
  bool ended() const { return ended_; }

 private:
  pid_t pid_ = -1;
  std::thread reaper_;
  std::atomic<bool> ended_{false};
  std::atomic<int> exit_code_{-1};
};

bool log_has(const fs::path& log, const std::string& text) { return read_text(log).find(text) != std::string::npos; }

// The monotonic time stamp (seconds, the clock of Deadline) of the first `event` in the log; -1 when absent.
double logged_at(const fs::path& log, const std::string& event) {
  std::istringstream lines(read_text(log));
  std::string line;
  while (std::getline(lines, line)) {
    // The line has to end in the event with a space before it, so a longer word with the same
    // ending does not match. The size check comes first and keeps both index calculations from
    // going below zero.
    if (line.size() > event.size() && line.compare(line.size() - event.size(), event.size(), event) == 0 &&
        line[line.size() - event.size() - 1] == ' ') {
      return std::stod(line.substr(0, line.find(' ')));
    }
  }
  return -1.0;
}

TEST(RunGuiProcessTest, SecondStartEndsAndTheFirstWindowClosesOnRequest) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  TempDir home;
  fs::path log = home.path() / "instance.log";
  const std::string executable = QUORVAN_BINARY_DIR "/quorvan-ai-deskwright";
  // This is the program's whole environment, as execve() passes on nothing else. The directories
  // lie under the temporary home, so the run does not touch the real user's files.
  std::map<std::string, std::string> environment = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", home.path().string()},
      {"QT_QPA_PLATFORM", "offscreen"},
      {"XDG_RUNTIME_DIR", home.path().string()},
      {"ProgramW6432", (home.path() / "install").string()},
      {"ProgramData", (home.path() / "data").string()},
      {"LOCALAPPDATA", (home.path() / "local").string()},
      {INSTANCE_DEBUG_LOG_VARIABLE, log.string()},
  };

  {
    ProgramProcess first({executable}, environment);
    // Waiting for this event means the window now acts on requests; earlier ones would only be
    // queued.
    ASSERT_TRUE(eventually([&] { return log_has(log, "callbacks-activated"); }, 15.0))
        << "the first start did not open its window\n" << read_text(log);
    // A window process maps the windows library and the widget toolkit.
    std::string maps = read_text("/proc/" + std::to_string(first.pid()) + "/maps");
    EXPECT_NE(maps.find("/lib/libquorvan-windows.so"), std::string::npos);
    EXPECT_NE(maps.find("libQt6Widgets"), std::string::npos);

    ProgramProcess second({executable}, environment);
    ASSERT_TRUE(second.wait_ended(10.0));
    EXPECT_EQ(second.exit_code(), 0);
    // Polled, because the first process may write its log line slightly after the second one has
    // ended.
    EXPECT_TRUE(eventually([&] { return log_has(log, "server-request=b'focus'"); }, 2.0)) << read_text(log);
    EXPECT_FALSE(first.ended()) << "the second start leaves the first window open";

    AppInstanceCoordinator client;
    // Compared below with a stamp written by another process, which works because the monotonic
    // clock is common to the processes of one machine.
    double sent = monotonic_seconds();
    EXPECT_TRUE(client.request_existing_shutdown(5.0));
    ASSERT_TRUE(first.wait_ended(5.0));
    double closing = logged_at(log, "gui-poll-close");
    EXPECT_GT(closing, sent);
    EXPECT_LT(closing - sent, 1.0) << "the window starts closing within about a second";
    EXPECT_EQ(first.exit_code(), 0);
    EXPECT_TRUE(in_order(logged_events(log), {"gui-mainloop-enter", "shutdown-callback", "gui-poll-close", "server-release"}))
        << read_text(log);
  }

  // SIGTERM takes the same close road.
  fs::remove(log);
  // The old log was removed first; otherwise the wait below would be satisfied at once by the
  // events of the first run.
  ProgramProcess again({executable}, environment);
  ASSERT_TRUE(eventually([&] { return log_has(log, "callbacks-activated"); }, 15.0)) << read_text(log);
  ::kill(again.pid(), SIGTERM);
  ASSERT_TRUE(again.wait_ended(5.0));
  // A program ended by the signal itself would give 128 + 15 = 143, so 0 shows that SIGTERM was
  // turned into an orderly close.
  EXPECT_EQ(again.exit_code(), 0);
  EXPECT_TRUE(in_order(logged_events(log), {"gui-poll-close", "server-release"})) << read_text(log);
}

}  // namespace
}  // namespace quorvan
