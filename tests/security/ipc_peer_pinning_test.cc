// The connecting process is pinned at accept and only it may speak on its connection: a request
// written by any other process holding the descriptor is refused, with the kernel's peer pidfd
// and with the pinning older kernels need.

#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/ipc/service_dispatch.h"
#include "core/protocol/service_frame.h"
#include "core/protocol/service_protocol.h"
#include "support/ipc_test_support.h"
#include "../../tools/ipc-test-peer/ping_handlers.h"

namespace quorvan {
namespace {

using namespace quorvan::testing;

constexpr const char* ORIGIN = "https://machine-center.quorvan.example";

std::string ping_frame() {
  return frame_message(
      encode_request(ServiceRequest{PROTOCOL_VERSION, Uuid::random(), ServiceAction::PING, Json::object()}, ORIGIN));
}

TEST(PeerPinning, OnlyTheConnectingProcessMaySpeakOnItsConnection) {
  for (bool kernel_pidfd : {true, false}) {
    SCOPED_TRACE(kernel_pidfd ? "peer pidfd from the kernel" : "pidfd_open and start-time check");
    RuntimeDir runtime;
    auto log = LogCapture::attach();
    auto api = std::make_shared<AnyAccountEndpointApi>();
    api->use_kernel_peer_pidfd(kernel_pidfd);
    RunningServer server(api, std::make_shared<ServiceDispatcher>(ping_and_health_handlers(), ORIGIN),
                         ServiceEndpointLocation{runtime.path(), own_executable()});
    ASSERT_TRUE(server.wait_listening());

    // The process that connected sends: served.
    RawClient own(runtime.socket());
    ASSERT_TRUE(own.send(ping_frame()));
    std::optional<std::string> answer = own.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(unframe_message(*answer).find("\"pong\":true"), std::string::npos);

    // A child that inherited the descriptor sends instead: closed without an answer.
    RawClient handed_on(runtime.socket());
    const std::string frame = ping_frame();
    pid_t child = ::fork();
    if (child == 0) {
      ssize_t sent = ::send(handed_on.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      ::_exit(sent == static_cast<ssize_t>(frame.size()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(handed_on.receive(), std::nullopt);
    EXPECT_FALSE(handed_on.timed_out);
    EXPECT_TRUE(log->wait_for("stage=request pid=" + std::to_string(::getpid())));
    EXPECT_TRUE(log->wait_for("reason=sender_not_connecting_process"));
    log->detach();
  }
}

std::uint64_t boot_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

TEST(PeerPinning, AProcessStartedAfterTheConnectReadsAsLater) {
  // What the pinning of older kernels relies on: a process that took over the peer's pid after the
  // connect started after it; one that was there before did not.
  const std::uint64_t before = boot_ns();
  std::optional<std::uint64_t> self = process_start_ns(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_LE(*self, before);
  // A tick apart, so the later start is visible at the clock's resolution.
  ::usleep(30000);
  const std::uint64_t connect_time = boot_ns();
  ::usleep(30000);
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::optional<std::uint64_t> later = process_start_ns(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(later.has_value());
  EXPECT_GT(*later, connect_time);
  EXPECT_EQ(process_start_ns(child), std::nullopt) << "an ended process has no start time";
}

}  // namespace
}  // namespace quorvan
