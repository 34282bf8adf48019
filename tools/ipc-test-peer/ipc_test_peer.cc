// Both ends of the service endpoint for the endpoint's tests and benchmark.
//
//   ipc-test-peer service-run [extra...]   serve in QUORVAN_IPC_TEST_RUNTIME_DIR until SIGTERM
//   ipc-test-peer send PAYLOAD [verify]    send one frame; print the answer's payload
//
// The executable both ends must run is QUORVAN_IPC_TEST_EXECUTABLE (default: this program's own
// path). Exit codes of "send": 0 answered, 3 closed without an answer, 4 server refused, 5 other.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/deadline.h"
#include "core/peer_verification.h"
#include "core/service_frame.h"
#include "core/service_ipc_server.h"
#include "core/service_pipe_errors.h"
#include "platform/service_endpoint.h"

namespace {

volatile std::sig_atomic_t stop_signal = 0;
void on_stop(int) { stop_signal = 1; }

quorvan::ServiceEndpointLocation test_location() {
  const char* runtime = std::getenv("QUORVAN_IPC_TEST_RUNTIME_DIR");
  const char* executable = std::getenv("QUORVAN_IPC_TEST_EXECUTABLE");
  return {runtime ? runtime : "", executable ? std::filesystem::path(executable)
                                             : std::filesystem::read_symlink("/proc/self/exe")};
}

// Answers every request with its own payload.
class EchoProcessor : public quorvan::RequestProcessor {
 public:
  void serve(const std::string& frame, quorvan::EndpointConnection& connection, const quorvan::Deadline& budget,
             double) override {
    try {
      std::string payload = quorvan::unframe_message(frame);
      connection.write_message(quorvan::frame_message(payload), budget.remaining_milliseconds());
    } catch (const std::exception&) {
    }
  }
  double connection_budget_seconds() const override { return 30.0; }
};

int serve() {
  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);
  std::shared_ptr<quorvan::ServiceEndpointApi> api = quorvan::make_service_endpoint_api();
  quorvan::ServiceIpcServer server(api, std::make_shared<EchoProcessor>(), test_location(),
                                   [] { return stop_signal != 0; });
  server.serve_forever();
  return 0;
}

int send(const std::string& payload, bool verify) {
  auto api = quorvan::make_service_endpoint_api();
  const auto location = test_location();
  try {
    auto connection = api->connect(location.socket_path());
    if (verify) quorvan::verify_service_identity(*api, *connection, location.installed_executable);
    connection->write_message(quorvan::frame_message(payload), 5000);
    std::cout << quorvan::unframe_message(connection->read_message(quorvan::MAX_FRAME_BYTES, 10000)) << std::flush;
    return 0;
  } catch (const quorvan::ServicePipeError& error) {
    std::cerr << error.code() << "\n";
    return error.code() == "service_authentication_failed" ? 4 : 5;
  } catch (const quorvan::EndpointError& error) {
    std::cerr << quorvan::endpoint_failure_name(error.failure()) << "\n";
    return error.failure() == quorvan::EndpointFailure::closed ? 3 : 5;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "service-run") return serve();
  if (mode == "send" && argc > 2) return send(argv[2], argc > 3 && std::string(argv[3]) == "verify");
  std::cerr << "usage: ipc-test-peer service-run | send PAYLOAD [verify]\n";
  return 2;
}
