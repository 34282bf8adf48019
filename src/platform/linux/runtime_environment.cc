/*
 * Looks up a base directory by a Windows-style variable name, preferring the environment's own
 * value and otherwise a Linux default. An unknown name without a value gives nullopt.
 */
#include "platform/runtime_environment.h"

#include <cstdlib>

namespace quorvan {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> runtime_base_value(const std::string& variable) {
  if (auto value = environment(variable.c_str())) return value;
  // Defaults for an unset variable.
  if (variable == "ProgramW6432") return "/opt";
  if (variable == "ProgramData") return "/var/lib";
  if (variable == "LOCALAPPDATA") {
    // XDG_DATA_HOME wins over HOME; a relative or empty one is passed over. HOME "/home/u" gives
    // "/home/u/.local/share".
    if (auto xdg = environment("XDG_DATA_HOME"); xdg && is_absolute_base(*xdg)) return xdg;
    if (auto home = environment("HOME"); home && is_absolute_base(*home)) return *home + "/.local/share";
  }
  return std::nullopt;
}

bool is_absolute_base(const std::string& text) { return !text.empty() && text.front() == '/'; }

}  // namespace quorvan
