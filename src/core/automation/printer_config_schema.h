#pragma once

// The closed printer configuration payload: the one description of a printer job that crosses a
// trust boundary (setup window -> service, stored job, migrated legacy state). Every function is
// pure and reports the first violation with a fixed English message that never quotes the input.

#include <array>
#include <string>
#include <string_view>

#include "core/strict_json.h"
#include "utils/errors.h"

namespace quorvan {

// A violation of the printer configuration schema. The message is one of the fixed texts below;
// callers at the service boundary map it to a public code and never show it to the peer.
class ConfigSchemaError : public ValueError {
 public:
  using ValueError::ValueError;
};

enum class PrinterProvisionMode {
  vendor_tcpip,    // the maker's installed driver on a standard TCP/IP port
  ipp_everywhere,  // a driverless IPP Everywhere queue
};

inline constexpr std::array<std::string_view, 2> PRINTER_PROVISION_MODES = {"vendor_tcpip",
                                                                          "ipp_everywhere"};

std::string_view provision_mode_text(PrinterProvisionMode mode);

// Every key a payload may carry (25).
inline constexpr std::array<std::string_view, 25> PRINTER_CONFIG_FIELDS = {
    "printer_ip",
    "provision_mode",
    "vendor",
    "probe_timeout",
    "canon_address_type",
    "machine_center_base_url",
    "machine_code",
    "printer_name",
    "address_book_name",
    "canon_admin_username",
    "ricoh_admin_username",
    "pantum_admin_username",
    "machine_center_username",
    "canon_backup",
    "report_counters",
    "replace_duplicate",
    "force_add_duplicate",
    "canon_address_list",
    "scan_password",
    "snmp_community",
    "canon_admin_password",
    "ricoh_admin_password",
    "pantum_admin_password",
    "machine_center_api_key",
    "machine_center_password",
};

// Keys whose values are secrets; public projections carry "has_<key>" booleans instead.
inline constexpr std::array<std::string_view, 7> SECRET_FIELDS = {
    "scan_password",          "snmp_community",         "canon_admin_password",
    "ricoh_admin_password",   "pantum_admin_password",  "machine_center_api_key",
    "machine_center_password",
};

// Keys that are never allowed: unknown in a payload, dropped silently from a legacy job.
inline constexpr std::array<std::string_view, 5> FORBIDDEN_FIELDS = {
    "shell", "command", "executable", "scan_folder", "registry_key",
};

// Order of the presence booleans that public_printer_payload appends.
inline constexpr std::array<std::string_view, 7> PUBLIC_PRESENCE_ORDER = {
    "scan_password",         "ricoh_admin_password",    "canon_admin_password",
    "pantum_admin_password", "machine_center_password", "machine_center_api_key",
    "snmp_community",
};

bool is_printer_config_field(std::string_view key);
bool is_secret_field(std::string_view key);

// What a payload says about one stored secret.
struct SecretUpdate {
  enum class Mode {
    preserve,  // key absent: keep the stored secret
    clear,     // key present with null: remove the stored secret
    replace,   // key present with a valid string: store `value`
  };
  Mode mode = Mode::preserve;
  std::string value;  // empty unless mode is replace

  bool operator==(const SecretUpdate&) const = default;
};

// Text rules shared with the protocol's result schemas.
// Exactly four dot-separated decimal octets (no leading zeros) inside 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(std::string_view text);
// True when `allowed_origin` is an https origin without user, path, query or fragment (port
// 1-65535 when written) and `value` equals it character for character.
bool matches_allowed_origin(std::string_view value, std::string_view allowed_origin);
// A string of at most 256 code points, none below U+0020 (empty allowed).
bool is_valid_secret_text(std::string_view text);

// Returns the mode for "vendor_tcpip" or "ipp_everywhere"; otherwise throws ConfigSchemaError
// "Provision mode must be vendor_tcpip or ipp_everywhere.".
PrinterProvisionMode validate_provision_mode(const Json& value);

// Windows print-queue name: 1-200 printable code points, no leading or trailing white space,
// none of \ , * ? [ ]. Returns the name unchanged; throws a plain ValueError otherwise.
std::string validate_printer_name(const Json& value);
inline constexpr std::string_view PRINTER_NAME_MESSAGE =
    "Enter a printer name of 1\u2013200 characters without commas, backslashes, or wildcard "
    "characters.";

// The SecretUpdate for one secret key of a payload. Throws ConfigSchemaError "Unknown secret
// field." for a key that is not a secret key and "Secret has an invalid value." for a present
// value that is neither null nor a valid secret string.
SecretUpdate secret_update(const Json& payload, std::string_view field);

// Validates a full payload (patch false: printer_ip and provision_mode required) or a partial
// update (patch true) and returns a new object holding exactly the input's keys, in the input's
// order, each with its canonical value. A secret may be null (no secret / remove the stored one).
// Throws ConfigSchemaError on the first violation.
Json validate_printer_payload(const Json& payload, bool patch, std::string_view allowed_machine_center_origin);

// Every allowed non-secret key of the payload in its order, followed by the seven
// "has_<secret>" booleans in PUBLIC_PRESENCE_ORDER (true for a non-empty string secret).
// Never throws; a non-object gives just the seven false booleans.
Json public_printer_payload(const Json& payload);

// Turns one job of a legacy configuration into a canonical full payload: forbidden keys and
// "scan_username" dropped, provision mode forced to vendor_tcpip, defaults filled in.
Json sanitize_legacy_job(const Json& raw, std::string_view allowed_machine_center_origin);

// Turns a legacy service configuration into {"enabled": false, "run_on_start": false,
// "repeat_interval_seconds": n, "jobs": [...sanitised jobs...]}; one bad job fails it all.
Json sanitize_legacy_service_config(const Json& raw, std::string_view allowed_machine_center_origin);

// Turns a legacy counter target (exactly ten keys) into today's form with "enabled" false.
Json sanitize_legacy_counter_target(const Json& raw, std::string_view allowed_machine_center_origin);

}  // namespace quorvan
