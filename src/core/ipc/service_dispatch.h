#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/deadline.h"
#include "core/ipc/operation_slot.h"
#include "core/ipc/service_endpoint_location.h"
#include "core/ipc/service_ipc_server.h"
#include "core/protocol/service_protocol.h"
#include "core/protocol/service_results.h"
#include "platform/service_endpoint.h"
#include "utils/repeated_line_limiter.h"

namespace quorvan {

inline constexpr double SERVER_OPERATION_TIMEOUT_SECONDS = 125.0;
inline constexpr double SERVER_PRINTER_OPERATION_TIMEOUT_SECONDS = 900.0;
inline constexpr double MUTATION_MINIMUM_INTERVAL_SECONDS = 0.25;

// The one-slot groups an action may have to hold while it runs.
enum class SemaphoreGroup { none, state, printer, counter };

const char* semaphore_group_name(SemaphoreGroup group);

// How the server runs one action.
struct ActionPolicy {
  bool requires_canonical_client = true;  // every action needs the authenticated installed client
  bool mutating = false;                  // changes state or a device
  SemaphoreGroup semaphore_group = SemaphoreGroup::none;
  double minimum_interval_seconds = 0.0;  // least time between two starts of the action
  double operation_timeout_seconds = SERVER_OPERATION_TIMEOUT_SECONDS;  // from taking up the connection
  bool audit = false;                     // the outcome goes to the audit line
};

// The read-only policy table; it covers every action.
const std::map<ServiceAction, ActionPolicy>& action_policy_table();
const ActionPolicy& action_policy(ServiceAction action);
// The largest budget of the table: every connection's budget.
double server_max_operation_timeout_seconds();

// Runs decoded requests under their action's policy and serves framed requests on connections.
// Request lines (and failure lines) written per account and action in each minute; the rest are
// counted and reported in one line.
inline constexpr std::size_t REQUEST_LOG_LINES_PER_MINUTE = 10;

class ServiceDispatcher : public RequestProcessor {
 public:
  // `printer_gate` is the service loop's printer operation gate, shared so that scheduled
  // printer jobs and printer actions exclude each other; without one the dispatcher has its own.
  // `machine_center_origin` is the only origin payloads and results may name.
  ServiceDispatcher(ServiceHandlers handlers, std::string machine_center_origin,
                    std::shared_ptr<OperationSlot> printer_gate = nullptr, Clock clock = nullptr);

  // Runs one request: validates it again, takes its group's slot without waiting (ActionBusyError),
  // refuses a spent budget (PipeTimeoutError), applies the mutation rate limit
  // (ActionRateLimitedError), calls the handler, refuses a result that came after the budget
  // (PipeTimeoutError) and checks the result against its schema (ProtocolError). The slot is
  // released on every path.
  ServiceResponse dispatch_request(const ServiceRequest& request, const Deadline& deadline);

  void serve(const std::string& frame, EndpointConnection& connection, const Deadline& connection_budget,
             double started_at) override;
  double connection_budget_seconds() const override { return server_max_operation_timeout_seconds(); }

  OperationSlot& slot(SemaphoreGroup group);

 private:
  ServiceHandlers handlers_;
  std::string machine_center_origin_;
  Clock clock_;
  OperationSlot state_slot_;
  OperationSlot counter_slot_;
  std::shared_ptr<OperationSlot> printer_slot_;
  StartRateLimiter rate_limiter_;
  // The per-request lines of one account and action, so that no caller can flood the log.
  RepeatedLineLimiter request_lines_{REQUEST_LOG_LINES_PER_MINUTE, 60.0};
};

// Builds the server for `handlers` and runs it on the thread "QuorvanServiceIPC" until
// `stop_requested` turns true; the caller joins the returned thread.
std::unique_ptr<ServiceIpcServerThread> start_service_ipc_server(
    ServiceHandlers handlers, CancelPredicate stop_requested, std::string machine_center_origin,
    ServiceEndpointLocation location = default_service_endpoint(),
    std::shared_ptr<ServiceEndpointApi> api = nullptr, std::shared_ptr<OperationSlot> printer_operation_gate = nullptr);

}  // namespace quorvan
