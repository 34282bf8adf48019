#pragma once

// The service's main body: the migration gate, the service log, the counter runtime, the handler
// table and the pipe server, then one pass at most every 30 seconds until a stop is requested.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/deadline.h"
#include "core/ipc/operation_slot.h"
#include "core/ipc/service_ipc_server.h"
#include "core/protocol/service_protocol.h"
#include "core/settings.h"
#include "service/service_collaborators.h"
#include "service/service_config.h"
#include "service/service_handlers.h"

namespace quorvan {

// What the loop builds once per start: the handler table for the pipe and the job handler for
// the scheduled jobs, both bound to the resolved configuration path.
struct ServiceLoopParts {
  std::shared_ptr<ServiceHandlers> handlers;
  PrinterJobHandler job_handler;
};

struct ServiceLoopOptions {
  // Without a path the legacy migration runs and the default path is used.
  std::optional<std::filesystem::path> config_path;
  // Default: "service.log" in the service state root.
  std::optional<std::filesystem::path> log_path;
  // The machine-center origin and its optional CA bundle.
  Settings settings;
  // Creates the counter reporting runtime; its profile source is the committed machine profile.
  std::function<std::shared_ptr<ServiceCounterRuntime>(const Settings&)> make_counter_runtime;
  // The handlers' collaborators; the loop fills in the runtime, the configuration path and the
  // backend from the settings.
  ServiceHandlerOptions handlers;
  // Replaces the handler table and job handler built from `handlers` (tests).
  std::function<ServiceLoopParts(std::shared_ptr<ServiceCounterRuntime>, const std::filesystem::path& config_path,
                                 std::shared_ptr<OperationSlot> printer_gate)>
      build_parts;
  // Starts the pipe server on its own thread. Default: the service endpoint.
  std::function<std::unique_ptr<ServiceIpcServerThread>(const ServiceHandlers&, CancelPredicate,
                                                        std::shared_ptr<OperationSlot>)>
      start_server;
  // Replaces the real sleep of the pauses (tests).
  std::function<void(double)> nap;
  // Replaces the monotonic clock of the pass budget (tests).
  Clock clock;
};

// Runs until `stop_requested` turns true; returns at once, doing nothing, when the migration gate
// cannot be established. A pass that fails (bad configuration, any error) is logged and retried
// 30 seconds later; a stop ends every pause within one second and cancels every running pass
// through its budget.
void run_service_loop(CancelPredicate stop_requested, ServiceLoopOptions options = {});

// The pause after a pass: the repeat interval when positive and below 30 seconds, else 30.
double service_loop_pause(std::int64_t repeat_interval_seconds);

}  // namespace quorvan
