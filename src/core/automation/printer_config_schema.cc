/*
 * Checks printer configuration payloads against a closed set of fields and rebuilds them as
 * canonical JSON, refusing the whole document at the first bad key or value.
 * validate_printer_payload is the centre: it checks the keys, then passes each value through
 * canonical_value. The legacy sanitizers reduce older documents to known fields; a legacy job is
 * filled with defaults and then goes through that same validator, while a counter target has its
 * own checks. Other functions work on single fields or produce a view without secrets. Error
 * messages name a field at most and do not repeat the rejected value.
 */
#include "core/automation/printer_config_schema.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/unicode_text.h"

namespace quorvan {
namespace {

constexpr const char* NOT_OBJECT = "Configuration must be an object.";
constexpr const char* KEYS_NOT_STRINGS = "Configuration keys must be strings.";
constexpr const char* DUPLICATE_FIELD = "Duplicate configuration field.";
constexpr const char* UNKNOWN_FIELD = "Configuration contains an unknown field.";
constexpr const char* MISSING_FIELD = "Configuration is missing a required field.";
constexpr const char* PRIVATE_IP = "Printer IP must be a private IPv4 address.";
constexpr const char* ORIGIN_NOT_ALLOWED = "Machine Center origin is not allowed.";
constexpr const char* PROVISION_MODE = "Provision mode must be vendor_tcpip or ipp_everywhere.";
constexpr const char* VENDOR = "Vendor must be Ricoh, Canon, or Pantum.";
constexpr const char* PROBE_TIMEOUT = "Probe timeout is invalid.";
constexpr const char* CANON_ADDRESS_TYPE = "Canon address type must be SMB.";
constexpr const char* SECRET_INVALID = "Secret has an invalid value.";
constexpr const char* UNKNOWN_SECRET = "Unknown secret field.";
constexpr const char* LEGACY_SECRET = "Legacy secret has an invalid value.";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// These need 1 to 64 printable characters, so an empty name is refused. sanitize_legacy_job
// therefore replaces or drops some empty names before it validates.
constexpr std::array<std::string_view, 5> NAME_FIELDS = {
    "address_book_name", "canon_admin_username", "ricoh_admin_username", "pantum_admin_username",
    "machine_center_username"};
constexpr std::array<std::string_view, 4> BOOLEAN_FIELDS = {"canon_backup", "report_counters",
                                                            "replace_duplicate", "force_add_duplicate"};

// Steps shared by every closed document here: an object whose keys are unrepeated strings.
// Keys of a parsed Json are always strings; repeats can only appear in a hand-built object.
void check_object_keys(const Json& value, const char* not_object_message) {
  if (!value.is_object()) throw ConfigSchemaError(not_object_message);
  // The set holds views into the object's own keys, which is sound because value is not changed
  // while the set lives.
  std::unordered_set<std::string_view> seen;
  seen.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (!is_valid_utf8(key)) throw ConfigSchemaError(KEYS_NOT_STRINGS);
    if (!seen.insert(key).second) throw ConfigSchemaError(DUPLICATE_FIELD);
  }
}

// The string test has to come first, since get_ref throws the JSON library's own type error on any
// other kind of value.
bool is_printable_field(const Json& value, std::size_t min, std::size_t max) {
  return value.is_string() && is_printable_text_of_length(value.get_ref<const std::string&>(), min, max);
}

std::string field_message(std::string_view key, std::string_view tail) {
  std::string message(key);
  message += tail;
  return message;
}

// Validates one allowed key's value and returns its canonical form.
Json canonical_value(std::string_view key, const Json& value, std::string_view origin) {
  // The key must already have passed is_printer_config_field. Whatever matches no branch is judged
  // by the secret rule at the end, so a new allowed field needs its own branch or it will be
  // accepted as text or null.
  if (key == "printer_ip") {
    if (!value.is_string() || !is_private_ipv4(value.get_ref<const std::string&>()))
      throw ConfigSchemaError(PRIVATE_IP);
    return value;
  }
  if (key == "provision_mode") {
    validate_provision_mode(value);
    return value;
  }
  if (key == "vendor") {
    if (!value.is_string()) throw ConfigSchemaError(VENDOR);
    const auto& text = value.get_ref<const std::string&>();
    if (text != "Ricoh" && text != "Canon" && text != "Pantum") throw ConfigSchemaError(VENDOR);
    return value;
  }
  if (key == "probe_timeout") {
    if (!value.is_number()) throw ConfigSchemaError(PROBE_TIMEOUT);
    double seconds = value.get<double>();
    // The range is written as a negated test so that NaN, for which both comparisons are false, is
    // refused as well. 0.5 and 15.0 themselves pass.
    if (!(seconds >= 0.5 && seconds <= 15.0)) throw ConfigSchemaError(PROBE_TIMEOUT);
    // Rebuilding the value from the double gives one canonical type: an integer 4 comes out as
    // 4.0.
    return Json(seconds);
  }
  if (key == "canon_address_type") {
    if (!value.is_string() || value.get_ref<const std::string&>() != "SMB")
      throw ConfigSchemaError(CANON_ADDRESS_TYPE);
    return value;
  }
  if (key == "machine_center_base_url") {
    if (!value.is_string() || !matches_allowed_origin(value.get_ref<const std::string&>(), origin))
      throw ConfigSchemaError(ORIGIN_NOT_ALLOWED);
    return value;
  }
  if (key == "machine_code" || key == "canon_address_list") {
    // Zero length is allowed, so an empty machine code or address list is valid, unlike the name
    // fields below.
    if (!is_printable_field(value, 0, 64)) throw ConfigSchemaError(field_message(key, " has an invalid value."));
    return value;
  }
  if (key == "printer_name") {
    // validate_printer_name reports with ValueError; the text is rethrown unchanged so that this
    // failure has the same type as those of the other fields.
    try {
      validate_printer_name(value);
    } catch (const ValueError& error) {
      throw ConfigSchemaError(error.what());
    }
    return value;
  }
  if (contains(NAME_FIELDS, key)) {
    if (!is_printable_field(value, 1, 64)) throw ConfigSchemaError(field_message(key, " has an invalid value."));
    return value;
  }
  if (contains(BOOLEAN_FIELDS, key)) {
    if (!value.is_boolean()) throw ConfigSchemaError(field_message(key, " must be a boolean."));
    return value;
  }
  // The remaining allowed keys are the secrets.
  if (!value.is_null() && !(value.is_string() && is_valid_secret_text(value.get_ref<const std::string&>())))
    throw ConfigSchemaError(SECRET_INVALID);
  // Null is kept and not turned into empty text, because secret_update reads null as clear and an
  // absent key as preserve.
  return value;
}

// One octet: "0" or 1-3 digits without a leading zero, at most 255.
bool parse_octet(std::string_view text, int& out) {
  // Three digits reach 999 at most, so the sum cannot overflow. out is written even on failure
  // ("256" leaves 256 and returns false), so it may be read only after true.
  if (text.empty() || text.size() > 3) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return out <= 255;
}

// At most five digits keeps the value under 100000, well inside int. Leading zeros are accepted
// here, unlike in parse_octet: "00443" counts as 443, while "0" and "65536" are refused.
bool is_valid_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

// An https origin: scheme, "//", a non-empty host with an optional port, and nothing after it.
bool is_https_origin(std::string_view origin) {
  constexpr std::string_view scheme = "https://";
  // Guarantees at least one character after the scheme and keeps the index in the next loop within
  // the text.
  if (origin.size() <= scheme.size()) return false;
  // The scheme is compared without regard to case. The cast is needed because tolower is undefined
  // for negative char values.
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(origin[i])) != scheme[i]) return false;
  std::string_view authority = origin.substr(scheme.size());
  // Path, query and fragment: a trailing "/" is already a path.
  if (authority.find_first_of("/?#") != std::string_view::npos) return false;
  if (authority.find('@') != std::string_view::npos) return false;  // user name or password
  std::string_view host = authority, port;
  // A bracketed IPv6 host contains colons itself, so it must be split off before the search for a
  // port colon. "[::1]:8443" gives the host "[::1]" and the rest ":8443".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !is_valid_port(rest.substr(1))) return false;
    }
    // The host still includes both brackets, so a size of 2 means "[]" and is refused. What stands
    // between the brackets is not checked as an address.
    return host.size() > 2;
  }
  // Splitting at the first colon makes any second one part of the port, where it fails the digit
  // test: "host:80:90" gives "80:90". "host:" fails too, with an empty port.
  std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!is_valid_port(port)) return false;
  }
  return !host.empty();
}

}  // namespace

// Relies on the order of PRINTER_PROVISION_MODES, with vendor_tcpip first and ipp_everywhere
// second. validate_provision_mode uses the same indexes in the other direction, so the two must
// change together.
std::string_view provision_mode_text(PrinterProvisionMode mode) {
  return mode == PrinterProvisionMode::vendor_tcpip ? PRINTER_PROVISION_MODES[0] : PRINTER_PROVISION_MODES[1];
}

bool is_printer_config_field(std::string_view key) { return contains(PRINTER_CONFIG_FIELDS, key); }
bool is_secret_field(std::string_view key) { return contains(SECRET_FIELDS, key); }

bool is_private_ipv4(std::string_view text) {
  int octets[4];
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // The first three octets end at a dot and the last takes all the remaining text. "10.0.0.1.5"
    // therefore hands "1.5" to parse_octet, which refuses the dot.
    std::size_t end = i < 3 ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) return false;
    if (!parse_octet(text.substr(start, end - start), octets[i])) return false;
    start = end + 1;
  }
  if (octets[0] == 10) return true;
  if (octets[0] == 172) return octets[1] >= 16 && octets[1] <= 31;
  return octets[0] == 192 && octets[1] == 168;
}

bool matches_allowed_origin(std::string_view value, std::string_view allowed_origin) {
  // The comparison is exact, with no normalising: a different letter case in the host or an added
  // ":443" is a mismatch. If the allowed origin is empty or not a bare https origin, every value
  // is refused.
  return is_https_origin(allowed_origin) && value == allowed_origin;
}

bool is_valid_secret_text(std::string_view text) {
  std::u32string decoded = decode_utf8(text);
  if (decoded.empty() && !text.empty()) return false;  // invalid UTF-8
  // The limit counts code points, not bytes, so 256 accented letters still pass.
  if (decoded.size() > 256) return false;
  // Tabs, line breaks and other characters below 0x20 are refused; spaces are allowed anywhere.
  // Empty text passes.
  return std::none_of(decoded.begin(), decoded.end(), [](char32_t c) { return c < 0x20; });
}

PrinterProvisionMode validate_provision_mode(const Json& value) {
  // The text must match a mode exactly, including case and outer spaces. Wrong types and unknown
  // texts share the throw at the end.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == PRINTER_PROVISION_MODES[0]) return PrinterProvisionMode::vendor_tcpip;
    if (text == PRINTER_PROVISION_MODES[1]) return PrinterProvisionMode::ipp_everywhere;
  }
  throw ConfigSchemaError(PROVISION_MODE);
}

std::string validate_printer_name(const Json& value) {
  const std::string message(PRINTER_NAME_MESSAGE);
  if (!value.is_string()) throw ValueError(message);
  const auto& name = value.get_ref<const std::string&>();
  std::u32string decoded = decode_utf8(name);
  // An empty result stands for an empty name or for invalid UTF-8. It must be ruled out before
  // front() and back() are called below.
  if (decoded.empty() || decoded.size() > 200) throw ValueError(message);
  if (is_unicode_space(decoded.front()) || is_unicode_space(decoded.back())) throw ValueError(message);
  for (char32_t c : decoded) {
    if (!is_printable_code_point(c)) throw ValueError(message);
    // These six characters are printable, so the test above lets them through and they need one of
    // their own.
    if (c == U'\\' || c == U',' || c == U'*' || c == U'?' || c == U'[' || c == U']') throw ValueError(message);
  }
  return name;
}

SecretUpdate secret_update(const Json& payload, std::string_view field) {
  // The field is checked before the payload, so a wrong field name is reported even when the
  // payload is not an object.
  if (!is_secret_field(field)) throw ConfigSchemaError(UNKNOWN_SECRET);
  if (!payload.is_object()) throw ConfigSchemaError(NOT_OBJECT);
  auto it = payload.find(std::string(field));
  // Three cases are kept apart: an absent key preserves the stored secret, null clears it and text
  // replaces it. Empty text counts as a replacement with an empty value, not as a clear.
  if (it == payload.end()) return {SecretUpdate::Mode::preserve, {}};
  if (it->is_null()) return {SecretUpdate::Mode::clear, {}};
  if (!it->is_string() || !is_valid_secret_text(it->get_ref<const std::string&>()))
    throw ConfigSchemaError(SECRET_INVALID);
  return {SecretUpdate::Mode::replace, it->get<std::string>()};
}

Json validate_printer_payload(const Json& payload, bool patch, std::string_view allowed_machine_center_origin) {
  check_object_keys(payload, NOT_OBJECT);
  // The keys are all checked before any value, so an unknown field is reported ahead of a missing
  // one or a bad value.
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (!is_printer_config_field(it.key())) throw ConfigSchemaError(UNKNOWN_FIELD);
  // A patch may leave out the required fields, but whatever it does contain is held to the same
  // rules as a full payload.
  if (!patch && (!payload.contains("printer_ip") || !payload.contains("provision_mode")))
    throw ConfigSchemaError(MISSING_FIELD);
  // The result is built in a new object, so the caller's payload stays unchanged when a later
  // field throws.
  Json canonical = Json::object();
  for (auto it = payload.begin(); it != payload.end(); ++it)
    canonical[it.key()] = canonical_value(it.key(), it.value(), allowed_machine_center_origin);
  return canonical;
}

Json public_printer_payload(const Json& payload) {
  Json out = Json::object();
  if (payload.is_object()) {
    // Unlike the validator, this drops unknown fields without an error. A payload that is not an
    // object yields just the presence flags, all false.
    for (auto it = payload.begin(); it != payload.end(); ++it)
      if (is_printer_config_field(it.key()) && !is_secret_field(it.key())) out[it.key()] = it.value();
  }
  for (std::string_view secret : PUBLIC_PRESENCE_ORDER) {
    bool present = false;
    if (payload.is_object()) {
      auto it = payload.find(std::string(secret));
      // Null and empty text both count as not present, so a flag is true only for a secret with
      // content.
      present = it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    }
    out["has_" + std::string(secret)] = present;
  }
  return out;
}

Json sanitize_legacy_job(const Json& raw, std::string_view allowed_machine_center_origin) {
  check_object_keys(raw, "Legacy job must be an object.");
  // Forbidden fields and scan_username are tolerated in an old job, but the copy below takes only
  // the current fields.
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    const std::string& key = it.key();
    if (!is_printer_config_field(key) && !contains(FORBIDDEN_FIELDS, key) && key != "scan_username")
      throw ConfigSchemaError("Legacy job contains an unknown field.");
  }
  Json job = Json::object();
  for (auto it = raw.begin(); it != raw.end(); ++it)
    if (is_printer_config_field(it.key())) job[it.key()] = it.value();
  // Overwrites whatever mode the old job named. This also supplies one of the two required fields,
  // so printer_ip is the one whose absence can still fail the validation.
  job["provision_mode"] = "vendor_tcpip";
  // These values repeat the defaults in PrinterAutomationConfig, for example "ScanFolder" and 4.0
  // seconds, and need to be kept in step with them.
  const std::pair<const char*, Json> defaults[] = {
      {"address_book_name", "ScanFolder"}, {"vendor", "Ricoh"},
      {"probe_timeout", 4.0},              {"ricoh_admin_username", "admin"},
      {"replace_duplicate", false},        {"force_add_duplicate", false},
      {"canon_admin_username", "admin"},   {"pantum_admin_username", "admin"},
      {"canon_address_type", "SMB"},       {"canon_address_list", ""},
      {"canon_backup", true},              {"report_counters", false},
  };
  for (const auto& [key, value] : defaults)
    if (!job.contains(key)) job[key] = value;
  // The defaults only fill absent keys, so empty names are replaced separately. Both keys exist by
  // now, so job[key] adds nothing. An empty address_book_name is not replaced and fails the
  // validation.
  for (const char* key : {"ricoh_admin_username", "canon_admin_username"})
    if (job[key] == "") job[key] = "admin";
  // Empty text would be refused by the name and origin rules, so it is treated as if the key were
  // absent.
  for (const char* key : {"machine_center_username", "machine_center_base_url"}) {
    auto it = job.find(key);
    if (it != job.end() && *it == "") job.erase(key);
  }
  // Stricter than canonical_value, which allows null: a secret in an old job must be text or
  // absent.
  for (std::string_view secret : SECRET_FIELDS) {
    auto it = job.find(std::string(secret));
    if (it != job.end() && !it->is_string()) throw ConfigSchemaError(LEGACY_SECRET);
  }
  return validate_printer_payload(job, false, allowed_machine_center_origin);
}

Json sanitize_legacy_service_config(const Json& raw, std::string_view allowed_machine_center_origin) {
  check_object_keys(raw, "Legacy service configuration must be an object.");
  // This must come before the lookups below, because operator[] on a const object has undefined
  // behaviour when the key is absent.
  for (const char* required : {"jobs", "enabled", "run_on_start"})
    if (!raw.contains(required)) throw ConfigSchemaError("Legacy service configuration fields are invalid.");
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    const std::string& key = it.key();
    if (key != "jobs" && key != "enabled" && key != "run_on_start" && key != "repeat_interval_seconds")
      throw ConfigSchemaError("Legacy service configuration fields are invalid.");
  }
  if (!raw["enabled"].is_boolean() || !raw["run_on_start"].is_boolean())
    throw ConfigSchemaError("Legacy service flags are invalid.");
  std::int64_t interval = 0;
  if (auto it = raw.find("repeat_interval_seconds"); it != raw.end()) {
    // A legacy file is taken only as the old program wrote it: a JSON integer, no fraction.
    bool valid = false;
    // Unsigned values are tested first because is_number_integer is true for them as well, and a
    // huge one could turn negative when read as a signed integer.
    if (it->is_number_unsigned()) {
      valid = it->get<std::uint64_t>() <= 86400;
    } else if (it->is_number_integer()) {
      valid = it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 86400;
    }
    if (!valid) throw ConfigSchemaError("Legacy repeat interval is invalid.");
    interval = it->get<std::int64_t>();
  }
  const Json& jobs = raw["jobs"];
  if (!jobs.is_array() || jobs.size() > 64) throw ConfigSchemaError("Legacy jobs are invalid.");
  Json sanitised = Json::array();
  // One invalid job throws and so rejects the whole configuration; no job is skipped. An empty
  // list is accepted.
  for (const Json& job : jobs) sanitised.push_back(sanitize_legacy_job(job, allowed_machine_center_origin));
  Json out = Json::object();
  // The old flags must be booleans, but their values are not carried over: the result is always
  // disabled and does not run on start.
  out["enabled"] = false;
  out["run_on_start"] = false;
  out["repeat_interval_seconds"] = interval;
  out["jobs"] = std::move(sanitised);
  return out;
}

Json sanitize_legacy_counter_target(const Json& raw, std::string_view allowed_machine_center_origin) {
  static constexpr std::array<std::string_view, 10> KEYS = {
      "model", "enabled", "printer_ip", "machine_code", "serial_number", "snmp_community",
      "machine_center_api_key", "machine_center_base_url", "machine_center_password",
      "machine_center_username"};
  check_object_keys(raw, "Legacy counter target must be an object.");
  // Ten keys, no repeats and each one in KEYS together mean that every field is present exactly
  // once. The const raw[...] lookups below depend on this.
  if (raw.size() != KEYS.size()) throw ConfigSchemaError("Legacy counter target fields are invalid.");
  for (auto it = raw.begin(); it != raw.end(); ++it)
    if (!contains(KEYS, it.key())) throw ConfigSchemaError("Legacy counter target fields are invalid.");
  if (!raw["enabled"].is_boolean()) throw ConfigSchemaError("Legacy counter target flag is invalid.");

  Json out = Json::object();
  const Json& ip = raw["printer_ip"];
  if (!ip.is_string() || !is_private_ipv4(ip.get_ref<const std::string&>())) throw ConfigSchemaError(PRIVATE_IP);
  out["printer_ip"] = ip;
  const std::pair<const char*, std::size_t> texts[] = {{"machine_code", 64}, {"model", 128}, {"serial_number", 128}};
  for (const auto& [key, max] : texts) {
    if (!is_printable_field(raw[key], 0, max)) throw ConfigSchemaError(field_message(key, " has an invalid value."));
    out[key] = raw[key];
  }
  const Json& origin = raw["machine_center_base_url"];
  // The origin is mandatory here: empty text is refused, where sanitize_legacy_job would drop the
  // key.
  if (!origin.is_string() || !matches_allowed_origin(origin.get_ref<const std::string&>(), allowed_machine_center_origin))
    throw ConfigSchemaError(ORIGIN_NOT_ALLOWED);
  out["machine_center_base_url"] = origin;
  // The minimum is 0 here, so an empty user name is kept, although the same field in a printer
  // payload needs at least one character.
  if (!is_printable_field(raw["machine_center_username"], 0, 64))
    throw ConfigSchemaError("machine_center_username has an invalid value.");
  out["machine_center_username"] = raw["machine_center_username"];
  out["enabled"] = false;
  // Null is refused, but empty text is accepted. Valid secrets are copied into the result in plain
  // text, so it must not be shown or logged as it is.
  for (const char* key : {"machine_center_password", "machine_center_api_key", "snmp_community"}) {
    const Json& secret = raw[key];
    if (!secret.is_string()) throw ConfigSchemaError(LEGACY_SECRET);
    if (!is_valid_secret_text(secret.get_ref<const std::string&>())) throw ConfigSchemaError(SECRET_INVALID);
    out[key] = secret;
  }
  return out;
}

}  // namespace quorvan
