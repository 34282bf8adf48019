/*
 * Exercises the tray's shutdown channel on a fixed loopback port from both ends. A real control
 * server is probed with raw requests. The client side, request_tray_shutdown, is run against an
 * empty port, scripted answers, a server in this process and a separate child process. The tests
 * all use TRAY_CONTROL_PORT, so a listener has to be gone before the next one can start.
 */
#include "desktop/tray_control.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/deadline.h"
#include "desktop/loopback_socket.h"
#include "support/private_network.h"
#include "support/tool_process.h"
#include "tray_test_support.h"

namespace quorvan {
namespace {

// Sends `request` to the control port and returns everything answered before the close.
std::string exchange(std::string_view request) {
  Deadline deadline = Deadline::after(3.0);
  int fd = connect_loopback(TRAY_CONTROL_PORT, deadline);
  // This marker keeps a refused connection apart from one that was accepted and closed without an
  // answer, which gives an empty string.
  if (fd < 0) return "<no connection>";
  std::string answer;
  if (send_within(fd, request, deadline)) {
    char buffer[128];
    ssize_t got;
    while ((got = receive_once(fd, buffer, sizeof buffer, deadline)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

// Answers every connection on the control port with `answer` after reading one request.
class ScriptedControlPort {
 public:
  // The listener is opened before the thread starts, so a client can connect as soon as the
  // constructor returns.
  explicit ScriptedControlPort(std::string answer) : answer_(std::move(answer)) {
    listener_ = listen_loopback(TRAY_CONTROL_PORT, 1);
    thread_ = std::thread([this] {
      while (true) {
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Accepting fails once the destructor shuts the listener down, which is how the thread
        // ends. It also fails at once if listening never succeeded, so the join still returns.
        if (connection < 0) return;
        char buffer[64];
        receive_once(connection, buffer, sizeof buffer, Deadline::after(1.0));
        send_within(connection, answer_, Deadline::after(1.0));
        ::close(connection);
      }
    });
  }
  // Shutting down the socket wakes the blocked accept. Closing comes after the join, so the
  // descriptor number cannot be reused while the thread may still pass it to accept.
  ~ScriptedControlPort() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  bool listening() const { return listener_ >= 0; }

 private:
  std::string answer_;
  int listener_ = -1;
  std::thread thread_;
};

class TrayControlTest : public ::testing::Test {
 protected:
  void SetUp() override { QUORVAN_REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(TrayControlTest, OnlyTheShutdownWordIsAnsweredWithTheProcessId) {
  // The word matches in any letter case and with blanks around it, but must stand alone. In the
  // last row 64 blanks fill the whole first read, so the word behind them is not seen.
  struct Case {
    const char* name;
    std::string request;
    bool shuts_down;
  } cases[] = {
      {"upper case", "SHUTDOWN", true},
      {"line and blanks", "  shutdown \r\n", true},
      {"mixed case", "ShutDown\n", true},
      {"other word", "focus\n", false},
      {"two words", "shutdown now\n", false},
      {"empty", "", false},
      {"word past the 64-byte read", std::string(64, ' ') + "shutdown\n", false},
  };
  for (const Case& c : cases) {
    TrayControlServer server;
    std::atomic<int> calls{0};
    ASSERT_TRUE(server.start([&] { ++calls; })) << c.name;
    std::string answer = exchange(c.request);
    if (c.shuts_down) {
      EXPECT_EQ(answer, std::to_string(::getpid()) + "\n") << c.name;
      // The answer can reach the client before the callback has run, so the count is polled rather
      // than read once.
      EXPECT_TRUE(eventually([&] { return calls == 1; })) << c.name;
    } else {
      EXPECT_EQ(answer, "") << c.name;
      EXPECT_EQ(calls, 0) << c.name;
    }
    EXPECT_TRUE(server.release()) << c.name;
  }
}

TEST_F(TrayControlTest, OnePortOneServer) {
  TrayControlServer first;
  ASSERT_TRUE(first.start([] {}));
  EXPECT_TRUE(first.start([] {})) << "starting twice in one process is a no-op";
  TrayControlServer second;
  EXPECT_FALSE(second.start([] {})) << "the port is taken";
  EXPECT_TRUE(first.release());
  EXPECT_FALSE(first.listening());
  EXPECT_EQ(exchange("shutdown\n"), "<no connection>");
  EXPECT_TRUE(second.start([] {})) << "a released port is free again";
  EXPECT_TRUE(second.release());
}

// With nobody listening, the result depends on the check alone: no tray left is success, a tray
// left is failure. A check that throws counts as failure and its exception does not reach the
// caller.
TEST_F(TrayControlTest, NoListenerAnswersWhetherATrayIsLeft) {
  TrayControlServer own;
  EXPECT_TRUE(request_tray_shutdown(1.0, own, [] { return false; }));
  EXPECT_FALSE(request_tray_shutdown(1.0, own, [] { return true; }));
  EXPECT_FALSE(request_tray_shutdown(1.0, own, []() -> bool { throw std::runtime_error("lock unusable"); }));
}

TEST_F(TrayControlTest, AnAnswerThatIsNoProcessIdIsAFailure) {
  // A negative number would address a process group in kill, and 12345678901 exceeds a 32-bit
  // process id. The check reports no tray left, so only the bad answer can cause the failure.
  for (std::string answer : {"yes\n", "-5\n", "12345678901\n"}) {
    ScriptedControlPort port(answer);
    ASSERT_TRUE(port.listening());
    TrayControlServer own;
    EXPECT_FALSE(request_tray_shutdown(1.0, own, [] { return false; })) << answer;
  }
}

TEST_F(TrayControlTest, ThisProcessWaitsForItsOwnServerToBeReleased) {
  TrayControlServer own;
  std::atomic<bool> asked{false};
  ASSERT_TRUE(own.start([&] { asked = true; }));
  // The request below blocks this thread, so the release has to come from another. The pause lets
  // the request get past the answer and into its wait.
  std::thread releasing([&] {
    eventually([&] { return asked.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    own.release();
  });
  // The answer carries this process's own id, whose end could never be awaited here. Success
  // therefore comes from the release of `own`, although the check keeps saying that a tray is
  // left.
  EXPECT_TRUE(request_tray_shutdown(5.0, own, [] { return true; }));
  EXPECT_FALSE(own.listening());
  releasing.join();

  TrayControlServer stubborn;
  ASSERT_TRUE(stubborn.start([] {}));
  EXPECT_FALSE(request_tray_shutdown(0.3, stubborn, [] { return true; })) << "a server that stays is reported";
  stubborn.release();
}

TEST_F(TrayControlTest, AnotherProcessIsWaitedForUntilItEnds) {
  pid_t child = spawn_with_output({"/bin/sleep", "30"}, "/dev/null");
  ASSERT_GT(child, 0);
  {
    ScriptedControlPort port(std::to_string(child) + "\n");
    TrayControlServer own;
    EXPECT_FALSE(request_tray_shutdown(0.3, own, [] { return true; })) << "the process is still running";
    std::thread ending([child] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(child, SIGTERM);
      // Reaping matters: a killed child that nobody has waited for remains a zombie, and its
      // process id still exists.
      wait_exit(child);
    });
    EXPECT_TRUE(request_tray_shutdown(5.0, own, [] { return true; }));
    ending.join();
  }
}

}  // namespace
}  // namespace quorvan
