/*
 * Builds the application's directories by joining a base, the application directory and at most
 * one fixed subfolder. The public functions differ only in the variable and subfolder they hand to
 * one helper, which takes the caller's base when there is one, looks the variable up otherwise,
 * and throws when the result is missing or not absolute.
 */
#include "core/runtime_paths.h"

#include "platform/runtime_environment.h"

namespace quorvan {
namespace {

std::filesystem::path root(const OptionalBase& base, const std::string& variable,
                           std::initializer_list<const char*> names) {
  // Text is UTF-8 on both platforms (a narrow path on Windows would be the ANSI code page).
  std::optional<std::string> value;
  if (base) {
    // u8string() yields char8_t text, a distinct type in C++20, so the bytes are copied one by one
    // into a plain string.
    std::u8string text = base->u8string();
    value = std::string(text.begin(), text.end());
  } else {
    value = runtime_base_value(variable);
  }
  // An explicit base gets the same test: a relative one throws instead of falling back to the
  // variable.
  if (!value || !is_absolute_base(*value))
    throw RuntimePathError(variable + " is unavailable.");
  std::filesystem::path path(std::u8string(value->begin(), value->end()));
  path /= APPLICATION_DIRECTORY;
  // Names must stay relative, because /= with an absolute path would discard everything joined so
  // far.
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
