#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "core/automation/printer_automation.h"
#include "core/automation/printer_automation_result.h"
#include "core/settings.h"
#include "core/strict_json.h"
#include "core/provisioning/troubleshooting.h"
#include "platform/print_spooler.h"
#include "platform/scan_share.h"

namespace quorvan {

inline constexpr double QUEUE_REPAIR_SECONDS = 900.0;
inline constexpr int MAX_REPAIR_JOBS = 999;

// Fixed names of the scan side that the scan-share setup creates.
inline constexpr std::string_view SCAN_ACCOUNT = "scan";
inline constexpr std::string_view SCAN_SHARE = "ScanFolder";
inline constexpr std::string_view SCAN_CHECK_CONTENT = "Quorvan scan access check";

// Returns the service configuration document; its "jobs" list holds the saved printer payloads.
using ServiceConfigLoader = std::function<Json()>;
// Runs the setup pipeline in scan-only form for one canonical printer payload (a repair passes
// an empty machine profile) and returns its result.
using ScanOnlyPipeline = std::function<PrinterAutomationResult(const Json& payload, const Deadline& deadline)>;

// What a queue repair works with. Unset members are this computer's own.
struct QueueRepairHost {
  PrintSpooler* spooler = nullptr;
  ScanShareHost* scan_share = nullptr;
  std::function<RepairOutcome()> restart_spooler;            // default: restart_print_spooler()
  std::function<bool(const Deadline&)> spooler_running;      // default: the spooler answers
  std::function<RepairOutcome(std::string_view)> check_printer;  // default: ping_printer()
  ScanOnlyPipeline scan_only_pipeline;  // default: run_printer_configuration with `pipeline`
  PrinterAutomationCollaborators pipeline;
  Settings settings;  // the machine-center origin saved jobs may name, the fallback scan password
  // Where the computer's own scan password is kept; unset: default_scan_password_path().
  std::optional<std::filesystem::path> scan_password_file;
};

// Repairs one queue of this computer: "print", "reinstall", "scan" or "reset-scan". Never
// throws; every outcome is a result with a fixed message. The deadline defaults to 900 seconds.
PrinterAutomationResult repair_installed_printer(std::string_view queue_name, std::string_view repair,
                                                 const ServiceConfigLoader& config_loader,
                                                 const std::optional<Deadline>& deadline = std::nullopt,
                                                 const QueueRepairHost& host = {});

// Whether the scan side works: the file server runs, the scan account is enabled, the scan share
// publishes the scan folder, which exists, and the account can write a file to the share over
// the network. Log-on and write failures throw ScanShareError.
bool check_scan_access(ScanShareHost& share, std::string_view password, const Deadline& deadline);

}  // namespace quorvan
