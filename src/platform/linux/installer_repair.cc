#include "platform/installer_repair.h"

#include "core/process_launch.h"
#include "core/updates/installer_identity.h"

namespace quorvan {

std::vector<std::string> package_repair_arguments(const std::filesystem::path& log_path) {
  return {"install",
          "--reinstall",
          "--yes",
          "-o", "Dpkg::Options::=--force-confdef",
          "-o", "Dpkg::Options::=--force-confold",
          "-o", "Dir::Log::Terminal=" + log_path.string(),
          INSTALLED_PACKAGE_NAME};
}

// The package manager reinstalls the package; the package name, not the product code, names it.
InstallerRepairCommand installer_repair_command(const std::string&, const std::filesystem::path& log_path) {
  return {SystemTool::PACKAGE_MANAGER, package_repair_arguments(log_path)};
}

// pkexec's own exit codes tell a dismissed prompt and a refused one from the reinstall's outcome.
std::string installer_repair_outcome(int exit_code) {
  if (exit_code == 0) return "completed";
  if (exit_code == PKEXEC_DISMISSED_EXIT_CODE) return "cancelled";
  if (exit_code == PKEXEC_REFUSED_EXIT_CODE) return "launch_failed";
  return "failed";
}

}  // namespace quorvan
