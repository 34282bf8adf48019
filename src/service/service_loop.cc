/*
 * Runs the service from the migration gate to the stop request and builds the default
 * collaborators it works with. Once the gate is established, logging is set up, leftovers of an
 * interrupted run are settled and the review state is published; then the counter runtime, the
 * handler parts and the pipe server are created in that order. Each pass loads the configuration
 * afresh, gives automatic counter reporting its turn and runs the configured printer jobs if they
 * are due. Scheduled jobs take the same operation slot that the pipe server is given. A failed
 * pass is logged and the loop carries on, while a failure during setup ends it.
 */
#include "service/service_loop.h"

#include <exception>

#include "core/provisioning/installed_printers.h"
#include "core/runtime_paths.h"
#include "core/migration/migration_review.h"
#include "core/provisioning/queue_repair.h"
#include "core/ipc/service_dispatch.h"
#include "core/updates/update_preparation.h"
#include "service/profile_transaction.h"
#include "core/whole_number.h"
#include "utils/log.h"

namespace quorvan {

namespace fs = std::filesystem;

namespace {

LogChannel& service_log() { return log_channel(SERVICE_LOG_CHANNEL); }

// Returns 0, meaning no repeat, when the member is absent or null. A value that whole_number
// cannot turn into an integer throws, which ends the pass through the loop's error handler.
std::int64_t repeat_interval(const Json& config) {
  if (!config.is_object()) throw ValueError("Service configuration must be an object.");
  auto found = config.find("repeat_interval_seconds");
  if (found == config.end() || found->is_null()) return 0;
  std::optional<std::int64_t> interval = whole_number(*found);
  if (!interval) throw ValueError(REPEAT_INTERVAL_MESSAGE);
  return *interval;
}

// An absent member counts as true, but a present one must be the JSON boolean true: null, 1 and
// "true" all give false. The object check is left to repeat_interval, which runs earlier in the
// pass.
bool run_on_start(const Json& config) {
  auto found = config.find("run_on_start");
  return found == config.end() || *found == true;
}

ServiceLoopParts default_service_loop_parts(std::shared_ptr<ServiceCounterRuntime> runtime, const fs::path& config_path,
                                            const ServiceLoopOptions& options) {
  ServiceHandlerOptions handlers = options.handlers;
  // The runtime, the path and the backend are overwritten whatever the caller put in; the
  // collaborators below are filled in only where they are empty.
  handlers.runtime = runtime;
  handlers.config_path = config_path;
  handlers.backend = ServiceBackend{options.settings.machine_center_origin, options.settings.machine_center_ca_bundle};
  if (!handlers.automation) handlers.automation = service_printer_automation(options.settings);
  if (!handlers.list_printers) handlers.list_printers = [](bool managed_only) { return list_installed_printers(managed_only); };
  if (!handlers.repair_printer) handlers.repair_printer = service_printer_repair(options.settings);
  if (!handlers.update_preparer)
    handlers.update_preparer = [settings = options.settings](const std::string& expected_version,
                                                             const Deadline& deadline) {
      return prepare_installed_update(expected_version, settings, deadline);
    };
  if (!handlers.printer_handler) {
    // Copied after both have been filled in above, because the job handler keeps these values and
    // does not look at handlers again.
    auto automation = handlers.automation;
    auto backend = handlers.backend;
    handlers.printer_handler = build_service_job_handler(
        runtime,
        [automation, backend](const Json& job, const std::optional<Deadline>& deadline) {
          return run_service_printer_configuration(job, deadline, automation, backend);
        },
        [config_path] { return migration_review_required(config_path); });
  }
  ServiceLoopParts parts;
  // Copied out before handlers is moved from on the next line, so scheduled jobs and the handler
  // table get the same job handler.
  parts.job_handler = handlers.printer_handler;
  parts.handlers = std::make_shared<ServiceHandlers>(build_service_handlers(std::move(handlers)));
  return parts;
}

// A crash may have left a profile commit half done or temporaries behind: both are settled
// before the first request is served, not at the first read of the profile.
void recover_state_before_serving(const fs::path& service_directory) {
  std::optional<fs::path> shared;
  try {
    shared = shared_state_root();
  } catch (const std::exception&) {
    // Without a shared root the service directory stands in for it, so recovery still runs.
    shared.reset();
  }
  StartupRecovery outcome = recover_service_state_at_start(service_directory, shared.value_or(service_directory));
  if (outcome.failed)
    service_log().log(LogLevel::warning, "Machine profile transaction could not be recovered at service start.");
  if (outcome.rolled_back)
    service_log().log(LogLevel::warning, "An interrupted machine profile commit was rolled back at service start.");
  if (outcome.removed_temporaries > 0)
    service_log().log(LogLevel::info, "Removed " + std::to_string(outcome.removed_temporaries) +
                                          " temporary file(s) of interrupted writes at service start.");
}

// The users' processes cannot look into the service state root; they read the review state from
// its public copy, kept current at start and on every pass.
void publish_review_state(const fs::path& service_directory) {
  // A failure is logged and goes no further: at start it would otherwise leave run_service_loop,
  // and in a pass it would cost the counters and jobs their turn.
  try {
    publish_migration_review_status(service_directory, shared_state_root());
  } catch (const std::exception&) {
    service_log().log(LogLevel::warning, "Migration review state could not be published.");
  }
}

}  // namespace

// For example, 10 gives 10, while 0, 30 and 45 all give 30.
double service_loop_pause(std::int64_t repeat_interval_seconds) {
  if (repeat_interval_seconds > 0 && static_cast<double>(repeat_interval_seconds) < SERVICE_LOOP_PASS_INTERVAL_SECONDS)
    return static_cast<double>(repeat_interval_seconds);
  return SERVICE_LOOP_PASS_INTERVAL_SECONDS;
}

void run_service_loop(CancelPredicate stop_requested, ServiceLoopOptions options) {
  const std::string& origin = options.settings.machine_center_origin;
  // An empty predicate is replaced by one that never stops, so the code below can call stop
  // without testing it.
  CancelPredicate stop = stop_requested ? std::move(stop_requested) : CancelPredicate([] { return false; });

  MigrationGate gate = prepare_service_migration(options.config_path, origin);
  if (!gate.established) return;

  configure_service_logging(options.log_path);
  auto& log = service_log();
  log.log(LogLevel::info, "Quorvan AI Deskwright service loop starting.");

  fs::path config_path = options.config_path ? *options.config_path : default_config_path();
  recover_state_before_serving(config_path.parent_path());
  publish_review_state(config_path.parent_path());
  std::unique_ptr<ServiceIpcServerThread> server;
  try {
    if (!options.make_counter_runtime) throw ValueError("The service loop needs a counter runtime.");
    std::shared_ptr<ServiceCounterRuntime> runtime = options.make_counter_runtime(options.settings);
    // One slot for both sides: a printer operation started through the pipe and a scheduled run
    // cannot hold it at the same time.
    auto printer_gate = std::make_shared<OperationSlot>();
    ServiceLoopParts parts = options.build_parts ? options.build_parts(runtime, config_path, printer_gate)
                                                 : default_service_loop_parts(runtime, config_path, options);
    if (options.start_server) {
      server = options.start_server(*parts.handlers, stop, printer_gate);
    } else {
      server = start_service_ipc_server(*parts.handlers, stop, origin, default_service_endpoint(), nullptr,
                                        printer_gate);
    }

    bool first_pass_done = false;
    // Declared outside the loop so that what run_configured_jobs keeps in it carries over from one
    // pass to the next.
    HeldPrinterJobs held_jobs;
    while (!stop()) {
      double pause = SERVICE_LOOP_PASS_INTERVAL_SECONDS;
      try {
        Json config = load_service_config(config_path, origin, gate);
        // Counters and jobs draw on this one budget, so time spent on counter reporting is no
        // longer there for the jobs. It also carries stop, which lets a stop request reach running
        // work.
        Deadline pass_budget = Deadline::after(SERVICE_SCHEDULED_OPERATION_TIMEOUT_SECONDS, options.clock, stop);
        bool review_pending = migration_review_required(config_path);
        publish_review_state(config_path.parent_path());
        if (!review_pending) runtime->run_automatic_if_due(pass_budget);
        // Read after the counter run, so a bad interval costs this pass its jobs but not its
        // counter reporting.
        std::int64_t interval = repeat_interval(config);
        bool due = first_pass_done ? interval > 0 : run_on_start(config);
        if (due && !review_pending) {
          if (printer_gate->try_acquire()) {
            SlotClaim claim(printer_gate.get());
            run_configured_jobs(config, parts.job_handler, pass_budget, origin, &held_jobs);
          } else {
            log.log(LogLevel::warning, "Scheduled printer jobs skipped because another printer operation is active.");
          }
        }
        // Also reached when the jobs were skipped for a busy slot or a pending review, which uses
        // up the run at start. An exception above leaves it false, and the next pass still counts
        // as the first.
        first_pass_done = true;
        pause = service_loop_pause(interval);
      } catch (const std::exception&) {
        log.log(LogLevel::error, "Service loop error.", std::source_location::current(), std::current_exception());
        pause = SERVICE_LOOP_PASS_INTERVAL_SECONDS;
      }
      if (interruptible_sleep(stop, pause, options.nap)) break;
    }
  } catch (const std::exception&) {
    log.log(LogLevel::error, "Service loop error.", std::source_location::current(), std::current_exception());
  }
  // Still null when the runtime, the parts or the server itself could not be created; there is
  // then no thread to wait for.
  if (server) server->join();
  log.log(LogLevel::info, "Quorvan AI Deskwright service loop stopped.");
}

}  // namespace quorvan
