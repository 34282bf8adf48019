#pragma once

#include <string>
#include <string_view>

#include "core/settings.h"

namespace quorvan {

// The Windows build's settings store: REG_SZ values named like the settings file's members under
// HKEY_LOCAL_MACHINE (64-bit view). The key must be owned by LocalSystem, Administrators or
// TrustedInstaller and writable by no other principal; with a secret, readable by none either.
inline constexpr const char* SETTINGS_REGISTRY_KEY = "Software\\Quorvan AI Deskwright\\Settings";

// The installation's settings from this platform's store: the settings file on Linux
// (load_settings), the registry key above on Windows. A missing store gives the defaults;
// anything else wrong is a SettingsError.
Settings load_installation_settings();

// The member of `settings` that a stored name refers to; nullptr for an unknown name.
std::string* settings_member(Settings& settings, std::string_view name);

}  // namespace quorvan
