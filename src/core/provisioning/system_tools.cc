/*
 * Turns a tool identifier into the canonical path of an executable below the system directory, or
 * throws. system_tool_path looks up the relative name and passes it to trusted_system_file, which
 * checks the shape of the name, the kind of file, its resolved location and its leading bytes, in
 * that order. Nothing is cached, so each call examines the file system again.
 */
#include "core/provisioning/system_tools.h"

#include <string>

#include "platform/executable_image.h"
#include "platform/file_status.h"

namespace quorvan {

std::string_view system_tool_relative_path(SystemTool tool) {
  switch (tool) {
    case SystemTool::SHELL:
      return "bash";
    case SystemTool::SERVICE_MANAGER:
      return "systemctl";
    case SystemTool::PACKAGE_MANAGER:
      return "apt-get";
    case SystemTool::ELEVATION:
      return "pkexec";
    case SystemTool::MSIEXEC:
      return "msiexec.exe";
    case SystemTool::SC:
      return "sc.exe";
    case SystemTool::NET:
      return "net.exe";
    case SystemTool::NETSH:
      return "netsh.exe";
    case SystemTool::POWERSHELL:
      return "WindowsPowerShell/v1.0/powershell.exe";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. Without a
  // default case, compilers can warn when a new tool is not handled.
  throw ValueError("tool must be a SystemTool");
}

std::filesystem::path system_directory() {
  auto directory = system_directory_path();
  if (!directory || !directory->is_absolute()) throw WindowsSystemPathError(std::string(SYSTEM_DIRECTORY_UNAVAILABLE));
  return *directory;
}

bool is_regular_non_reparse_file(const std::filesystem::path& path) {
  auto status = status_without_following(path);
  return status && status->kind == FileKind::regular;
}

// Compares whole components, so /usr/binary is not within /usr/bin although the text begins alike.
// The test is purely lexical: ".." and links must be resolved beforehand.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::filesystem::path system_tool_path(SystemTool tool, const std::optional<std::filesystem::path>& root) {
  return trusted_system_file(std::string(system_tool_relative_path(tool)), root);
}

std::filesystem::path trusted_system_file(const std::filesystem::path& relative_path,
                                          const std::optional<std::filesystem::path>& root) {
  std::filesystem::path base = root ? *root : system_directory();
  const std::string invalid(TRUSTED_TOOL_INVALID);
  // Joining an absolute path would discard the base: "/usr/bin" / "/tmp/x" is "/tmp/x".
  if (!base.is_absolute() || relative_path.empty() || relative_path.is_absolute() || relative_path.has_root_name())
    throw WindowsSystemPathError(invalid);
  std::filesystem::path candidate = base / relative_path;
  // Must look at the unresolved candidate, because the canonical path no longer shows that the
  // last component was a link. A linked parent directory gets past this check and is judged by the
  // containment test below.
  if (!is_regular_non_reparse_file(candidate)) throw WindowsSystemPathError(invalid);
  auto canonical_root = final_path(base);
  auto canonical_candidate = final_path(candidate);
  if (!canonical_root || !canonical_candidate || !path_is_within(*canonical_candidate, *canonical_root) ||
      *canonical_candidate == *canonical_root)
    throw WindowsSystemPathError(invalid);
  auto magic = read_leading_bytes(*canonical_candidate, EXECUTABLE_MAGIC.size());
  if (!magic || *magic != EXECUTABLE_MAGIC) throw WindowsSystemPathError(invalid);
  return *canonical_candidate;
}

}  // namespace quorvan
