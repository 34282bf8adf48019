/*
 * Checks the protocol that keeps one application window per port: an owner listens on a loopback
 * TCP port, and later starts send it the word focus or shutdown. The tests move from parsing those
 * words, through owner and client inside one process, to a forked first window and a client run as
 * another user. Requests that arrive before the owner can handle them are held, so the order of
 * starting, setting callbacks, activating and releasing matters throughout. The last tests cover
 * waiting for a process to end and the debug log.
 */
#include "desktop/app_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/instance_debug_log.h"
#include "instance_test_support.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

// Sends `request` to the instance port as a plain client and returns everything answered.
std::string exchange(std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each recv to two seconds, so a server that neither answers nor closes cannot hang the
  // test.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APP_INSTANCE_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A failed connect or a short send leaves the answer empty, which looks the same to the caller
  // as a server that closed without replying.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[128];
    // Reading goes on until the server closes (0) or the timeout or another error ends it (-1);
    // what arrived before that is kept.
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

TEST(AppInstanceRequestTest, WordsAreStrippedAndCaseBlind) {
  struct Case {
    const char* name;
    std::string bytes;
    AppInstanceRequest expected;
  } cases[] = {
      {"focus line", "focus\n", AppInstanceRequest::focus},
      {"upper case with blanks", "FOCUS   \r\n", AppInstanceRequest::focus},
      {"shutdown", " Shutdown\n", AppInstanceRequest::shutdown},
      {"unknown word", "open\n", AppInstanceRequest::none},
      {"two words", "focus now\n", AppInstanceRequest::none},
      {"empty", "", AppInstanceRequest::none},
      {"embedded zero", std::string("focus\0", 6), AppInstanceRequest::none},
  };
  // The embedded zero case passes its length of 6 explicitly, since a plain literal would stop at
  // the zero byte and turn into the valid word focus.
  for (const Case& c : cases) EXPECT_EQ(parse_app_instance_request(c.bytes), c.expected) << c.name;
}

// Atomic because callbacks can run on the coordinator's serving thread while the test thread reads
// the counts.
struct Counters {
  std::atomic<int> focus{0};
  std::atomic<int> shutdown{0};
};

TEST(AppInstanceServerTest, RequestsBeforeActivationWaitAndRunOnce) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  AppInstanceCoordinator coordinator;
  ASSERT_TRUE(coordinator.start_server());
  EXPECT_TRUE(coordinator.start_server()) << "an owner starting again still owns the port";
  Counters seen;
  coordinator.set_focus_callback([&] { ++seen.focus; });
  coordinator.set_shutdown_callback([&] { ++seen.shutdown; });

  // True here means that the owner took the request, not that a callback ran: the focus count is
  // still 0 below.
  EXPECT_TRUE(coordinator.notify_existing(1.0));
  // A shutdown is answered with the owner's process id and a newline, even while the request
  // itself is only being held. Here the owner is the test process.
  EXPECT_EQ(exchange("shutdown\n"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(exchange("SHUTDOWN  \n"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(exchange("open\n"), "");
  EXPECT_EQ(seen.focus, 0) << "callbacks do not run before activation";
  EXPECT_EQ(seen.shutdown, 0);

  // Held requests are delivered before this call returns, so the counts can be compared directly.
  // The later focus arrives through the serving thread and has to be polled for.
  coordinator.activate_callbacks();
  EXPECT_EQ(seen.focus, 1);
  EXPECT_EQ(seen.shutdown, 1) << "two held shutdowns deliver one";

  EXPECT_TRUE(coordinator.notify_existing(1.0));
  EXPECT_TRUE(eventually([&] { return seen.focus == 2; })) << "after activation focus runs at once";
  EXPECT_TRUE(coordinator.release_server(1.0));
  EXPECT_FALSE(coordinator.notify_existing(0.2)) << "nobody listens after release";
}

TEST(AppInstanceServerTest, CallbackSetAfterActivationTakesTheHeldRequest) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  AppInstanceCoordinator coordinator;
  ASSERT_TRUE(coordinator.start_server());
  coordinator.activate_callbacks();
  EXPECT_TRUE(coordinator.notify_existing(1.0));
  std::atomic<int> focus{0};
  // Callbacks are already active but no focus callback existed when the request came, so setting
  // one delivers the request from inside this call. The replacement below then finds nothing held.
  coordinator.set_focus_callback([&] { ++focus; });
  EXPECT_EQ(focus, 1);
  coordinator.set_focus_callback([&] { ++focus; });
  EXPECT_EQ(focus, 1) << "a held request is delivered once";
}

TEST(AppInstanceServerTest, ReleaseClearsHeldRequestsAndThePortCanBeTakenAgain) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  AppInstanceCoordinator first;
  ASSERT_TRUE(first.start_server());
  AppInstanceCoordinator second;
  EXPECT_FALSE(second.start_server()) << "the port is taken";
  std::atomic<int> focus{0};
  first.set_focus_callback([&] { ++focus; });
  EXPECT_TRUE(first.notify_existing(1.0));
  EXPECT_TRUE(first.release_server(1.0));
  // Setting a callback and activating would deliver a held request, as the tests above show, so a
  // count of 0 proves that the release dropped it.
  first.set_focus_callback([&] { ++focus; });
  first.activate_callbacks();
  EXPECT_EQ(focus, 0) << "released requests are forgotten";
  // The same object that failed to get the port earlier can try again once the first has released
  // it.
  EXPECT_TRUE(second.start_server());
  EXPECT_TRUE(second.release_server(1.0));
}

TEST(AppInstanceServerTest, ShutdownOfOwnWindowWaitsForItsRelease) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  AppInstanceCoordinator coordinator;
  ASSERT_TRUE(coordinator.start_server());
  // The window's close routine releases the server from the serving thread.
  coordinator.set_shutdown_callback([&] { coordinator.release_server(1.0); });
  coordinator.activate_callbacks();
  // The owner is this very process, which cannot exit during the call, so success has to come from
  // the port's release rather than from a process ending.
  EXPECT_TRUE(coordinator.request_existing_shutdown(2.0));
  EXPECT_FALSE(coordinator.listening());

  AppInstanceCoordinator stubborn;
  ASSERT_TRUE(stubborn.start_server());
  // This callback ignores the request and leaves the server listening, so the 0.2 second budget
  // runs out.
  stubborn.set_shutdown_callback([] {});
  stubborn.activate_callbacks();
  EXPECT_FALSE(stubborn.request_existing_shutdown(0.2)) << "a window that stays is reported";
}

TEST(AppInstanceServerTest, CallbackOutlivingTheReleaseBudgetIsWaitedFor) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  // Declared outside the inner scope because the callback still writes it while the coordinator is
  // being destroyed.
  std::atomic<bool> finished{false};
  {
    AppInstanceCoordinator coordinator;
    ASSERT_TRUE(coordinator.start_server());
    coordinator.set_focus_callback([&] {
      // 1300 ms far exceeds both the 0.1 s given to the notification and the 0.05 s given to the
      // release, so the callback is still running when each returns.
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      finished = true;
    });
    coordinator.activate_callbacks();
    EXPECT_TRUE(coordinator.notify_existing(0.1));
    EXPECT_FALSE(coordinator.release_server(0.05)) << "the serving thread is still in the callback";
  }
  EXPECT_TRUE(finished) << "destroying the coordinator waited for its serving thread";
}

TEST(AppInstanceClientTest, ShutdownAnswers) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  AppInstanceCoordinator client;
  // With nobody listening, a shutdown request counts as done, while focusing or waiting for a
  // window fails.
  EXPECT_TRUE(client.request_existing_shutdown(0.5)) << "no window: nothing to close";
  EXPECT_FALSE(client.notify_existing(0.2));
  EXPECT_FALSE(client.wait_for_existing(0.2));

  // A listener that answers something other than a process id.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APP_INSTANCE_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the thread does, so the client's connection is queued even if accept
  // has not been reached yet.
  ASSERT_EQ(::listen(listener, 5), 0);
  std::thread answering([listener] {
    int connection = ::accept(listener, nullptr, nullptr);
    char buffer[64];
    // The request is read before closing because closing a socket with unread data can reset the
    // connection and lose the answer.
    [[maybe_unused]] ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    ::send(connection, "busy\n", 5, MSG_NOSIGNAL);
    ::close(connection);
  });
  EXPECT_FALSE(client.request_existing_shutdown(1.0));
  answering.join();
  ::close(listener);
}

TEST(AppInstanceProcessTest, SecondStartFocusesTheFirstAndShutdownEndsIt) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  // The child reports through this pipe one byte at a time: R once it is ready, then F for a focus
  // request.
  int events[2];
  ASSERT_EQ(::pipe(events), 0);
  pid_t first = ::fork();
  ASSERT_GE(first, 0);
  // The child leaves only through _exit, so it does not run the parent's remaining tests or its
  // exit handlers. Status 3 means it could not take the port.
  if (first == 0) {
    // The first window: owns the port, reports focus, ends on shutdown.
    ::close(events[0]);
    AppInstanceCoordinator& owner = app_instance();
    if (!start_app_instance_server()) ::_exit(3);
    std::atomic<bool> closing{false};
    set_focus_callback([&] { [[maybe_unused]] ssize_t n = ::write(events[1], "F", 1); });
    // Only sets a flag; the child's main loop notices it within about 50 ms and does the release
    // itself.
    set_shutdown_callback([&] { closing = true; });
    activate_instance_callbacks();
    // Sent after activation, so once the parent reads R the port is owned and the callbacks are
    // live.
    [[maybe_unused]] ssize_t n = ::write(events[1], "R", 1);
    while (!closing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    owner.release_server(1.0);
    ::_exit(0);
  }
  ::close(events[1]);
  // The parent has closed its copy of the write end, so if the child dies early this read returns
  // 0 instead of blocking.
  char ready = 0;
  ASSERT_EQ(::read(events[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'R');
  int status = -1;
  // An exited child keeps its pid as a zombie until it is waited for. Reaping it in parallel lets
  // its pid vanish while the shutdown request below is still waiting.
  std::thread reaper([&] { ::waitpid(first, &status, 0); });

  EXPECT_FALSE(start_app_instance_server()) << "the second start is not the owner";
  EXPECT_TRUE(wait_for_existing_app(2.0));
  char focus = 0;
  EXPECT_EQ(::read(events[0], &focus, 1), 1);
  EXPECT_EQ(focus, 'F');

  EXPECT_TRUE(request_existing_app_shutdown(5.0));
  // The join must come before status is read, as the reaper thread writes it.
  reaper.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(start_app_instance_server()) << "the port is free once the first has ended";
  EXPECT_TRUE(release_app_instance_server(1.0));
  ::close(events[0]);
}

TEST(AppInstanceServerTest, RequestsFromAnotherUserAreDropped) {
  QUORVAN_REQUIRE_ROOT();
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  AppInstanceCoordinator coordinator;
  ASSERT_TRUE(coordinator.start_server());
  std::atomic<int> focus{0}, shutdown{0};
  coordinator.set_focus_callback([&] { ++focus; });
  coordinator.set_shutdown_callback([&] { ++shutdown; });
  coordinator.activate_callbacks();
  // The other user's focus result is ignored; the outcome reflects only whether its shutdown
  // request got an empty answer.
  int outcome = run_as_other_user([] {
    AppInstanceCoordinator stranger;
    stranger.notify_existing(1.0);
    return exchange("shutdown\n").empty();
  });
  EXPECT_EQ(outcome, 0) << "the stranger got no process id";
  // A request from the owner's own user still gets through afterwards, so dropping the stranger
  // did not stop the server.
  EXPECT_TRUE(coordinator.notify_existing(1.0));
  EXPECT_TRUE(eventually([&] { return focus == 1; }));
  EXPECT_EQ(shutdown, 0);
}

TEST(WaitForProcessExitTest, Outcomes) {
  // Zero and negative numbers name process groups to kill(), not single processes, so they are
  // never reported as ended.
  EXPECT_FALSE(wait_for_process_exit(0, 0.1));
  EXPECT_FALSE(wait_for_process_exit(-5, 0.1));
  EXPECT_FALSE(wait_for_process_exit(::getpid(), 0.12)) << "a running process";
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Reaped first, so that the pid is really gone and not merely a zombie when the wait looks for
  // it.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(wait_for_process_exit(child, 1.0));
}

TEST(InstanceDebugLogTest, LinesAndTheSizeLimit) {
  TempDir dir;
  std::filesystem::path log = dir.path() / "lifecycle.log";
  ::unsetenv(INSTANCE_DEBUG_LOG_VARIABLE);
  debug_instance_event("gui-app-created");
  EXPECT_FALSE(std::filesystem::exists(log)) << "disabled without the variable";

  ::setenv(INSTANCE_DEBUG_LOG_VARIABLE, log.c_str(), 1);
  debug_instance_event("server-request=" + byte_string_literal("focus"));
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      line, "[0-9]+\\.[0-9][0-9][0-9][0-9][0-9][0-9] pid=" + std::to_string(::getpid()) +
                " tid=[0-9]+ server-request=b'focus'"))
      << line;

  // Grows the file to one byte below the limit. The size is checked before a line is added, so the
  // next line is written whole and carries the file past the limit; the one after it is dropped.
  std::filesystem::resize_file(log, INSTANCE_DEBUG_LOG_LIMIT - 1);
  debug_instance_event("callbacks-activated");
  auto grown = std::filesystem::file_size(log);
  EXPECT_GT(grown, INSTANCE_DEBUG_LOG_LIMIT - 1) << "below the limit a line is still added";
  debug_instance_event("server-release");
  EXPECT_EQ(std::filesystem::file_size(log), grown) << "at the limit nothing more is written";

  ::setenv(INSTANCE_DEBUG_LOG_VARIABLE, (dir.path() / "missing" / "x.log").c_str(), 1);
  debug_instance_event("gui-poll-close");  // a write error is ignored
  ::unsetenv(INSTANCE_DEBUG_LOG_VARIABLE);
}

TEST(InstanceDebugLogTest, ByteStringLiteral) {
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"focus", "b'focus'"},
      {"", "b''"},
      {"it's", "b'it\\'s'"},
      {"a\\b", "b'a\\\\b'"},
      {"x\ny", "b'x\\ny'"},
      {std::string("\x01\xff", 2), "b'\\x01\\xff'"},
  };
  // Quotes and backslashes gain a backslash, a newline becomes \n, and other unprintable bytes
  // become two hex digits, as 0xff turns into \xff.
  for (const Case& c : cases) EXPECT_EQ(byte_string_literal(c.bytes), c.expected) << c.expected;
}

}  // namespace
}  // namespace quorvan
