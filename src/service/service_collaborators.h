#pragma once

// What the service's loop and handlers need from neighbouring subsystems, as replaceable
// interfaces: the counter reporting runtime, the installed print queues and their repair, and
// the printer automation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/provisioning/installed_printers.h"
#include "core/automation/printer_automation_result.h"
#include "core/strict_json.h"

namespace quorvan {

// The service's one owner of counter reporting (and each of its per-printer copies).
class ServiceCounterRuntime {
 public:
  virtual ~ServiceCounterRuntime() = default;
  // The runtime of the one enabled target with that address; nullptr for none or several.
  virtual std::shared_ptr<ServiceCounterRuntime> for_printer(const std::string& printer_ip) = 0;
  // Makes the job's printer the counter target when the job asked for reports and succeeded or
  // at least installed the driver; true when a target was saved.
  virtual bool configure_from_setup(const Json& job, const PrinterAutomationResult& result) = 0;
  // Sends one report ("setup", "manual", "automatic"); answers {"result_code", "message"}.
  virtual Json report(const std::string& trigger, const std::optional<Deadline>& deadline) = 0;
  // Reads the counters without reporting; answers the public status. Throws when the read fails.
  virtual Json refresh(const std::optional<Deadline>& deadline) = 0;
  // Sends the daily automatic reports that are due; the last result, or none.
  virtual std::optional<Json> run_automatic_if_due(const std::optional<Deadline>& deadline) = 0;
  // The public, secret-free status; no device or network work.
  virtual Json public_status() = 0;
};

// Every local print queue (managed_only false) or only the program's own, sorted by name.
using InstalledPrinterLister = std::function<std::vector<InstalledPrinter>(bool managed_only)>;

// Repairs one installed queue ("print", "reinstall", "scan", "reset-scan"); `config_loader`
// answers the service configuration document.
using PrinterRepairRunner = std::function<PrinterAutomationResult(
    const std::string& queue_name, const std::string& repair, const std::function<Json()>& config_loader,
    const std::optional<Deadline>& deadline)>;

// Runs the printer automation for one canonical job with the given machine profile loader.
using PrinterAutomationRunner = std::function<PrinterAutomationResult(
    const Json& job, const std::function<Json()>& profile_loader, const std::optional<Deadline>& deadline)>;

}  // namespace quorvan
