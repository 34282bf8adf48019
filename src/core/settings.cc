#include "core/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>

#include "core/strict_json.h"

namespace quorvan {

Settings load_settings(const std::filesystem::path& path, bool check_owner) {
  Settings settings;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return settings;
    throw SettingsError("Settings file cannot be read.");
  }
  if (!S_ISREG(info.st_mode)) throw SettingsError("Settings file is not a regular file.");
  if (check_owner && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH))))
    throw SettingsError("Settings file must be owned by root and writable only by root.");

  Json document;
  try {
    document = read_strict_json(read_file_capped(path, MAX_SETTINGS_BYTES));
  } catch (const FileTooLargeError&) {
    throw SettingsError("Settings file is too large.");
  } catch (const JsonReadError&) {
    throw SettingsError("Settings file is not valid JSON.");
  } catch (const RuntimeError&) {
    throw SettingsError("Settings file cannot be read.");
  }
  if (!document.is_object()) throw SettingsError("Settings file must hold a JSON object.");

  const std::map<std::string, std::string*> fields = {
      {"machine_center_origin", &settings.machine_center_origin},
      {"machine_center_ca_bundle", &settings.machine_center_ca_bundle},
      {"error_reporting_dsn", &settings.error_reporting_dsn},
      {"update_test_harness_origin", &settings.update_test_harness_origin},
      {"fallback_scan_password", &settings.fallback_scan_password},
  };
  for (const auto& [key, value] : document.items()) {
    auto field = fields.find(key);
    if (field == fields.end()) throw SettingsError("Settings file has an unknown member: " + key);
    if (!value.is_string()) throw SettingsError("Settings member " + key + " must be a string.");
    *field->second = value.get<std::string>();
  }
  if (!settings.fallback_scan_password.empty() && (info.st_mode & S_IROTH))
    throw SettingsError("Settings file holds a secret and must not be readable by other users.");
  return settings;
}

}  // namespace quorvan
