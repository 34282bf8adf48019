#pragma once

// The operating system's repair of the installed product: which system tool reinstalls it, with
// which arguments, and how the tool's exit code reads.

#include <filesystem>
#include <string>
#include <vector>

#include "core/provisioning/system_tools.h"

namespace quorvan {

struct InstallerRepairCommand {
  SystemTool tool;
  std::vector<std::string> arguments;
};

// The repair of the product `product_code` (canonical lower-case UUID text) writing its log to
// `log_path`.
InstallerRepairCommand installer_repair_command(const std::string& product_code, const std::filesystem::path& log_path);

// "completed", "failed", "cancelled" (the user declined) or "launch_failed" (the repair never
// ran) for a repair process that ended with `exit_code`.
std::string installer_repair_outcome(int exit_code);

}  // namespace quorvan
