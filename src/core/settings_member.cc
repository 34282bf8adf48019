/*
 * Maps a settings key, matched exactly and with case, to the string field it names. The pointer
 * aims into the caller's Settings; an unknown name gives null.
 */
#include "core/installation_settings.h"

namespace quorvan {

std::string* settings_member(Settings& settings, std::string_view name) {
  if (name == "machine_center_origin") return &settings.machine_center_origin;
  if (name == "machine_center_ca_bundle") return &settings.machine_center_ca_bundle;
  if (name == "error_reporting_dsn") return &settings.error_reporting_dsn;
  if (name == "update_test_harness_origin") return &settings.update_test_harness_origin;
  if (name == "fallback_scan_password") return &settings.fallback_scan_password;
  return nullptr;
}

}  // namespace quorvan
