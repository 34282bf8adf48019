/*
 * Checks two kinds of parsed legacy JSON and hands back a copy whose unwanted members are
 * overwritten. Both functions go the same way: object test, exact key set, then the members one by
 * one, and the first broken rule throws LegacyStateError. The key test must come first, because
 * the later lookups on a const object have no defined result for a missing key. The input is not
 * changed.
 */
#include "core/migration/legacy_state_rules.h"

#include <array>
#include <set>
#include <string>

#include "core/unicode_text.h"

namespace quorvan {
namespace {

// Equal size plus presence of each listed key rules out extra keys, provided the list has no
// repeats. With eight listed keys, a ninth member fails on size and a misspelt one fails in the
// loop.
bool has_exactly(const Json& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  for (std::string_view key : keys)
    if (!object.contains(std::string(key))) return false;
  return true;
}

bool is_whole_number(const Json& value) {
  // The unsigned test runs first so that a value beyond the signed 64-bit range is not converted
  // and taken for negative. A float such as 2.0 is refused.
  return value.is_number_integer() && (value.is_number_unsigned() || value.get<std::int64_t>() >= 0);
}

// Text of min..max characters, all printable; with min >= 1 also not blank.
bool is_bounded_printable(const Json& value, std::size_t min, std::size_t max) {
  return value.is_string() && is_printable_text_of_length(value.get_ref<const std::string&>(), min, max);
}

}  // namespace

Json sanitize_legacy_counter_status(const Json& raw) {
  if (!raw.is_object()) throw LegacyStateError("Legacy counter status must be an object.");
  if (!has_exactly(raw, {"message", "reporting", "reading_at", "result_code", "last_attempt_at",
                         "last_success_at", "latest_counters", "last_automatic_attempt_date"}))
    throw LegacyStateError("Legacy counter status fields are invalid.");
  if (!raw["reporting"].is_boolean()) throw LegacyStateError("Legacy counter status flag is invalid.");
  const Json& counters = raw["latest_counters"];
  if (!counters.is_object()) throw LegacyStateError("Legacy counters are invalid.");
  static const std::set<std::string> COUNTER_KEYS = {"color", "total", "black_and_white"};
  // Only the keys that are there get checked, so an empty object or {"total": 12} passes, while
  // {"total": -1} throws.
  for (const auto& [key, value] : counters.items())
    if (!COUNTER_KEYS.count(key) || !is_whole_number(value))
      throw LegacyStateError("Legacy counters are invalid.");
  for (const char* key : {"message", "reading_at", "result_code", "last_attempt_at", "last_success_at",
                          "last_automatic_attempt_date"}) {
    const Json& text = raw[key];
    if (!text.is_string()) throw LegacyStateError("Legacy counter status text is invalid.");
    auto length = code_point_length(text.get_ref<const std::string&>());
    // There is no lower limit, and a text whose length cannot be determined is refused like one of
    // 1025 characters.
    if (!length || *length > 1024) throw LegacyStateError("Legacy counter status text is invalid.");
  }
  Json copy = raw;
  copy["reporting"] = false;
  return copy;
}

Json sanitize_legacy_machine_profile(const Json& raw, std::string_view machine_center_origin) {
  if (!raw.is_object()) throw LegacyStateError("Legacy machine profile must be an object.");
  if (!has_exactly(raw, {"schema_version", "machine_code", "customer_name", "machine_model", "serial_number",
                         "ip_address", "location", "vendor", "metadata", "fetched_at", "backend_base_url",
                         "printer_id", "expires_at", "address_book"}))
    throw LegacyStateError("Legacy machine profile fields are invalid.");
  const Json& version = raw["schema_version"];
  // The type test guards the conversion: "1" and 1.0 are refused before get is reached.
  if (!version.is_number_integer() || version.get<std::int64_t>() != 1)
    throw LegacyStateError("Legacy machine profile schema is not supported.");
  if (!is_bounded_printable(raw["machine_code"], 1, 64))
    throw LegacyStateError("Legacy machine profile machine_code is invalid.");
  for (const char* key : {"customer_name", "machine_model", "serial_number", "location"})
    if (!is_bounded_printable(raw[key], 0, 256))
      throw LegacyStateError(std::string("Legacy machine profile ") + key + " is invalid.");
  for (const char* key : {"ip_address", "vendor", "fetched_at", "expires_at"})
    if (!is_bounded_printable(raw[key], 0, 64))
      throw LegacyStateError(std::string("Legacy machine profile ") + key + " is invalid.");
  const Json& origin = raw["backend_base_url"];
  // An exact comparison: a trailing slash or another letter case makes the origin differ.
  if (!origin.is_string() || origin.get_ref<const std::string&>() != machine_center_origin)
    throw LegacyStateError("Legacy machine profile backend_base_url is invalid.");
  const Json& printer_id = raw["printer_id"];
  if (!printer_id.is_null()) {
    bool valid = printer_id.is_string() && is_printable_text(printer_id.get_ref<const std::string&>());
    // A value that is not printable text leaves length empty, so the single test below refuses it
    // together with lengths of 0 or 129.
    auto length = valid ? code_point_length(printer_id.get_ref<const std::string&>()) : std::nullopt;
    if (!length || *length < 1 || *length > 128)
      throw LegacyStateError("Legacy machine profile printer_id is invalid.");
  }
  Json copy = raw;
  // Both members are replaced whatever they held, which is why only their presence was checked
  // above.
  copy["metadata"] = Json::object();
  copy["address_book"] = nullptr;
  return copy;
}

}  // namespace quorvan
