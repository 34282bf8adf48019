/*
 * Maps health values and action results to the texts, tones and button states the setup window
 * shows. The functions hold no state and touch no widgets, so equal inputs give equal answers.
 * States and result codes are compared as exact strings, and where checks follow each other the
 * first match wins.
 */
#include "ui/health_panel_state.h"

namespace quorvan {

namespace {

bool transitional(const InstallationHealth& health) {
  return health.service_state == "starting" || health.service_state == "stopping";
}

std::string log_suffix(const InstallerActionResult& result) {
  // A missing path and an empty one both add nothing, so callers can append the result without a
  // check.
  if (!result.log_path || result.log_path->empty()) return "";
  return " Log: " + result.log_path->string();
}

constexpr const char* REINSTALL_MESSAGE = "Reinstall the latest MSI from Windows Settings or the canonical installer.";

}  // namespace

InstallationActions installation_actions_for(const InstallationHealth& health) {
  InstallationActions actions;
  // While the service is starting or stopping all three actions stay off, even repair with a
  // damaged payload.
  if (transitional(health)) return actions;
  // Repair needs the health's own permission and something to mend. A present payload with a
  // stopped service therefore offers start_service alone.
  actions.repair = health.repair_available() &&
                   (health.payload_state != "present" || health.service_state == "missing");
  actions.start_service = health.service_state == "stopped";
  actions.start_tray = health.service_state == "running" && !health.tray_running && !health.migration_review_required;
  return actions;
}

StatusText installation_health_status(const InstallationHealth& health) {
  // One tone serves all three texts below: green only when ready() holds, whichever text is
  // chosen.
  const Tone tone = health.ready() ? Tone::green : Tone::orange;
  if (health.identity_state != "valid") return {REINSTALL_MESSAGE, tone};
  if (health.migration_review_required)
    return {"Legacy machine state requires review before setup or counter reporting.", tone};
  return {health.message, tone};
}

StatusText repair_outcome(const InstallerActionResult& result) {
  if (result.result_code == "completed") return {"MSI repair completed." + log_suffix(result), Tone::green};
  if (result.result_code == "failed") return {"MSI repair failed." + log_suffix(result), Tone::red};
  if (result.result_code == "started") return {"MSI repair started." + log_suffix(result), Tone::blue};
  if (result.result_code == "cancelled") return {"MSI repair was cancelled." + log_suffix(result), Tone::orange};
  if (result.result_code == "reinstall_required") return {REINSTALL_MESSAGE, Tone::orange};
  // Any other code, an empty one included, is reported as a repair that did not start.
  return {"MSI repair could not be started." + log_suffix(result), Tone::red};
}

StatusText service_start_outcome(const ActionResult& result) {
  std::string text = result.message.empty() ? "The service start request completed." : result.message;
  return {text, result.success ? Tone::green : Tone::orange};
}

std::vector<std::string> migration_review_lines(const std::vector<MigrationIssue>& issues) {
  if (issues.empty()) return {"- No public issue details are available."};
  std::vector<std::string> lines;
  for (const MigrationIssue& issue : issues) lines.push_back("- " + issue.filename + ": " + issue.code);
  return lines;
}

SetupButtons setup_buttons_for(SetupButtonPhase phase, bool health_ready, bool last_job_succeeded) {
  switch (phase) {
    case SetupButtonPhase::before_any_job:
      return {{"Retry setup", health_ready}, {"\u25B6  Start Configuration", health_ready}};
    case SetupButtonPhase::checking:
      return {{"Checking installation health...", false}, {"Checking installation health...", false}};
    case SetupButtonPhase::running:
      return {{"\u23F3  Setting up\u2026", false}, {"\u23F3  Running\u2026", false}};
    case SetupButtonPhase::idle:
      break;
  }
  // After a successful job the simple button is disabled even when health is ready, while the
  // advanced one still follows health_ready.
  ButtonView simple = last_job_succeeded ? ButtonView{"Setup complete", false}
                                         : ButtonView{"\u25B6  Set Up My Printer", health_ready};
  return {simple, {"\u25B6  Start Configuration", health_ready}};
}

}  // namespace quorvan
