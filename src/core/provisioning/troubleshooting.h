#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/provisioning/system_tools.h"

namespace quorvan {

// The answer of a repair or check: success and a message for the user.
struct RepairOutcome {
  bool success = false;
  std::string message;
};

// Where the repairs act. The defaults are the machine's own; tests pass their own.
struct TroubleshootingHost {
  std::optional<std::filesystem::path> system_directory;
  std::filesystem::path spool_directory = "/var/spool/cups";  // the scheduler's spool
  std::chrono::milliseconds pause{1000};                      // between stopping and starting a service
  std::string search_path = "/usr/sbin:/usr/bin:/sbin:/bin";  // for the firewall commands
};

inline constexpr double SYSTEM_TOOL_SECONDS = 30.0;
inline constexpr double PRINTER_CHECK_SECONDS = 2.0;
inline constexpr std::string_view REPAIR_COMMAND_INCOMPLETE = "The Windows repair command could not be completed.";

// One run of a trusted tool with fixed arguments, without a shell, at most `seconds`. Success is
// exit code 0; the output is the trimmed standard output followed by the trimmed standard error.
// A tool that cannot start or run out of time answers (false, REPAIR_COMMAND_INCOMPLETE). Throws
// WindowsSystemPathError when the tool is missing or not trusted.
RepairOutcome run_system_tool(SystemTool tool, const std::vector<std::string>& arguments,
                              const TroubleshootingHost& host = {}, double seconds = SYSTEM_TOOL_SECONDS);

// Restarts the print scheduler (cups).
RepairOutcome restart_print_spooler(const TroubleshootingHost& host = {});
// Stops the scheduler, deletes the plain files directly in its spool directory, starts it again.
RepairOutcome clear_print_queue(const TroubleshootingHost& host = {});
// Restarts the scanner service (saned).
RepairOutcome restart_wia_service(const TroubleshootingHost& host = {});
// Whether a printer answers on TCP port 9100 or 631 (2 seconds each).
RepairOutcome ping_printer(std::string_view ip_address);
// Moves interfaces of the public firewall zone into the home zone (firewalld); nothing to do
// without an active firewalld.
RepairOutcome check_and_fix_network_profile(const TroubleshootingHost& host = {});
// Opens the firewall for Samba (firewalld service or ufw application rule) when one is active.
RepairOutcome check_and_fix_firewall(const TroubleshootingHost& host = {});

}  // namespace quorvan
