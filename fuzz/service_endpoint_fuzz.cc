// max_len: 65600
// Arbitrary bytes as the first message of an authenticated connection: whatever arrives, the
// server answers with one well-formed response or closes without a word, and never crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/ipc/service_dispatch.h"
#include "core/protocol/service_frame.h"
#include "core/protocol/service_results.h"

namespace {

constexpr const char* ORIGIN = "https://machine-center.quorvan.example";

class CapturingConnection : public quorvan::EndpointConnection {
 public:
  std::string read_message(std::size_t, std::uint32_t) override { return {}; }
  void write_message(std::string_view message, std::uint32_t) override { written.emplace_back(message); }
  void cancel() override {}
  quorvan::PeerCredentials peer() const override { return {1, 1000}; }
  std::vector<std::string> written;
};

// Ping, health, profile reading and the version list return fixed answers; the other handlers
// throw, so inputs can reach both the success path and the handler-failure path of the dispatcher.
quorvan::ServiceHandlers handlers() {
  using quorvan::Deadline;
  using quorvan::Json;
  auto fail = [](const Json&, const Deadline&) -> Json { throw quorvan::RuntimeError("handler failed"); };
  return quorvan::ServiceHandlers(quorvan::ServiceHandlerSet{
      .ping = [](const Json&, const Deadline&) { return Json{{"pong", true}}; },
      .health = [](const Json&, const Deadline&) { return Json{{"service_state", "running"}, {"protocol_version", 1}}; },
      .read_configuration = fail,
      .update_configuration = fail,
      .read_machine_profile = [](const Json&, const Deadline&) { return Json::object(); },
      .sync_machine_profile = fail,
      .backup_address_book = fail,
      .list_address_book_versions = [](const Json&, const Deadline&) {
        return Json{{"items", Json::array()}, {"next_cursor", nullptr}};
      },
      .restore_address_book_version = fail,
      .run_printer_configuration = fail,
      .counter_status = fail,
      .report_counters_now = fail,
      .prepare_update = fail,
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and reused for later inputs, so any state the dispatcher keeps carries
  // over from one input to the next. The connection is new each time, which keeps the count of
  // written messages to a single input.
  static quorvan::ServiceDispatcher dispatcher(handlers(), ORIGIN);
  CapturingConnection connection;
  std::string message(reinterpret_cast<const char*>(data), size);
  // The input is handed over directly as the message already read, so it does not pass through
  // read_message, which would return an empty string.
  dispatcher.serve(message, connection, quorvan::Deadline::after(60), quorvan::monotonic_seconds());
  // No written message is allowed and means the connection was closed silently; a second one is a
  // failure.
  if (connection.written.size() > 1) std::abort();
  for (const auto& frame : connection.written) {
    // Nothing here catches an exception, so a written frame that cannot be unframed or decoded
    // ends the run as a failure too.
    quorvan::ServiceResponse response = quorvan::decode_response(quorvan::unframe_message(frame));
    if (!response.ok && !(*response.error)["message"].is_string()) std::abort();
  }
  return 0;
}
