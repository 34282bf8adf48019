#pragma once

// The installation-side collaborators of the setup run, as functions so that tests replace them.
// Each may block for its own budget and may throw; callers run them where the flow says.

#include <functional>
#include <string>
#include <vector>

#include "core/provisioning/installed_printers.h"
#include "core/updates/installer_identity.h"
#include "core/migration/migration_review.h"
#include "service/elevated_actions.h"
#include "service/installation_health.h"

namespace quorvan {

struct SetupRunEnvironment {
  // check_installation_health within the given seconds.
  std::function<InstallationHealth(double)> check_health;
  // ensure_deskwright_tray on the first refresh: starts the installed tray when everything else
  // is healthy and waits for it.
  std::function<InstallationHealth(const InstallationHealth&)> ensure_tray;
  // Starts the installed tray detached; throws when it cannot.
  std::function<void()> start_tray;
  std::function<InstallerActionResult()> request_repair;
  // The elevated service start within the given seconds.
  std::function<ActionResult(double)> request_service_start;
  // The pending review's public issues, and the administrator's confirmation of it.
  std::function<std::vector<MigrationIssue>()> read_migration_review;
  std::function<void()> complete_migration_review;
  // The printers this system installed, and the address of one of them ("" when none).
  std::function<std::vector<InstalledPrinter>()> list_printers;
  std::function<std::string(const InstalledPrinter&)> printer_address;
};

// The collaborators of this machine. `start_tray` replaces the default start of the installed
// tray when given.
SetupRunEnvironment machine_setup_run_environment(std::function<void()> start_tray = {});

}  // namespace quorvan
