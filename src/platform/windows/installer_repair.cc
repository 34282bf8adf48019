#include "platform/installer_repair.h"

#include <windows.h>

#include <algorithm>
#include <cctype>

namespace quorvan {

// Windows Installer reinstalls every file and rewrites the product's machine and user registry
// entries and shortcuts ("/famus"), without restarting, with a verbose log.
InstallerRepairCommand installer_repair_command(const std::string& product_code, const std::filesystem::path& log_path) {
  std::string code = product_code;
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
  return {SystemTool::MSIEXEC, {"/famus", "{" + code + "}", "/norestart", "/L*v", log_path.string()}};
}

std::string installer_repair_outcome(int exit_code) {
  switch (exit_code) {
    case ERROR_SUCCESS:
    case ERROR_SUCCESS_REBOOT_REQUIRED:
    case ERROR_SUCCESS_REBOOT_INITIATED:
      return "completed";
    case ERROR_INSTALL_USEREXIT:
    case ERROR_CANCELLED:
      return "cancelled";
    default:
      return "failed";
  }
}

}  // namespace quorvan
