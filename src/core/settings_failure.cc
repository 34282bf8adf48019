/*
 * Prefixes a settings error's reason with the general unreadable message, unless they are
 * identical.
 */
#include "core/settings_failure.h"

namespace quorvan {

std::string settings_failure_text(const SettingsError& error) {
  std::string reason = error.what();
  if (reason == SETTINGS_UNREADABLE_MESSAGE) return reason;
  return std::string(SETTINGS_UNREADABLE_MESSAGE) + " " + reason;
}

}  // namespace quorvan
