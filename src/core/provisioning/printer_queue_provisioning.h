#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/provisioning/embedded_script.h"
#include "core/provisioning/ipp_everywhere_probe.h"
#include "core/provisioning/managed_queues.h"
#include "core/automation/printer_config_schema.h"
#include "core/automation/printer_vendor.h"

namespace quorvan {

// The outcome of installing the print queue. result_code is one of "ok", "driver_required",
// "invalid_request", "timeout", "os_error", "driver_download_failed", "driver_integrity_failed",
// "driver_install_failed"; provision_mode and driver_name are set on success only.
struct PrinterProvisionResult {
  bool success = false;
  std::string result_code;
  std::optional<PrinterProvisionMode> provision_mode;
  std::string driver_name;
};

// The driver to use for a maker and model among the installed driver names, or none.
std::optional<std::string> select_fixed_vendor_driver(PrinterVendor vendor, std::string_view model_name,
                                                      const std::vector<std::string>& installed);

using IppProbe = std::function<IppCapability(std::string_view printer_host, const Deadline& deadline)>;

struct PrinterProvisionRequest {
  PrinterProvisionMode provision_mode = PrinterProvisionMode::vendor_tcpip;
  PrinterVendor vendor = PrinterVendor::RICOH;
  std::string model_name;
  std::string printer_host;
  std::string printer_name;  // empty: the script's default name
};

// Installs the queue for a device: in vendor mode with a fixed maker driver that is installed
// (running the Ricoh or Pantum CM230ADN driver installer first when none is), in IPP mode with the
// IPP class driver after the device proved to implement IPP Everywhere. Never throws for device or
// script failures; every failure is a result code. A queue of that name that the program did not
// create is left as it is ("queue_not_managed"); a name the scheduler would turn into one beginning
// with "-" is refused ("invalid_request"). After success `recorder` (when set) records the queue
// under the scheduler's name with the program's name for it.
PrinterProvisionResult configure_printer_with_installed_driver(const PrinterProvisionRequest& request,
                                                               const Deadline& deadline, const ScriptRunner& runner,
                                                               const IppProbe& probe = probe_ipp_everywhere,
                                                               const QueueRecorder& recorder = {});

// The name the program gives a queue: the asked name, else "Quorvan Printer " or
// "Quorvan IPP Printer " followed by the address.
std::string provisioned_queue_display_name(const PrinterProvisionRequest& request);

}  // namespace quorvan
