#pragma once

// The service's answer to each protocol action, the printer job handler shared by the pipe and
// the service loop, the printer configuration run that completes the profile's address, and the
// counter status with device health.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/address_book_actions.h"
#include "core/deadline.h"
#include "core/automation/printer_automation_result.h"
#include "core/protocol/service_protocol.h"
#include "core/settings.h"
#include "service/profile_transaction.h"
#include "service/service_collaborators.h"
#include "service/service_config.h"

namespace quorvan {

inline constexpr const char* MIGRATION_REVIEW_MESSAGE = "Legacy machine state requires explicit review.";

// {"result_code": "migration_review_required", "message": MIGRATION_REVIEW_MESSAGE}.
Json migration_review_result();

// Reads the device's toner levels and faults ("Ricoh" or "Pantum").
using PrinterHealthReader =
    std::function<Json(const std::string& vendor, const std::string& printer_ip, const Deadline& deadline)>;
// Reads the device's counters directly (3-second socket timeout).
using PrinterCounterReader = std::function<Json(const std::string& printer_ip, const Deadline& deadline)>;

// Everything the handler table calls; each member replaceable.
struct ServiceHandlerOptions {
  std::shared_ptr<ServiceCounterRuntime> runtime;  // required
  std::filesystem::path config_path = default_config_path();
  ServiceBackend backend;
  // Defaults: build_service_job_handler over the service printer configuration run.
  PrinterJobHandler printer_handler;
  std::function<Json()> profile_loader;  // default: the public committed profile
  std::function<Json(const std::string& setup_code, const Deadline&)> profile_syncer;
  std::function<Json(const std::string& printer_id, const std::string& profile_id, const Deadline&)>
      address_book_backup;
  std::function<Json(const std::string& printer_id, const Deadline&)> address_book_versions;
  std::function<Json(const std::string& printer_id, const std::string& profile_id, const std::string& version_id,
                     const Deadline&)>
      address_book_restore;
  // Prepares an internal update for the expected version (the service loop gives
  // prepare_installed_update); required for prepare_update.
  std::function<Json(const std::string& expected_version, const Deadline&)> update_preparer;
  InstalledPrinterLister list_printers;   // required for the installed-printer forms
  PrinterRepairRunner repair_printer;     // required for repairs
  PrinterAutomationRunner automation;     // required for the default printer run
  AddressBookDeviceFactory address_book_device = ricoh_address_book_device;
  PrinterHealthReader read_health;        // default: the Ricoh and Pantum readers
  PrinterCounterReader read_counters;     // default: the SNMP counter reader
  Clock pager_clock;
};

// The printer job handler: refuses while a review is pending, runs the job with counter reporting
// off, then makes the printer the counter target and sends the setup report when asked.
PrinterJobHandler build_service_job_handler(std::shared_ptr<ServiceCounterRuntime> runtime, PrinterJobHandler runner,
                                            std::function<bool()> review_required = nullptr);

// Runs the automation with the committed profile; after a success completes the profile's
// address at the machine center and locally. A failed completion only extends the message.
PrinterAutomationResult run_service_printer_configuration(const Json& job, const std::optional<Deadline>& deadline,
                                                          const PrinterAutomationRunner& automation,
                                                          const ServiceBackend& backend);

// The printer automation as the service runs it: the job's record, the given profile source and
// `settings`' machine-center origin.
PrinterAutomationRunner service_printer_automation(const Settings& settings);

// The installed-queue repair as the service runs it: its scan-only pipeline gets an empty
// machine profile.
PrinterRepairRunner service_printer_repair(const Settings& settings);

// The toner levels and faults of a Ricoh or Pantum CM230 status, with fault changes logged.
Json add_printer_health(Json status, const Deadline& deadline, const PrinterHealthReader& read_health);

ServiceHandlers build_service_handlers(ServiceHandlerOptions options);

}  // namespace quorvan
