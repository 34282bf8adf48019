#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/errors.h"

namespace quorvan {

// The only operating-system programs this program runs, each by a fixed path relative to the
// system directory, never through a search path or the working directory.
enum class SystemTool {
  SHELL,             // the script interpreter (bash)
  SERVICE_MANAGER,   // service restarts (systemctl)
  PACKAGE_MANAGER,   // package repair and driver packages (apt-get)
  ELEVATION,         // administrator prompts (pkexec)
  MSIEXEC,           // Windows Installer (msiexec.exe)
  SC,                // Service Control Manager (sc.exe)
  NET,               // net.exe
  NETSH,             // netsh.exe
  POWERSHELL,        // the Windows script interpreter (WindowsPowerShell\v1.0\powershell.exe)
};

// The path of a tool relative to the system directory.
std::string_view system_tool_relative_path(SystemTool tool);

// Raised with "Windows system directory is unavailable." or
// "Trusted Windows tool is missing or invalid.".
class WindowsSystemPathError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

inline constexpr std::string_view SYSTEM_DIRECTORY_UNAVAILABLE = "Windows system directory is unavailable.";
inline constexpr std::string_view TRUSTED_TOOL_INVALID = "Trusted Windows tool is missing or invalid.";

// The absolute system directory. Throws WindowsSystemPathError.
std::filesystem::path system_directory();

// True when the path itself (not followed) is a regular file and not a link.
bool is_regular_non_reparse_file(const std::filesystem::path& path);

// The canonical absolute path of a tool below `root` (default: the system directory): the
// candidate must be a regular file, not a link, whose canonical path lies inside the canonical
// root and whose content starts with the executable magic. Throws WindowsSystemPathError.
std::filesystem::path system_tool_path(SystemTool tool,
                                       const std::optional<std::filesystem::path>& root = std::nullopt);
// The same checks for any file named relative to the system directory.
std::filesystem::path trusted_system_file(const std::filesystem::path& relative_path,
                                          const std::optional<std::filesystem::path>& root = std::nullopt);

// True when `path` equals `root` or lies below it (both canonical, compared by components).
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quorvan
