#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/deadline.h"
#include "core/provisioning/embedded_script.h"
#include "core/automation/printer_config_schema.h"
#include "core/provisioning/printer_queue_provisioning.h"

namespace quorvan {

inline constexpr std::size_t DEFAULT_PASSWORD_LENGTH = 20;

// A password of `length` characters drawn with a cryptographically secure generator from the
// ASCII letters, the digits and "!@#$%^&*", holding at least one letter and one digit. Throws
// ValueError "Password length must be at least 2." for a length below 2.
std::string generate_random_password(std::size_t length = DEFAULT_PASSWORD_LENGTH);

using PrinterProvisioner = std::function<PrinterProvisionResult(const PrinterProvisionRequest&, const Deadline&)>;

struct SetupSystemRequest {
  std::string password;  // the scan account password; empty: a new random one
  PrinterProvisionMode provision_mode = PrinterProvisionMode::vendor_tcpip;
  std::string model_name;
  std::string printer_ip;
  std::string brand;  // a maker text
  std::string printer_name;
  bool provision_print = true;
  std::string desktop_user;  // an account to let into the scan folder; empty: nobody new
};

// The computer's half of a printer job, in a fixed order: the print queue, the printer's network
// profile, the firewall for scan delivery, and the scan account with its share. Stage failures are
// reported in the returned setup results (a flat mapping), never raised; errors raised by the
// script runner in the network and share stages (an untrustworthy request, resource or answer)
// reach the caller. The provisioner defaults to configure_printer_with_installed_driver with the
// same runner.
Json setup_system(const SetupSystemRequest& request, const Deadline& deadline, const ScriptRunner& script_runner,
                  PrinterProvisioner printer_provisioner = nullptr);

}  // namespace quorvan
