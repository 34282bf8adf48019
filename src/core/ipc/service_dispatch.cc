/*
 * Turns one framed request into one framed answer under the action's policy. serve decodes the
 * frame, looks the policy up in a fixed table, sets a deadline from it and hands the request to
 * dispatch_request, which claims the group's slot, checks the rate limit and calls the handler.
 * Failures travel as stored exceptions that small helpers rethrow to sort by type: a failed action
 * becomes a public error sent to the client, while a timeout or an over-long message cancels the
 * connection. Slots, rate limiter and log-line limiter are shared by all requests of a dispatcher.
 */
#include "core/ipc/service_dispatch.h"

#include "core/ipc/request_caller.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/reporting/error_reporting.h"
#include "core/protocol/service_frame.h"
#include "core/ipc/service_pipe_errors.h"
#include "utils/log.h"

namespace quorvan {

const char* semaphore_group_name(SemaphoreGroup group) {
  switch (group) {
    case SemaphoreGroup::none: return "none";
    case SemaphoreGroup::state: return "state";
    case SemaphoreGroup::printer: return "printer";
    case SemaphoreGroup::counter: return "counter";
  }
  return "none";
}

namespace {

// Values follow the field order of ActionPolicy. A reading action names no group and is not
// mutating, so dispatch_request neither claims a slot nor asks the rate limiter for it.
ActionPolicy reading(double budget = SERVER_OPERATION_TIMEOUT_SECONDS) {
  return ActionPolicy{true, false, SemaphoreGroup::none, 0.0, budget, false};
}

ActionPolicy mutating(SemaphoreGroup group, double budget) {
  return ActionPolicy{true, true, group, MUTATION_MINIMUM_INTERVAL_SECONDS, budget, true};
}

LogChannel& ipc_log() { return log_channel(SERVICE_IPC_LOG_CHANNEL); }

// The public error for a failure of dispatch.
const PublicServiceError& public_error_for(const std::exception_ptr& failure) {
  // Rethrowing lets the handlers below choose by exception type. Anything not named ends as
  // SERVICE_ERROR_ACTION_FAILED, so its own text goes to the reporter and not to the client.
  try {
    std::rethrow_exception(failure);
  } catch (const ActionBusyError&) {
    return SERVICE_ERROR_BUSY;
  } catch (const ActionRateLimitedError&) {
    return SERVICE_ERROR_RATE_LIMITED;
  } catch (const ProtocolError&) {
    return SERVICE_ERROR_INVALID_REQUEST;
  } catch (...) {
    return SERVICE_ERROR_ACTION_FAILED;
  }
}

enum class TransportKind { timeout, over_long, other };

TransportKind transport_kind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PipeTimeoutError&) {
    return TransportKind::timeout;
  } catch (const PipeMoreDataError&) {
    return TransportKind::over_long;
  } catch (const EndpointError& error) {
    if (error.failure() == EndpointFailure::timeout) return TransportKind::timeout;
    if (error.failure() == EndpointFailure::more_data) return TransportKind::over_long;
    return TransportKind::other;
  } catch (...) {
    return TransportKind::other;
  }
}

bool is_endpoint_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EndpointError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string failure_type_name(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ProtocolError&) {
    return "ProtocolError";
  } catch (const ServicePipeError&) {
    return "ServicePipeError";
  } catch (const EndpointError&) {
    return "EndpointError";
  } catch (const ValueError&) {
    return "ValueError";
  } catch (const RuntimeError&) {
    return "RuntimeError";
  } catch (const std::exception&) {
    return "exception";
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

const std::map<ServiceAction, ActionPolicy>& action_policy_table() {
  // Built once on first use and then only read. Actions of one group exclude each other: while
  // RUN_PRINTER_CONFIGURATION holds the printer slot, BACKUP_ADDRESS_BOOK is refused as busy, but
  // UPDATE_CONFIGURATION can still take the state slot. An action added to the enum needs an entry
  // here, or action_policy throws for it.
  static const std::map<ServiceAction, ActionPolicy> table = {
      {ServiceAction::PING, reading()},
      {ServiceAction::HEALTH, reading()},
      {ServiceAction::READ_CONFIGURATION, reading()},
      {ServiceAction::UPDATE_CONFIGURATION, mutating(SemaphoreGroup::state, 3.0)},
      {ServiceAction::READ_MACHINE_PROFILE, reading()},
      {ServiceAction::SYNC_MACHINE_PROFILE, mutating(SemaphoreGroup::state, 24.0)},
      {ServiceAction::BACKUP_ADDRESS_BOOK, mutating(SemaphoreGroup::printer, 24.0)},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, reading(8.0)},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, mutating(SemaphoreGroup::printer, 24.0)},
      {ServiceAction::RUN_PRINTER_CONFIGURATION,
       mutating(SemaphoreGroup::printer, SERVER_PRINTER_OPERATION_TIMEOUT_SECONDS)},
      {ServiceAction::COUNTER_STATUS, reading()},
      {ServiceAction::REPORT_COUNTERS_NOW, mutating(SemaphoreGroup::counter, 9.0)},
      {ServiceAction::PREPARE_UPDATE, mutating(SemaphoreGroup::state, 54.0)},
  };
  return table;
}

const ActionPolicy& action_policy(ServiceAction action) {
  auto found = action_policy_table().find(action);
  if (found == action_policy_table().end()) throw ProtocolError("invalid_request");
  return found->second;
}

double server_max_operation_timeout_seconds() {
  double largest = 0.0;
  // With the present table this gives 900, from RUN_PRINTER_CONFIGURATION. Raising an entry above
  // that also lengthens every connection's budget.
  for (const auto& [action, policy] : action_policy_table()) largest = std::max(largest, policy.operation_timeout_seconds);
  return largest;
}

// An empty clock falls back to monotonic_seconds and a null gate to a slot of the dispatcher's
// own, so neither member needs a null check later.
ServiceDispatcher::ServiceDispatcher(ServiceHandlers handlers, std::string machine_center_origin,
                                     std::shared_ptr<OperationSlot> printer_gate, Clock clock)
    : handlers_(std::move(handlers)),
      machine_center_origin_(std::move(machine_center_origin)),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)),
      printer_slot_(printer_gate ? std::move(printer_gate) : std::make_shared<OperationSlot>()) {}

OperationSlot& ServiceDispatcher::slot(SemaphoreGroup group) {
  switch (group) {
    case SemaphoreGroup::state: return state_slot_;
    case SemaphoreGroup::counter: return counter_slot_;
    case SemaphoreGroup::printer: return *printer_slot_;
    case SemaphoreGroup::none: break;
  }
  // Reached for none, which has no slot, so callers test for that group first, as dispatch_request
  // does.
  throw std::logic_error("no slot for this group");
}

ServiceResponse ServiceDispatcher::dispatch_request(const ServiceRequest& request, const Deadline& deadline) {
  if (request.version != PROTOCOL_VERSION || !is_service_action(request.action)) throw ProtocolError("invalid_request");
  const Json payload = validate_action_payload(request.action, request.payload, machine_center_origin_);
  const ServiceHandler* handler = nullptr;
  try {
    handler = &handlers_.at(request.action);
  } catch (const std::out_of_range&) {
    try {
      handler = &handlers_.at(action_text(request.action));
    } catch (const std::out_of_range&) {
      throw ProtocolError("handler_unavailable");
    }
  }
  // An entry may be registered but empty; it is refused like a missing one, before a slot is
  // taken.
  if (!*handler) throw ProtocolError("handler_unavailable");
  const ActionPolicy& policy = action_policy(request.action);
  std::optional<SlotClaim> claim;
  if (policy.semaphore_group != SemaphoreGroup::none) {
    OperationSlot& group = slot(policy.semaphore_group);
    if (!group.try_acquire()) throw ActionBusyError();
    // The claim is made only after the slot was won, so a busy refusal cannot release a slot that
    // another request holds.
    claim.emplace(&group);
  }
  if (deadline.expired(clock_)) throw PipeTimeoutError();
  // Asked last, so a request refused as busy or out of time does not count as a start. The key is
  // the action alone, without the account: a second UPDATE_CONFIGURATION 0.1 seconds after the
  // first is refused, whoever sent it, as 0.1 is below 0.25.
  if (policy.mutating &&
      !rate_limiter_.try_start(std::string(action_text(request.action)), policy.minimum_interval_seconds, clock_())) {
    throw ActionRateLimitedError();
  }
  Json result = (*handler)(payload, deadline);
  // A late result is dropped and the caller sees a timeout, yet nothing here undoes what the
  // handler already did.
  if (deadline.expired(clock_)) throw PipeTimeoutError();
  return ServiceResponse::success(request.request_id,
                                  validate_action_result(request.action, result, machine_center_origin_));
}

void ServiceDispatcher::serve(const std::string& frame, EndpointConnection& connection,
                              const Deadline& connection_budget, double started_at) {
  const char* stage = "service_handshake_decode";
  std::optional<ServiceRequest> request;
  std::string request_id = "not_decoded";
  std::string action = "unknown";
  bool audit = false;
  const std::int64_t uid = connection.peer().uid;
  const std::string account = uid >= 0 ? "uid " + std::to_string(uid) : "an unknown account";
  // Whether a line under `key` is written; a line written after left-out ones says how many.
  auto admit_line = [&](const std::string& key) {
    // An empty optional means the line is left out. A value lets it through and counts the lines
    // dropped before it under this key, so 3 writes a summary line first.
    std::optional<std::uint64_t> left_out = request_lines_.admit(key, clock_());
    if (left_out && *left_out > 0)
      ipc_log().log(LogLevel::info,
                    "Service RPC: " + std::to_string(*left_out) + " lines for " + key + " were left out.");
    return left_out.has_value();
  };
  auto audit_line = [&](const std::string& outcome) {
    // The flag stays false until the policy is known, so nothing is audited for a frame that did
    // not decode. Audit lines bypass the line limiter.
    if (audit) {
      ipc_log().log(LogLevel::info,
                    "Service RPC audit request_id=" + request_id + " action=" + action + " outcome=" + outcome);
    }
  };
  try {
    request = decode_request(unframe_message(frame, MAX_FRAME_PAYLOAD_BYTES), machine_center_origin_);
    request_id = request->request_id.text();
    action = std::string(action_text(request->action));
    if (admit_line(account + " " + action))
      ipc_log().log(LogLevel::info, "Service RPC request_id=" + request_id + " action=" + action);
    const ActionPolicy& policy = action_policy(request->action);
    audit = policy.audit;
    // Time spent before this point counts, because the budget runs from started_at. With
    // started_at 100 and a connection budget ending at 1000, PING gets min(1000, 225) = 225 and
    // UPDATE_CONFIGURATION min(1000, 103) = 103.
    const Deadline operation(std::min(connection_budget.expires_at(), started_at + policy.operation_timeout_seconds),
                             connection_budget.cancelled());
    stage = "service_handler";
    ServiceResponse response;
    std::string outcome = "success";
    try {
      // Covers the dispatch only; when it throws, the scope has ended before the catch block below
      // runs.
      RequestCallerScope caller(connection.peer().uid);
      response = dispatch_request(*request, operation);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      // A PipeTimeoutError or PipeMoreDataError goes on to the outer block and gets no answer. An
      // EndpointError raised during dispatch, even a timeout, counts as a failed action and is
      // answered.
      if (transport_kind(failure) != TransportKind::other && !is_endpoint_failure(failure)) throw;
      const PublicServiceError& error = public_error_for(failure);
      report_service_failure(failure, action, "service_handler", request_id);
      // The error code is part of the key, so failure lines are counted apart from the request
      // lines and from those of other codes.
      if (admit_line(account + " " + action + " failed " + std::string(error.code)))
        ipc_log().log(LogLevel::warning, "Service RPC failed request_id=" + request_id + " action=" + action +
                                             " error=" + std::string(error.code));
      response = ServiceResponse::failure(request->request_id, error);
      outcome = std::string(error.code);
    }
    stage = "service_transport";
    const std::string answer = frame_message(encode_response(response), MAX_FRAME_PAYLOAD_BYTES);
    // The handler and the encoding may have used up the budget; the write gets only the
    // milliseconds that remain.
    if (operation.expired(clock_)) throw PipeTimeoutError();
    connection.write_message(answer, operation.remaining_milliseconds(clock_));
    audit_line(outcome);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    const TransportKind kind = transport_kind(failure);
    if (kind != TransportKind::other) {
      connection.cancel();
      if (!request) return;  // before decoding such a failure is silent
      const std::string word = kind == TransportKind::timeout ? "timeout" : "invalid_frame";
      report_service_failure(failure, action, "service_transport", request_id);
      ipc_log().log(LogLevel::warning,
                    "Service RPC failed request_id=" + request_id + " action=" + action + " error=" + word);
      audit_line(word);
      return;
    }
    if (is_endpoint_failure(failure)) connection.cancel();
    // Without a decoded request there is no request id to answer, so the failure is only reported
    // and logged.
    if (!request) {
      report_service_failure(failure, "unknown", stage, "not_decoded");
      ipc_log().log(LogLevel::warning, std::string("Service handshake failed stage=") + stage +
                                           " type=" + failure_type_name(failure));
      return;
    }
    report_service_failure(failure, action, "service_transport", request_id);
    ipc_log().log(LogLevel::warning,
                  "Service RPC failed request_id=" + request_id + " action=" + action + " error=transport_failed");
    audit_line("transport_failed");
  }
}

std::unique_ptr<ServiceIpcServerThread> start_service_ipc_server(ServiceHandlers handlers,
                                                                 CancelPredicate stop_requested,
                                                                 std::string machine_center_origin,
                                                                 ServiceEndpointLocation location,
                                                                 std::shared_ptr<ServiceEndpointApi> api,
                                                                 std::shared_ptr<OperationSlot> printer_operation_gate) {
  // The returned thread owns the server, which is handed the api and the dispatcher. A null
  // printer gate may pass through, since the dispatcher then makes its own slot.
  if (!api) api = make_service_endpoint_api();
  auto dispatcher = std::make_shared<ServiceDispatcher>(std::move(handlers), std::move(machine_center_origin),
                                                        std::move(printer_operation_gate));
  return std::make_unique<ServiceIpcServerThread>(std::make_unique<ServiceIpcServer>(
      std::move(api), std::move(dispatcher), std::move(location), std::move(stop_requested)));
}

}  // namespace quorvan
