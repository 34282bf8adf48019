#pragma once

#include <string>

#include "core/settings.h"

namespace quorvan {

// The settings file exists but this process may not read it (settings.json is meant to be
// readable by everyone; only a file of an earlier installation that still holds the fallback scan
// password is closed to other users).
// The Windows build's settings live in a registry key instead.
#ifdef _WIN32
inline constexpr const char* SETTINGS_UNREADABLE_MESSAGE = "Settings key cannot be read.";
#else
inline constexpr const char* SETTINGS_UNREADABLE_MESSAGE = "Settings file cannot be read.";
#endif

// What a mode tells its user when the settings failed: SETTINGS_UNREADABLE_MESSAGE, followed by
// the reason when the error names a more precise one.
std::string settings_failure_text(const SettingsError& error);

}  // namespace quorvan
