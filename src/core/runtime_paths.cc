#include "core/runtime_paths.h"

#include <cstdlib>

namespace quorvan {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Linux defaults for an unset variable; nullopt when none applies.
std::optional<std::string> unset_default(const std::string& variable) {
  if (variable == "ProgramW6432") return "/opt";
  if (variable == "ProgramData") return "/var/lib";
  if (variable == "LOCALAPPDATA") {
    if (auto xdg = environment("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return xdg;
    if (auto home = environment("HOME"); home && !home->empty() && home->front() == '/')
      return *home + "/.local/share";
  }
  return std::nullopt;
}

std::filesystem::path root(const OptionalBase& base, const std::string& variable,
                           std::initializer_list<const char*> names) {
  std::optional<std::string> value;
  if (base) {
    value = base->string();
  } else {
    value = environment(variable.c_str());
    if (!value) value = unset_default(variable);
  }
  if (!value || value->empty() || value->front() != '/')
    throw RuntimePathError(variable + " is unavailable.");
  std::filesystem::path path(*value);
  path /= APPLICATION_DIRECTORY;
  for (const char* name : names) path /= name;
  return path;
}

}  // namespace

std::filesystem::path install_root(const OptionalBase& base) { return root(base, "ProgramW6432", {}); }
std::filesystem::path machine_state_root(const OptionalBase& base) { return root(base, "ProgramData", {}); }
std::filesystem::path service_state_root(const OptionalBase& base) { return root(base, "ProgramData", {"Service"}); }
std::filesystem::path shared_state_root(const OptionalBase& base) { return root(base, "ProgramData", {"Shared"}); }
std::filesystem::path installer_staging_root(const OptionalBase& base) {
  return root(base, "ProgramData", {"InstallerStaging"});
}
std::filesystem::path installer_log_root(const OptionalBase& base) { return root(base, "ProgramData", {"InstallerLogs"}); }
std::filesystem::path user_state_root(const OptionalBase& base) { return root(base, "LOCALAPPDATA", {"User"}); }
std::filesystem::path user_log_root(const OptionalBase& base) { return root(base, "LOCALAPPDATA", {"Logs"}); }
std::filesystem::path update_cache_root(const OptionalBase& base) { return root(base, "LOCALAPPDATA", {"Cache"}); }

}  // namespace quorvan
