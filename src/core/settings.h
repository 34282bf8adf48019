#pragma once

#include <filesystem>
#include <string>

#include "utils/errors.h"

namespace quorvan {

inline constexpr const char* SETTINGS_PATH = "/etc/quorvan-ai-deskwright/settings.json";
inline constexpr std::size_t MAX_SETTINGS_BYTES = 65536;

class SettingsError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Values the product leaves to each installation. Every consumer takes them explicitly so tests
// and the demo pass their own.
struct Settings {
  // The one machine-center origin that configuration may name (https, no path).
  std::string machine_center_origin = "https://machine-center.quorvan.example";
  // Optional CA bundle that lets a private machine center be trusted; empty = system store.
  std::string machine_center_ca_bundle;
  // Error-reporting DSN; empty = nothing is sent.
  std::string error_reporting_dsn;
  // Origin of the update test harness; empty = none.
  std::string update_test_harness_origin;
  // Password of the local scan account when a job carries none; empty: such a job gets a fresh
  // random password for both the account and the device entry.
  std::string fallback_scan_password;
};

// Loads the settings file. A missing file gives the defaults. The file (never a link) must be
// owned by root and writable by nobody else, in directories that only root can change
// (check_owner off for tests); a file holding a secret must not be readable by other users
// (group read is allowed for the root group only). Unknown members, non-string values, repeated
// keys and files over MAX_SETTINGS_BYTES are refused with SettingsError.
Settings load_settings(const std::filesystem::path& path = SETTINGS_PATH, bool check_owner = true);

}  // namespace quorvan
