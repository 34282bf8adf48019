// The service keeps answering while a device is hostile: the service's handlers, dispatcher and
// endpoint run in this process (private network and runtime directory) while a counter refresh
// reads the health of a Pantum CM230 whose simulator, started as its own process with a hostile
// switch, never answers. Other clients' pings are answered within a second meanwhile, and the
// refresh ends within the health reader's socket timeout with its warning and the status without
// health.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../service/service_test_support.h"
#include "core/ipc/service_dispatch.h"
#include "core/pantum/pantum_health.h"
#include "core/protocol/service_frame.h"
#include "core/protocol/service_protocol.h"
#include "core/protocol/service_results.h"
#include "service/service_handlers.h"
#include "support/ipc_test_support.h"
#include "support/tool_process.h"

namespace quorvan {
namespace {

using namespace quorvan::testing;
using testing_support::FakeCounterRuntime;
using testing_support::ServiceLogCapture;
using testing_support::ServiceStateTest;
using testing_support::TEST_ORIGIN;

constexpr const char* DEVICE = "192.168.77.10";
const std::string SIMULATOR = std::string(QUORVAN_BINARY_DIR) + "/tools/pantum-simulator";

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sends one request on a connection of its own; the decoded response, or nullopt.
std::optional<ServiceResponse> ask(const RuntimeDir& runtime, ServiceAction action, const Json& payload,
                                   int timeout_ms) {
  RawClient client(runtime.socket());
  if (!client.connected()) return std::nullopt;
  ServiceRequest request{PROTOCOL_VERSION, Uuid::random(), action, payload};
  if (!client.send(frame_message(encode_request(request, TEST_ORIGIN)))) return std::nullopt;
  std::optional<std::string> answer = client.receive(timeout_ms);
  if (!answer || client.timed_out) return std::nullopt;
  return decode_response(unframe_message(*answer));
}

// A simulator process: started with its arguments, ready once it says it listens, stopped with
// SIGTERM.
class SimulatorProcess {
 public:
  explicit SimulatorProcess(std::vector<std::string> args) {
    args.insert(args.begin(), SIMULATOR);
    pid_ = spawn_with_output(args, output_.string());
  }
  ~SimulatorProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_);
    }
  }
  bool wait_ready(double seconds = 10.0) const {
    for (double until = now_seconds() + seconds; now_seconds() < until;) {
      std::ifstream in(output_);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("listening on") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::filesystem::path output_ = dir_.path() / "out.txt";
  pid_t pid_ = -1;
};

class HostileServiceTest : public ServiceStateTest {};

TEST_F(HostileServiceTest, PingIsAnsweredWhileACounterRefreshWaitsOnASilentDevice) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK(std::string(DEVICE) + "/24");
  SimulatorProcess device({"--listen", DEVICE, "--port", "80", "--hostile", "hang"});
  ASSERT_TRUE(device.wait_ready());

  auto runtime = std::make_shared<FakeCounterRuntime>();
  runtime->status = testing_support::counter_status(DEVICE, "Pantum CM230ADN", true);
  ServiceHandlerOptions options;
  options.runtime = runtime;
  options.config_path = service_state_root() / SERVICE_CONFIG_FILENAME;
  RuntimeDir endpoint;
  RunningServer server(std::make_shared<AnyAccountEndpointApi>(),
                       std::make_shared<ServiceDispatcher>(build_service_handlers(options), TEST_ORIGIN),
                       ServiceEndpointLocation{endpoint.path(), own_executable()});
  ASSERT_TRUE(server.wait_listening());
  ServiceLogCapture log;

  const double started = now_seconds();
  auto refresh = std::async(std::launch::async, [&] {
    auto response = ask(endpoint, ServiceAction::COUNTER_STATUS, Json{{"refresh", true}}, 30000);
    return std::make_pair(response, now_seconds() - started);
  });
  // Pings from other clients while the refresh waits on the device.
  int pings = 0;
  while (refresh.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    double asked = now_seconds();
    auto pong = ask(endpoint, ServiceAction::PING, Json::object(), 1000);
    double took = now_seconds() - asked;
    ASSERT_TRUE(pong.has_value()) << "no answer to a ping within a second";
    EXPECT_TRUE(pong->ok);
    EXPECT_EQ(pong->result, (Json{{"pong", true}}));
    EXPECT_LT(took, 1.0);
    ++pings;
  }
  EXPECT_GE(pings, 5) << "the refresh ended before the device could hold it";

  auto [response, seconds] = refresh.get();
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->ok);
  EXPECT_EQ(response->result->value("printer_ip", ""), DEVICE);
  EXPECT_FALSE(response->result->contains("toner_percent")) << response->result->dump();
  // The health page's socket timeout ends the read, not the service's operation budget.
  EXPECT_LE(seconds, PANTUM_PAGE_SOCKET_TIMEOUT + 0.25);
  EXPECT_EQ(log.count("WARNING Pantum health read failed: HttpSocketTimeoutError"), 1u) << log.dump();
}

}  // namespace
}  // namespace quorvan
