/*
 * Supplies the two ways the service can run: the lasting loop and a single run of the configured
 * jobs. Both read the settings first and stop there if that fails. The loop hands its settings and
 * collaborators to run_service_loop, while the single run goes through the migration gate,
 * configuration and review check itself and turns the outcome into an exit code.
 */
#include "service/service_runtime.h"

#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/product_version.h"
#include "core/runtime_paths.h"
#include "core/settings.h"
#include "core/updates/update_preparation.h"
#include "service/service_collaborators.h"
#include "service/service_counter_runtime.h"
#include "service/service_config.h"
#include "service/service_handlers.h"
#include "service/service_loop.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace quorvan {
namespace {

Settings service_settings() {
  try {
    return load_settings();
  } catch (const SettingsError& error) {
    // The service never runs with an origin the installation did not name.
    root_log().log(LogLevel::error, std::string("Settings could not be read: ") + error.what());
    // Rethrown so that product_loop ends before the loop starts and product_run_once before it
    // touches the migration gate.
    throw;
  }
}

// The loop's own defaults list and repair installed printers; update preparation comes from the
// settings' update source.
ServiceHandlerOptions handler_collaborators(const Settings& settings) {
  ServiceHandlerOptions handlers;
  // Filling this in keeps the loop from installing its own default preparer. The settings are
  // captured by value because the function is called long after this one has returned.
  handlers.update_preparer = [settings](const std::string& expected_version, const Deadline& deadline) {
    return prepare_internal_update_from_network(expected_version, current_version(), installer_staging_root(),
                                                update_source_from_settings(settings), deadline);
  };
  return handlers;
}

void product_loop(const CancelPredicate& stop_requested) {
  ServiceLoopOptions options;
  options.settings = service_settings();
  options.make_counter_runtime = [](const Settings& settings) { return make_service_counter_runtime(settings); };
  // Reads options.settings, so the settings must be assigned before this line.
  options.handlers = handler_collaborators(options.settings);
  run_service_loop(stop_requested, std::move(options));
}

// The configured jobs once, outside the running service's printer gate and without a budget of
// their own; no counter setup report follows.
int product_run_once() {
  Settings settings = service_settings();
  const std::string& origin = settings.machine_center_origin;
  MigrationGate gate = prepare_service_migration(std::nullopt, origin);
  if (!gate.established) {
    std::cerr << MIGRATION_GATE_MESSAGE << "\n";
    return 1;
  }
  configure_service_logging();
  Json config = load_service_config(std::nullopt, origin, gate);
  // A pending review refuses the whole run with exit code 1, whereas the loop skips its jobs and
  // tries again on the next pass.
  if (migration_review_required(default_config_path())) {
    log_channel(SERVICE_LOG_CHANNEL).log(LogLevel::warning, MIGRATION_REVIEW_MESSAGE);
    std::cerr << MIGRATION_REVIEW_MESSAGE << "\n";
    return 1;
  }
  PrinterAutomationRunner automation = service_printer_automation(settings);
  ServiceBackend backend{settings.machine_center_origin, settings.machine_center_ca_bundle};
  PrinterJobHandler runner = [automation, backend](const Json& job, const std::optional<Deadline>& deadline) {
    return run_service_printer_configuration(job, deadline, automation, backend);
  };
  // Fills the parameter that carries the pass budget in the loop; no clock reading gets as far as
  // infinity.
  Deadline unbounded(std::numeric_limits<double>::infinity());
  return run_configured_jobs(config, runner, unbounded, origin) ? 0 : 1;
}

}  // namespace

ServiceRuntime product_service_runtime() {
  ServiceRuntime runtime;
  runtime.loop = product_loop;
  runtime.run_once = product_run_once;
  return runtime;
}

}  // namespace quorvan
