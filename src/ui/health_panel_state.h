#pragma once

// How the setup window presents installation health: which repair actions it offers, the status
// text, the outcomes of the actions, the setup buttons and the migration review lines.

#include <string>
#include <vector>

#include "core/updates/installer_identity.h"
#include "core/migration/migration_review.h"
#include "service/elevated_actions.h"
#include "service/installation_health.h"
#include "ui/setup_run_host.h"

namespace quorvan {

// The three installation actions of the finish page; in simple mode each is shown only while
// enabled.
struct InstallationActions {
  bool repair = false;
  bool start_service = false;
  bool start_tray = false;
  bool operator==(const InstallationActions&) const = default;
};

InstallationActions installation_actions_for(const InstallationHealth& health);

struct StatusText {
  std::string text;
  Tone tone = Tone::primary;
  bool operator==(const StatusText&) const = default;
};

// The status a health value shows: identity, then pending review, then the health's message.
StatusText installation_health_status(const InstallationHealth& health);

// The outcome of "Repair installation" for the repair request's result.
StatusText repair_outcome(const InstallerActionResult& result);
// The outcome of "Start service" for the elevated request's result.
StatusText service_start_outcome(const ActionResult& result);

// One line per issue of the migration review, or the line saying there are none.
std::vector<std::string> migration_review_lines(const std::vector<MigrationIssue>& issues);

// Where the setup buttons (simple "Retry setup" and advanced "Start Configuration") stand.
enum class SetupButtonPhase { before_any_job, checking, running, idle };

struct ButtonView {
  std::string text;
  bool enabled = false;
  bool operator==(const ButtonView&) const = default;
};

struct SetupButtons {
  ButtonView simple;
  ButtonView advanced;
  bool operator==(const SetupButtons&) const = default;
};

// The two setup buttons for a phase, whether the last health is ready, and whether the result
// line shows a successful job (which settles the simple button after a job).
SetupButtons setup_buttons_for(SetupButtonPhase phase, bool health_ready, bool last_job_succeeded);

}  // namespace quorvan
