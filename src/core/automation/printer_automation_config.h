#pragma once

// One printer job as the automation pipeline runs it, built from a canonical printer
// configuration payload.

#include <string>

#include "core/automation/printer_config_schema.h"
#include "core/strict_json.h"

namespace quorvan {

inline constexpr const char* DEFAULT_ADDRESS_BOOK_NAME = "ScanFolder";
inline constexpr const char* DEFAULT_DEVICE_ADMIN_USERNAME = "admin";
inline constexpr double DEFAULT_PROBE_TIMEOUT_SECONDS = 4.0;

struct PrinterAutomationConfig {
  std::string printer_ip;
  PrinterProvisionMode provision_mode = PrinterProvisionMode::vendor_tcpip;
  std::string address_book_name = DEFAULT_ADDRESS_BOOK_NAME;
  std::string vendor = "Ricoh";
  std::string scan_password;  // empty: the fallback scan password
  double probe_timeout = DEFAULT_PROBE_TIMEOUT_SECONDS;
  std::string ricoh_admin_username = DEFAULT_DEVICE_ADMIN_USERNAME;
  std::string ricoh_admin_password;
  bool replace_duplicate = false;
  bool force_add_duplicate = false;
  std::string canon_admin_username = DEFAULT_DEVICE_ADMIN_USERNAME;
  std::string canon_admin_password;
  std::string pantum_admin_username = DEFAULT_DEVICE_ADMIN_USERNAME;
  std::string pantum_admin_password;
  std::string canon_address_type = "SMB";
  std::string canon_address_list;
  bool canon_backup = true;
  std::string machine_center_base_url;
  std::string machine_center_username;  // carried, not used by the pipeline
  std::string machine_center_password;  // carried, not used by the pipeline
  std::string machine_center_api_key;   // carried, not used by the pipeline
  std::string machine_code;
  bool report_counters = false;
  std::string printer_name;  // empty: the default queue name
};

// Builds a job from a canonical payload. Text fields other than secrets are trimmed; an empty
// address-book name, vendor, administrator name or Canon address type takes its default; a null
// secret counts as empty; absent keys take the defaults; "snmp_community" is accepted and
// ignored. Throws ConfigSchemaError: "Configuration must be an object.", "Configuration contains
// an unknown field.", "Configuration is missing a required field.", the provision-mode message,
// "{field} has an invalid value." for a value of the wrong type and "{field} must be a boolean.".
PrinterAutomationConfig config_from_mapping(const Json& data);

}  // namespace quorvan
