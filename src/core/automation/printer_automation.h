#pragma once

// One printer job from start to end: identity probe, maker, the computer's print queue and scan
// share, the device's scan destination, and the setup-result report to the machine center.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/deadline.h"
#include "core/provisioning/embedded_script.h"
#include "core/automation/printer_automation_config.h"
#include "core/automation/printer_automation_result.h"
#include "core/ricoh/ricoh_scan_destination.h"
#include "core/provisioning/scan_setup.h"
#include "core/scanner/printer_identity.h"
#include "core/settings.h"
#include "core/machine_center/setup_result_report.h"
#include "core/strict_json.h"
#include "core/automation/vendor_scan_writers.h"

namespace quorvan {

inline constexpr double PRINTER_OPERATION_SECONDS = 900.0;
inline constexpr double SYSTEM_SETUP_SECONDS = 600.0;
inline constexpr double RICOH_REQUEST_SECONDS = 10.0;
inline constexpr double MIN_STEP_TIMEOUT_SECONDS = 0.001;

// The saved machine profile as a mapping ({} when none).
using MachineProfileLoader = std::function<Json()>;
// The machine-center origin to use when neither the job nor the profile names one.
using BaseUrlResolver = std::function<std::string()>;

// What the finishing step sends: the chosen origin, the bearer token (empty when the saved
// profile belongs to another machine or origin), and the outcome.
struct SetupResultDelivery {
  std::string base_url;
  std::string counter_token;  // a secret
  std::string machine_code;
  std::string status;  // "success" or "failed"
  std::string message;
  Json payload = Json::object();  // vendor, brand, model, smb_path, details
};

using IdentityProbe = std::function<PrinterDevice(const std::string& ip, double timeout, const Deadline&)>;
using SystemSetup = std::function<Json(const SetupSystemRequest&, const Deadline&)>;
using RicohWriter = std::function<RicohSetupResult(const RicohScanDestinationRequest&)>;
// Sends the setup result; may throw (logged as a skipped report).
using SetupResultReporter = std::function<SetupResultReport(const SetupResultDelivery&, const Deadline&)>;

// The pipeline's collaborators. An unset member takes the real one: probe_printer_identity,
// setup_system (with `script_runner`, else the installed scripts, and `printer_provisioner`),
// configure_printer, configure_pantum_scan, the Canon Remote UI writer, and a MachineCenterClient
// trusting the settings' CA bundle. The queue recorder defaults to the shared record of the
// program's queues when the installed scripts run (no script runner given), else to none.
struct PrinterAutomationCollaborators {
  IdentityProbe probe_identity;
  SystemSetup setup_system;
  ScriptRunner script_runner;
  PrinterProvisioner printer_provisioner;
  QueueRecorder queue_recorder;
  RicohWriter configure_ricoh;
  PantumDestinationWriter configure_pantum;
  CanonDestinationWriter configure_canon;
  SetupResultReporter report_setup_result;
};

struct PrinterAutomationOptions {
  // Re-create only the scan side: no print queue is provisioned.
  bool scan_only = false;
  // The operation's budget; unset: 900 seconds from the start.
  std::optional<Deadline> deadline;
  // Unset: the validated machine profile in the shared state root.
  MachineProfileLoader machine_profile_loader;
  // Unset: machine_center_base_url with the settings' origin as default.
  BaseUrlResolver base_url_resolver;
  // The desktop account that asked for the setup, let into the scan folder; empty: nobody new.
  std::string desktop_user;
  // Where the computer's own scan password is kept; unset: default_scan_password_path().
  std::optional<std::filesystem::path> scan_password_file;
};

// Runs one job and returns its outcome. Device and computer failures are results; every result
// passes through the setup-result report exactly once (nothing is reported without a machine
// code, and reporting never changes the result). A destination name that is already taken ends
// the job with result_code "duplicate_address_book_name" for every maker. Errors the callees raise
// for contract violations (script runner, Canon entry errors, oversized Pantum answers) and a
// failing profile loader reach the caller, and then nothing is reported.
PrinterAutomationResult run_printer_configuration(const PrinterAutomationConfig& config, const Settings& settings,
                                                  const PrinterAutomationOptions& options = {},
                                                  const PrinterAutomationCollaborators& collaborators = {});

}  // namespace quorvan
