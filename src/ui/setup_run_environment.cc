#include "ui/setup_run_environment.h"

#include "core/runtime_paths.h"
#include "utils/errors.h"

namespace quorvan {

SetupRunEnvironment machine_setup_run_environment(std::function<void()> start_tray) {
  if (!start_tray) start_tray = [] { start_installed_tray(); };
  SetupRunEnvironment environment;
  environment.check_health = [](double seconds) { return check_installation_health(seconds); };
  environment.ensure_tray = [start_tray](const InstallationHealth& health) {
    TrayStartup startup;
    startup.start_tray = [start_tray] {
      start_tray();
      return 0;
    };
    return ensure_deskwright_tray(health, startup);
  };
  environment.start_tray = start_tray;
  environment.request_repair = [] { return request_msi_repair(); };
  environment.request_service_start = [](double seconds) { return request_elevated_service_start(seconds); };
  // The service state root is the service's alone: a user reads the review through its public
  // status, and only the administrator, through the elevated child, confirms it.
  environment.read_migration_review = [] {
    return read_migration_review_state(service_state_root(), shared_state_root()).issues;
  };
  environment.complete_migration_review = [] {
    ActionResult result = request_migration_review_confirmation();
    if (!result.success) throw RuntimeError(result.message);
  };
  environment.list_printers = [] { return list_installed_printers(); };
  environment.printer_address = [](const InstalledPrinter& printer) { return printer_address(printer); };
  return environment;
}

}  // namespace quorvan
