/*
 * Turns a JSON job payload into a PrinterAutomationConfig. The shape is settled first (an object,
 * known keys, the two required keys), then each value is copied over the struct's defaults by a
 * small helper for its kind. Apart from the provision mode, values are checked for type but not
 * for range or format, so a caller that needs those limits has to run validate_printer_payload on
 * the payload first.
 */
#include "core/automation/printer_automation_config.h"

#include <string_view>

#include "core/unicode_text.h"

namespace quorvan {
namespace {

[[noreturn]] void invalid(std::string_view field) {
  throw ConfigSchemaError(std::string(field) + " has an invalid value.");
}

std::string trimmed_text(const Json& value, std::string_view field) {
  if (!value.is_string()) invalid(field);
  return strip_unicode_space(value.get_ref<const std::string&>());
}

// Secrets keep their outer spaces, which may be part of a password, and null becomes empty text
// instead of an error.
std::string secret_text(const Json& value, std::string_view field) {
  if (value.is_null()) return "";
  if (!value.is_string()) invalid(field);
  return value.get<std::string>();
}

bool boolean(const Json& value, std::string_view field) {
  if (!value.is_boolean()) throw ConfigSchemaError(std::string(field) + " must be a boolean.");
  return value.get<bool>();
}

// Callers pass trimmed text, so a value of spaces alone also ends up as the fallback.
std::string or_default(std::string text, const char* fallback) { return text.empty() ? fallback : text; }

}  // namespace

PrinterAutomationConfig config_from_mapping(const Json& data) {
  if (!data.is_object()) throw ConfigSchemaError("Configuration must be an object.");
  // Refusing unknown keys here matters because the chain below has no final else: a field added to
  // the schema without a branch there would be dropped silently.
  for (const auto& [key, value] : data.items())
    if (!is_printer_config_field(key)) throw ConfigSchemaError("Configuration contains an unknown field.");
  if (!data.contains("printer_ip") || !data.contains("provision_mode"))
    throw ConfigSchemaError("Configuration is missing a required field.");

  PrinterAutomationConfig config;
  // Two branches differ from their neighbours. A null machine_center_api_key is swapped for empty
  // text because trimmed_text refuses null, and unlike the other secrets it is trimmed. For
  // snmp_community the result is discarded, but a value that is neither text nor null still
  // throws.
  for (const auto& [key, value] : data.items()) {
    if (key == "printer_ip") config.printer_ip = trimmed_text(value, key);
    else if (key == "provision_mode") config.provision_mode = validate_provision_mode(value);
    else if (key == "address_book_name") config.address_book_name = or_default(trimmed_text(value, key), DEFAULT_ADDRESS_BOOK_NAME);
    else if (key == "vendor") config.vendor = or_default(trimmed_text(value, key), "Ricoh");
    else if (key == "scan_password") config.scan_password = secret_text(value, key);
    else if (key == "probe_timeout") {
      // Integers count as numbers too, so 4 is stored as 4.0. No range applies here; the 0.5 to 15
      // second limit belongs to canonical_value.
      if (!value.is_number()) invalid(key);
      config.probe_timeout = value.get<double>();
    } else if (key == "ricoh_admin_username") config.ricoh_admin_username = or_default(trimmed_text(value, key), DEFAULT_DEVICE_ADMIN_USERNAME);
    else if (key == "ricoh_admin_password") config.ricoh_admin_password = secret_text(value, key);
    else if (key == "replace_duplicate") config.replace_duplicate = boolean(value, key);
    else if (key == "force_add_duplicate") config.force_add_duplicate = boolean(value, key);
    else if (key == "canon_admin_username") config.canon_admin_username = or_default(trimmed_text(value, key), DEFAULT_DEVICE_ADMIN_USERNAME);
    else if (key == "canon_admin_password") config.canon_admin_password = secret_text(value, key);
    else if (key == "pantum_admin_username") config.pantum_admin_username = or_default(trimmed_text(value, key), DEFAULT_DEVICE_ADMIN_USERNAME);
    else if (key == "pantum_admin_password") config.pantum_admin_password = secret_text(value, key);
    else if (key == "canon_address_type") config.canon_address_type = or_default(trimmed_text(value, key), "SMB");
    else if (key == "canon_address_list") config.canon_address_list = trimmed_text(value, key);
    else if (key == "canon_backup") config.canon_backup = boolean(value, key);
    else if (key == "machine_center_base_url") config.machine_center_base_url = trimmed_text(value, key);
    else if (key == "machine_center_username") config.machine_center_username = trimmed_text(value, key);
    else if (key == "machine_center_password") config.machine_center_password = secret_text(value, key);
    else if (key == "machine_center_api_key") config.machine_center_api_key = trimmed_text(value.is_null() ? Json("") : value, key);
    else if (key == "machine_code") config.machine_code = trimmed_text(value, key);
    else if (key == "report_counters") config.report_counters = boolean(value, key);
    else if (key == "printer_name") config.printer_name = trimmed_text(value, key);
    else if (key == "snmp_community") secret_text(value, key);
  }
  return config;
}

}  // namespace quorvan
