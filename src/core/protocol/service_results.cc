/*
 * Checks what handlers return, builds and reads response envelopes, and splits address book
 * versions into pages. validate_action_result picks the schema by action, and the private helpers
 * below it refuse the first bad member through fail. Apart from the prepared update, which is
 * returned as it came, a full result is copied member by member into a new object with a fixed
 * order. The public_* functions prepare raw service data for the stricter result schemas.
 * encode_response and decode_response handle the envelope and the error object but not the
 * result's schema, because a response does not name its action.
 */
#include "core/protocol/service_results.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <vector>

#include "core/automation/printer_config_schema.h"
#include "core/product_version.h"
#include "core/unicode_text.h"

namespace quorvan {
namespace {

constexpr const char* INVALID_RESULT = "invalid_result";
constexpr const char* INVALID_CONFIGURATION = "invalid_configuration";
constexpr const char* INVALID_PROFILE = "invalid_machine_profile";
constexpr const char* INVALID_ITEM = "invalid_address_book_item";
constexpr const char* INVALID_PAGE = "invalid_address_book_page";
constexpr const char* INVALID_STATUS = "invalid_counter_status";
constexpr const char* INVALID_COUNTERS = "invalid_counters";
constexpr const char* INVALID_HEALTH = "invalid_printer_health";
constexpr const char* INVALID_PREPARED = "invalid_prepared_update";
constexpr const char* INVALID_CURSOR = "invalid_cursor";

// Used as an upper bound that excludes nothing.
constexpr std::uint64_t ANY = std::numeric_limits<std::uint64_t>::max();

// Being noreturn, it lets code after a failed check use a pointer or optional as present, and lets
// functions end with it instead of a return.
[[noreturn]] void fail(const char* identifier) { throw ProtocolError(identifier); }

const std::string* string_of(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// The object holds exactly `names`.
bool has_exactly(const Json& value, std::initializer_list<std::string_view> names) {
  // A value that is not an object gives false, so callers can index members right after this test
  // without checking the type themselves.
  if (!value.is_object() || value.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) { return value.contains(name); });
}

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// Printable text within [min, max] characters.
const Json& text(const Json& value, std::size_t min, std::size_t max, const char* failure) {
  // The same reference is returned, so a caller can check a member and read its string in one
  // expression. It must not outlive `value`.
  const std::string* s = string_of(value);
  if (!s || !is_printable_text_within(*s, min, max)) fail(failure);
  return value;
}

// A whole number (an integer without fraction; booleans are a separate type) within [min, max].
bool is_whole_in(const Json& value, std::uint64_t min, std::uint64_t max) {
  // Values above the signed 64-bit range exist only in the unsigned kind, so that kind is read
  // first and without narrowing.
  if (value.is_number_unsigned()) {
    std::uint64_t n = value.get<std::uint64_t>();
    return n >= min && n <= max;
  }
  if (value.is_number_integer()) {
    std::int64_t n = value.get<std::int64_t>();
    // The sign test must precede the casts: -1 cast to unsigned is the largest 64-bit value and
    // would pass when max is ANY.
    return n >= 0 && static_cast<std::uint64_t>(n) >= min && static_cast<std::uint64_t>(n) <= max;
  }
  return false;
}

const Json& whole(const Json& value, std::uint64_t min, std::uint64_t max, const char* failure) {
  if (!is_whole_in(value, min, max)) fail(failure);
  return value;
}

// Equal to 1 (an integer or a number of equal value); booleans refused.
bool is_one(const Json& value) {
  // Accepts 1 and 1.0 alike; callers write the integer constant to their output, so the spelling
  // received does not survive.
  if (value.is_number_float()) return value.get<double>() == 1.0;
  return is_whole_in(value, 1, 1);
}

// With both flags false, either case is accepted, even mixed. Prepared updates ask for upper-case
// digests and a lower-case file_id, while sha256_lower takes both.
bool is_hex(std::string_view s, std::size_t length, bool lower_only, bool upper_only) {
  if (s.size() != length) return false;
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'f';
    bool upper = c >= 'A' && c <= 'F';
    if (!(digit || (lower && !upper_only) || (upper && !lower_only))) return false;
  }
  return true;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Accepts a digest in either case and returns it in lower case, so running it on its own output
// changes nothing.
Json sha256_lower(const Json& value, const char* failure) {
  const std::string* s = string_of(value);
  if (!s || !is_hex(*s, 64, false, false)) fail(failure);
  return lower_ascii(*s);
}

// Printable text 1-255 that is not "." or ".." and holds no "/" or "\".
bool is_public_file_name(const Json& value) {
  // Separators and the two dot names are refused so that the value stays a single name and cannot
  // point into another directory.
  const std::string* s = string_of(value);
  if (!s || !is_printable_text_within(*s, 1, 255)) return false;
  if (*s == "." || *s == "..") return false;
  return s->find('/') == std::string::npos && s->find('\\') == std::string::npos;
}

// Text of at most 15 characters: empty, or a private IPv4 address.
Json private_ipv4_or_empty(const Json& value, const char* failure) {
  const std::string& s = text(value, 0, 15, failure).get_ref<const std::string&>();
  if (!s.empty() && !is_private_ipv4(s)) fail(failure);
  return value;
}

Json vendor_text(const Json& value, const char* failure) {
  static constexpr std::array<std::string_view, 4> VENDORS = {"", "Canon", "Ricoh", "Pantum"};
  // The spelling must match exactly, including case; the empty entry allows a vendor that is not
  // known.
  if (!one_of(text(value, 0, 16, failure).get_ref<const std::string&>(), VENDORS)) fail(failure);
  return value;
}

// ---------------------------------------------------------------- simple results

Json operation_result(const Json& result) {
  if (!has_exactly(result, {"result_code", "message"})) fail(INVALID_RESULT);
  const std::string* code = string_of(result["result_code"]);
  if (!code || !is_identifier(*code, 64)) fail("invalid_identifier");
  Json out = Json::object();
  out["result_code"] = result["result_code"];
  out["message"] = text(result["message"], 1, 512, INVALID_RESULT);
  return out;
}

// Only looks and never throws, so validate_action_result can choose a schema before any
// validation. The chosen schema still checks the whole object, including this member.
bool has_result_code(const Json& result, std::string_view code) {
  if (!result.is_object()) return false;
  auto it = result.find("result_code");
  return it != result.end() && it->is_string() && it->get_ref<const std::string&>() == code;
}

Json ping_result(const Json& result) {
  // Compared as a JSON boolean, so the number 1 is not taken for true.
  if (!has_exactly(result, {"pong"}) || result["pong"] != true) fail(INVALID_RESULT);
  Json out = Json::object();
  out["pong"] = true;
  return out;
}

Json health_result(const Json& result) {
  if (!has_exactly(result, {"service_state", "protocol_version"})) fail(INVALID_RESULT);
  Json out = Json::object();
  out["service_state"] = text(result["service_state"], 1, 64, INVALID_RESULT);
  if (!is_one(result["protocol_version"])) fail(INVALID_RESULT);
  out["protocol_version"] = PROTOCOL_VERSION;
  return out;
}

// Works in two passes over the same object. The first sends ordinary fields to the schema and sets
// aside the "has_" markers; the second requires one boolean marker per secret. A secret field
// under its own name is refused, so a result can tell that a secret is set but not carry its
// value.
Json configuration_result(const Json& result, std::string_view origin) {
  if (!result.is_object()) fail(INVALID_CONFIGURATION);
  Json members = Json::object();
  for (auto it = result.begin(); it != result.end(); ++it) {
    const std::string& key = it.key();
    // The four characters of "has_" are cut off before the lookup. A "has_" key whose rest is not
    // a secret falls through to the next test and must be an ordinary field to pass.
    if (key.starts_with("has_") && is_secret_field(std::string_view(key).substr(4))) continue;
    if (!is_printer_config_field(key) || is_secret_field(key)) fail(INVALID_CONFIGURATION);
    members[key] = it.value();
  }
  Json out;
  try {
    out = validate_printer_payload(members, true, origin);
  } catch (const ConfigSchemaError&) {
    std::throw_with_nested(ProtocolError(INVALID_CONFIGURATION));
  }
  for (std::string_view secret : SECRET_FIELDS) {
    std::string key = "has_" + std::string(secret);
    auto it = result.find(key);
    // A missing marker is an error, not a false, so a reader need not guess.
    if (it == result.end() || !it->is_boolean()) fail(INVALID_CONFIGURATION);
    // The markers follow the validated fields, in the order of SECRET_FIELDS.
    out[key] = *it;
  }
  return out;
}

// Like operation_result with one more member, the name of the stored file, which must be a plain
// name without a directory.
Json backup_result(const Json& result) {
  if (!has_exactly(result, {"result_code", "message", "original_filename"})) fail(INVALID_RESULT);
  const std::string* code = string_of(result["result_code"]);
  if (!code || !is_identifier(*code, 64)) fail("invalid_identifier");
  Json out = Json::object();
  out["result_code"] = result["result_code"];
  out["message"] = text(result["message"], 1, 512, INVALID_RESULT);
  if (!is_public_file_name(result["original_filename"])) fail(INVALID_RESULT);
  out["original_filename"] = result["original_filename"];
  return out;
}

// "\\server\share[\...]": two leading backslashes, at least four backslash-separated parts,
// no "/" or ":", no "." or ".." part.
bool is_smb_path(std::string_view path) {
  // Empty is valid and means that there is no share path.
  if (path.empty()) return true;
  if (!path.starts_with("\\\\")) return false;
  if (path.find_first_of("/:") != std::string_view::npos) return false;
  std::size_t parts = 0, start = 0;
  while (true) {
    std::size_t end = path.find('\\', start);
    // Splitting counts the two empty parts in front of the leading backslashes. "\\srv\scan" gives
    // "", "", "srv" and "scan", which is four and passes; "\\srv" gives three and fails.
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "." || part == "..") return false;
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts >= 4;
}

Json printer_result(const Json& result) {
  if (!has_exactly(result, {"success", "message", "vendor", "brand", "model", "smb_path", "details"}))
    fail(INVALID_RESULT);
  Json out = Json::object();
  if (!result["success"].is_boolean()) fail(INVALID_RESULT);
  bool success = result["success"].get<bool>();
  out["success"] = success;
  out["message"] = text(result["message"], 1, 512, INVALID_RESULT);
  out["vendor"] = vendor_text(result["vendor"], INVALID_RESULT);
  out["brand"] = text(result["brand"], 0, 128, INVALID_RESULT);
  out["model"] = text(result["model"], 0, 128, INVALID_RESULT);
  if (!is_smb_path(text(result["smb_path"], 0, 256, INVALID_RESULT).get_ref<const std::string&>()))
    fail(INVALID_RESULT);
  out["smb_path"] = result["smb_path"];
  const Json& details = result["details"];
  if (!details.is_object()) fail(INVALID_RESULT);
  if (!details.empty()) {
    // Details may be filled only on failure, and then with this one code alone. Successful results
    // must send an empty object.
    if (success || !has_exactly(details, {"result_code"}) || details["result_code"] != "duplicate_address_book_name")
      fail(INVALID_RESULT);
  }
  out["details"] = details;
  return out;
}

// ---------------------------------------------------------------- machine profile

constexpr std::array<std::string_view, 7> ADDRESS_BOOK_MEMBERS = {
    "id", "original_filename", "sha256", "size_bytes", "content_type", "uploaded_at", "download_status"};

// Absent, null or "" (for texts) means the member is left out.
bool omitted(const Json& book, const char* key, bool empty_text_too) {
  auto it = book.find(key);
  if (it == book.end() || it->is_null()) return true;
  return empty_text_too && it->is_string() && it->get_ref<const std::string&>().empty();
}

// Null means no address book and stays null. Unknown keys are refused before anything is copied.
// In the service projection, "download_url" and "local_path" are tolerated in the input but never
// reach the output; in a result they are an error.
Json public_address_book(const Json& book, bool service_projection) {
  if (book.is_null()) return nullptr;
  if (!book.is_object()) fail(INVALID_PROFILE);
  for (auto it = book.begin(); it != book.end(); ++it) {
    const std::string& key = it.key();
    if (one_of(key, ADDRESS_BOOK_MEMBERS)) continue;
    if (service_projection && (key == "download_url" || key == "local_path")) continue;
    fail(INVALID_PROFILE);
  }
  Json out = Json::object();
  if (!omitted(book, "id", false)) {
    const Json& id = book["id"];
    const std::string* s = string_of(id);
    // An id is a whole number from 1 or a text that cannot act as a path; it keeps the type it
    // came with.
    if (!is_whole_in(id, 1, ANY) && !(s && is_opaque_identifier(*s, 128))) fail(INVALID_PROFILE);
    out["id"] = id;
  }
  if (!omitted(book, "original_filename", true)) {
    if (!is_public_file_name(book["original_filename"])) fail(INVALID_PROFILE);
    out["original_filename"] = book["original_filename"];
  }
  if (!omitted(book, "sha256", true)) out["sha256"] = sha256_lower(book["sha256"], INVALID_PROFILE);
  // The upper bound is 32 MiB, 32 * 1024 * 1024 bytes, and zero is refused. Version items use a
  // different range.
  if (!omitted(book, "size_bytes", false)) out["size_bytes"] = whole(book["size_bytes"], 1, 33554432, INVALID_PROFILE);
  const std::pair<const char*, std::size_t> texts[] = {
      {"content_type", 128}, {"uploaded_at", 64}, {"download_status", 512}};
  for (const auto& [key, max] : texts)
    if (!omitted(book, key, true)) out[key] = text(book[key], 1, max, INVALID_PROFILE);
  return out;
}

// Serves two callers. With `service_projection` false it checks a result as it travels; with true
// it reduces a stored profile, accepting extra data in "metadata" and the address book and
// dropping it.
Json machine_profile(const Json& profile, bool service_projection, std::string_view origin) {
  if (!profile.is_object()) fail(INVALID_PROFILE);
  // An empty object is a valid profile, for a machine that has none; otherwise all the members
  // must be present.
  if (profile.empty()) return Json::object();
  if (!has_exactly(profile, {"schema_version", "machine_code", "customer_name", "machine_model", "serial_number",
                             "ip_address", "location", "vendor", "metadata", "fetched_at", "backend_base_url",
                             "printer_id", "expires_at", "address_book"}))
    fail(INVALID_PROFILE);
  Json out = Json::object();
  if (!is_one(profile["schema_version"])) fail(INVALID_PROFILE);
  out["schema_version"] = 1;
  const std::string* code = string_of(profile["machine_code"]);
  if (!code || !is_opaque_identifier(*code, 64)) fail(INVALID_PROFILE);
  out["machine_code"] = profile["machine_code"];
  out["customer_name"] = text(profile["customer_name"], 0, 128, INVALID_PROFILE);
  out["machine_model"] = text(profile["machine_model"], 0, 128, INVALID_PROFILE);
  out["serial_number"] = text(profile["serial_number"], 0, 64, INVALID_PROFILE);
  out["ip_address"] = private_ipv4_or_empty(profile["ip_address"], INVALID_PROFILE);
  out["location"] = text(profile["location"], 0, 128, INVALID_PROFILE);
  out["vendor"] = vendor_text(profile["vendor"], INVALID_PROFILE);
  const Json& metadata = profile["metadata"];
  // A result must already have empty metadata, while the projection takes any object. The output
  // is an empty object in both cases, so a projected profile passes the stricter check later.
  if (!metadata.is_object() || (!service_projection && !metadata.empty())) fail(INVALID_PROFILE);
  out["metadata"] = Json::object();
  out["fetched_at"] = text(profile["fetched_at"], 0, 64, INVALID_PROFILE);
  const std::string* backend = string_of(profile["backend_base_url"]);
  // The profile's address must match the configured origin, so a profile tied to a different
  // backend is refused.
  if (!backend || !matches_allowed_origin(*backend, origin)) fail(INVALID_PROFILE);
  out["backend_base_url"] = profile["backend_base_url"];
  const Json& printer_id = profile["printer_id"];
  const std::string* printer_text = string_of(printer_id);
  // Null is allowed here because the member itself may not be left out.
  if (!printer_id.is_null() && !is_whole_in(printer_id, 1, ANY) && !(printer_text && is_opaque_identifier(*printer_text, 128)))
    fail(INVALID_PROFILE);
  out["printer_id"] = printer_id;
  out["expires_at"] = text(profile["expires_at"], 0, 64, INVALID_PROFILE);
  out["address_book"] = public_address_book(profile["address_book"], service_projection);
  return out;
}

// ---------------------------------------------------------------- version items and pages

Json version_item(const Json& item) {
  if (!has_exactly(item, {"id", "original_filename", "uploaded_at", "sha256", "size_bytes", "active"}))
    fail(INVALID_ITEM);
  Json out = Json::object();
  out["id"] = whole(item["id"], 1, ANY, INVALID_ITEM);
  out["original_filename"] = text(item["original_filename"], 1, 255, INVALID_ITEM);
  out["uploaded_at"] = text(item["uploaded_at"], 1, 64, INVALID_ITEM);
  out["sha256"] = sha256_lower(item["sha256"], INVALID_ITEM);
  // The range is 0 to 2 GiB inclusive, so an empty file is allowed here.
  out["size_bytes"] = whole(item["size_bytes"], 0, 2147483648ULL, INVALID_ITEM);
  if (!item["active"].is_boolean()) fail(INVALID_ITEM);
  out["active"] = item["active"];
  return out;
}

Json page_result(const Json& result) {
  if (!has_exactly(result, {"items", "next_cursor"})) fail(INVALID_PAGE);
  const Json& items = result["items"];
  // The item count is limited first, which bounds the work of the loop below.
  if (!items.is_array() || items.size() > MAX_PAGE_ITEMS) fail(INVALID_PAGE);
  Json out = Json::object();
  out["items"] = Json::array();
  for (const Json& item : items) out["items"].push_back(version_item(item));
  const Json& cursor = result["next_cursor"];
  const std::string* cursor_text = string_of(cursor);
  // Only the alphabet and the length of the cursor are checked; its content is tested by
  // decode_page_cursor when it comes back.
  if (!cursor.is_null() && !(cursor_text && is_identifier(*cursor_text, 256))) fail("invalid_identifier");
  out["next_cursor"] = cursor;
  // Measured on the canonical page, after digests and member order are settled.
  // paginate_address_book_versions keeps to the same limit, so its pages pass.
  if (compact_result_bytes(out).size() > MAX_PAGED_RESULT_BYTES) fail(INVALID_PAGE);
  return out;
}

// ---------------------------------------------------------------- counter status

Json canonical_counters(const Json& counters) {
  static constexpr std::array<std::string_view, 3> NAMES = {"color", "total", "black_and_white"};
  if (!counters.is_object()) fail(INVALID_COUNTERS);
  for (auto it = counters.begin(); it != counters.end(); ++it)
    if (!one_of(it.key(), NAMES) || !is_whole_in(it.value(), 0, ANY)) fail(INVALID_COUNTERS);
  Json out = Json::object();
  for (std::string_view name : NAMES)
    if (auto it = counters.find(name); it != counters.end()) out[std::string(name)] = *it;
  return out;
}

Json toner_percent(const Json& toner) {
  static constexpr std::array<std::string_view, 4> COLOURS = {"cyan", "black", "yellow", "magenta"};
  // An empty object is refused here, unlike for counters; a status without toner data leaves the
  // whole member out.
  if (!toner.is_object() || toner.empty()) fail(INVALID_HEALTH);
  for (auto it = toner.begin(); it != toner.end(); ++it)
    if (!one_of(it.key(), COLOURS) || !is_whole_in(it.value(), 0, 100)) fail(INVALID_HEALTH);
  Json out = Json::object();
  for (std::string_view colour : COLOURS)
    if (auto it = toner.find(colour); it != toner.end()) out[std::string(colour)] = *it;
  return out;
}

// The length test comes first, and a minimum of 1 makes an empty part fail.
bool all_digits(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "0x" and eight hexadecimal digits, or "RICOH-" digits(1-10) "-" digits(1-5) "-" digits(1-5).
bool is_fault_code(std::string_view code) {
  if (code.starts_with("0x")) return is_hex(code.substr(2), 8, false, false);
  if (!code.starts_with("RICOH-")) return false;
  // The six characters of the prefix are dropped, then two dashes split the rest. For "12-3-45"
  // they are at 2 and 4, giving "12", the middle part of 4 - 2 - 1 = 1 character "3", and "45". A
  // third dash would land in the last part and fail its digit test.
  code.remove_prefix(6);
  std::size_t first = code.find('-');
  if (first == std::string_view::npos) return false;
  std::size_t second = code.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  return all_digits(code.substr(0, first), 1, 10) && all_digits(code.substr(first + 1, second - first - 1), 1, 5) &&
         all_digits(code.substr(second + 1), 1, 5);
}

Json device_faults(const Json& faults) {
  // An empty list is valid and says that no fault is reported; more than 16 is refused, not cut
  // short.
  if (!faults.is_array() || faults.size() > 16) fail(INVALID_HEALTH);
  Json out = Json::array();
  for (const Json& fault : faults) {
    if (!has_exactly(fault, {"code", "message"})) fail(INVALID_HEALTH);
    const std::string& code = text(fault["code"], 1, 64, INVALID_HEALTH).get_ref<const std::string&>();
    if (!is_fault_code(code)) fail(INVALID_HEALTH);
    Json entry = Json::object();
    entry["code"] = fault["code"];
    entry["message"] = text(fault["message"], 1, 160, INVALID_HEALTH);
    out.push_back(std::move(entry));
  }
  return out;
}

// The required names are tested first, then every key is matched against the required and the two
// optional ones. Only then are values read, so the index operators below always find their member.
// The output order is that of the assignments, with the optional members last and only if they
// were sent.
Json counter_status_result(const Json& status) {
  static constexpr std::array<std::string_view, 14> REQUIRED = {
      "service_state", "configured", "printer_ip", "model", "serial_number", "machine_code", "reporting",
      "latest_counters", "reading_at", "last_attempt_at", "last_success_at", "result_code", "message",
      "next_scheduled_report"};
  if (!status.is_object()) fail(INVALID_STATUS);
  for (std::string_view key : REQUIRED)
    if (!status.contains(key)) fail(INVALID_STATUS);
  for (auto it = status.begin(); it != status.end(); ++it)
    if (!one_of(it.key(), REQUIRED) && it.key() != "toner_percent" && it.key() != "device_faults") fail(INVALID_STATUS);
  if (status.size() > REQUIRED.size() + 2) fail(INVALID_STATUS);  // a hand-built object with repeats

  Json out = Json::object();
  const std::string& state = text(status["service_state"], 1, 64, INVALID_STATUS).get_ref<const std::string&>();
  // Only these two states are accepted, so a new service state must be added here before a status
  // can carry it.
  if (state != "running" && state != "migration_review_required") fail(INVALID_STATUS);
  out["service_state"] = state;
  if (!status["configured"].is_boolean()) fail(INVALID_STATUS);
  out["configured"] = status["configured"];
  out["printer_ip"] = private_ipv4_or_empty(status["printer_ip"], INVALID_STATUS);
  out["model"] = text(status["model"], 0, 128, INVALID_STATUS);
  out["serial_number"] = text(status["serial_number"], 0, 128, INVALID_STATUS);
  out["machine_code"] = text(status["machine_code"], 0, 64, INVALID_STATUS);
  if (!status["reporting"].is_boolean()) fail(INVALID_STATUS);
  out["reporting"] = status["reporting"];
  out["latest_counters"] = canonical_counters(status["latest_counters"]);
  // These four share one rule: text of up to 64 characters, not parsed as a time or a code.
  for (const char* key : {"reading_at", "last_attempt_at", "last_success_at", "result_code"})
    out[key] = text(status[key], 0, 64, INVALID_STATUS);
  out["message"] = text(status["message"], 0, 512, INVALID_STATUS);
  out["next_scheduled_report"] = text(status["next_scheduled_report"], 0, 64, INVALID_STATUS);
  if (auto it = status.find("toner_percent"); it != status.end()) out["toner_percent"] = toner_percent(*it);
  if (auto it = status.find("device_faults"); it != status.end()) out["device_faults"] = device_faults(*it);
  return out;
}

// ---------------------------------------------------------------- prepared update

bool fixed_digits(std::string_view s, std::size_t at, std::size_t count, int& value) {
  if (at + count > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// YYYY-MM-DD, "T" or " ", HH:MM[:SS[.fraction]], then optionally "Z" or an offset ±HH:MM / ±HHMM.
bool is_iso_date_time(std::string_view s) {
  int year, month, day, hour, minute, second = 0;
  // The order matters: the size test for 16 characters, the length of "2024-01-31T10:30", comes
  // before the first direct index, so s[4] to s[13] exist. The numbers are read here and their
  // ranges checked afterwards.
  if (!fixed_digits(s, 0, 4, year) || s.size() < 16 || s[4] != '-' || !fixed_digits(s, 5, 2, month) || s[7] != '-' ||
      !fixed_digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != ' ') || !fixed_digits(s, 11, 2, hour) ||
      s[13] != ':' || !fixed_digits(s, 14, 2, minute))
    return false;
  if (year < 1 || month < 1 || month > 12 || hour > 23 || minute > 59) return false;
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years and 1900 is not, so "2000-02-29" passes and "1900-02-29" is
  // refused.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int month_days = DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days) return false;
  // Position 16 follows the minutes; from here `i` marks the first character not yet consumed.
  std::size_t i = 16;
  if (i < s.size() && s[i] == ':') {
    // A leap second written as 60 is refused. Seconds take the colon and two digits, which moves
    // `i` from 16 to 19.
    if (!fixed_digits(s, i + 1, 2, second) || second > 59) return false;
    i += 3;
    // A comma is accepted as well as a point, and needs one to nine digits after it.
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      std::size_t digits = 0;
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
      if (digits == 0 || digits > 9) return false;
    }
  }
  // A time without a zone is valid.
  if (i == s.size()) return true;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  int offset_hour, offset_minute;
  // The length tells the two spellings apart: "05:30" has five characters and a colon, "0530" has
  // four. Since the whole rest of the text is measured, trailing characters fail here too.
  std::string_view offset = s.substr(i + 1);
  if (offset.size() == 5 && offset[2] == ':') {
    if (!fixed_digits(offset, 0, 2, offset_hour) || !fixed_digits(offset, 3, 2, offset_minute)) return false;
  } else if (offset.size() == 4) {
    if (!fixed_digits(offset, 0, 2, offset_hour) || !fixed_digits(offset, 2, 2, offset_minute)) return false;
  } else {
    return false;
  }
  return offset_hour <= 23 && offset_minute <= 59;
}

// ASCII only, unlike is_identifier, and without the colon. The empty test must come before s[0] is
// read.
bool is_key_id(std::string_view s) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || s.size() > 64 || !alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace

// ---------------------------------------------------------------- public interface

ServiceResponse ServiceResponse::success(const Uuid& request_id, Json result) {
  ServiceResponse response;
  response.request_id = request_id;
  response.ok = true;
  response.result = std::move(result);
  return response;
}

// Leaves `result` unset, since encode_response accepts a failed response only with an error and no
// result.
ServiceResponse ServiceResponse::failure(const Uuid& request_id, const PublicServiceError& error) {
  ServiceResponse response;
  response.request_id = request_id;
  response.ok = false;
  response.error = error_object(error);
  return response;
}

Json error_object(const PublicServiceError& error) {
  Json out = Json::object();
  out["code"] = std::string(error.code);
  out["message"] = std::string(error.message);
  return out;
}

// Used on both paths, by encode_response before writing and by decode_response after reading, so
// both apply the same bounds to an error.
Json validate_error_object(const Json& error) {
  if (!has_exactly(error, {"code", "message"})) fail("invalid_response");
  const std::string* code = string_of(error["code"]);
  if (!code || !is_identifier(*code, 64)) fail("invalid_identifier");
  Json out = Json::object();
  out["code"] = error["code"];
  // Same bounded-text rule (and identifier) as a version item's texts.
  out["message"] = text(error["message"], 1, 512, INVALID_ITEM);
  return out;
}

// Three actions have two result forms. For those, has_result_code looks for the code of the short
// form, and only that code leads to operation_result; with a different code the full schema
// applies and refuses an object that lacks its members.
Json validate_action_result(ServiceAction action, const Json& result, std::string_view machine_center_origin) {
  if (!is_service_action(action)) fail(INVALID_RESULT);
  switch (action) {
    case ServiceAction::PING:
      return ping_result(result);
    case ServiceAction::HEALTH:
      return health_result(result);
    case ServiceAction::READ_CONFIGURATION:
    case ServiceAction::UPDATE_CONFIGURATION:
      return configuration_result(result, machine_center_origin);
    case ServiceAction::READ_MACHINE_PROFILE:
    case ServiceAction::SYNC_MACHINE_PROFILE:
      // False selects the strict form, in which metadata must be empty and local address book
      // members are refused.
      return machine_profile(result, false, machine_center_origin);
    case ServiceAction::BACKUP_ADDRESS_BOOK:
      if (has_result_code(result, "needs_setup_code")) return operation_result(result);
      return backup_result(result);
    case ServiceAction::LIST_ADDRESS_BOOK_VERSIONS:
      if (has_result_code(result, "needs_setup_code")) return operation_result(result);
      return page_result(result);
    case ServiceAction::RESTORE_ADDRESS_BOOK_VERSION:
    case ServiceAction::REPORT_COUNTERS_NOW:
      return operation_result(result);
    case ServiceAction::RUN_PRINTER_CONFIGURATION:
      return printer_result(result);
    case ServiceAction::COUNTER_STATUS:
      return counter_status_result(result);
    case ServiceAction::PREPARE_UPDATE:
      if (has_result_code(result, "not_available")) return operation_result(result);
      return validate_prepared_update(result);
  }
  fail(INVALID_RESULT);
}

Json public_configuration(const Json& configuration) {
  if (!configuration.is_object()) fail(INVALID_CONFIGURATION);
  return public_printer_payload(configuration);
}

// Works on a copy, so the caller's profile keeps the members dropped here. Both must go before
// machine_profile runs, as it refuses a profile with extra members; erasing an absent key does
// nothing.
Json public_machine_profile(const Json& profile, std::string_view machine_center_origin) {
  if (!profile.is_object()) fail(INVALID_PROFILE);
  Json copy = profile;
  copy.erase("counter_token");
  copy.erase("ip_address_url");
  return machine_profile(copy, true, machine_center_origin);
}

// Picks the six public members out of each record and ignores the rest, so a record may hold more
// than a result may show. version_item alone would refuse such a record. A missing member or one
// bad record fails the whole list.
Json public_address_book_versions(const Json& records) {
  if (!records.is_array()) fail(INVALID_ITEM);
  static constexpr std::array<const char*, 6> MEMBERS = {"id", "original_filename", "uploaded_at", "sha256",
                                                         "size_bytes", "active"};
  Json out = Json::array();
  for (const Json& record : records) {
    if (!record.is_object()) fail(INVALID_ITEM);
    Json item = Json::object();
    for (const char* member : MEMBERS) {
      auto it = record.find(member);
      if (it == record.end()) fail(INVALID_ITEM);
      item[member] = *it;
    }
    Json& active = item["active"];
    // Records may hold the flag as 0 or 1. It becomes false or true here because version_item
    // accepts only booleans; a 2 is left as it is and refused there.
    if (active.is_number_integer() && (active.get<std::int64_t>() == 0 || active.get<std::int64_t>() == 1))
      active = active.get<std::int64_t>() == 1;
    out.push_back(version_item(item));
  }
  return out;
}

// Much lighter than counter_status_result: it only requires the counters, rewrites them in
// canonical order and returns the other members as they were.
Json validate_counter_status(const Json& status) {
  if (!status.is_object()) fail(INVALID_STATUS);
  auto it = status.find("latest_counters");
  if (it == status.end()) fail(INVALID_STATUS);
  Json out = status;
  out["latest_counters"] = canonical_counters(*it);
  return out;
}

// Returns the input itself, not a rebuilt object, so nothing is normalised and a spelling that
// does not fit is refused. Failures all use one identifier.
Json validate_prepared_update(const Json& result) {
  if (!has_exactly(result, {"result_code", "operation_id", "product_code", "version", "expires_at", "envelope_sha256",
                            "signature_sha256", "manifest_sha256", "msi_sha256", "size_bytes", "volume_serial",
                            "file_id", "key_id", "protected_path", "message"}))
    fail(INVALID_PREPARED);
  if (result["result_code"] != "prepared") fail(INVALID_PREPARED);
  for (const char* key : {"operation_id", "product_code"}) {
    const std::string* s = string_of(result[key]);
    if (!s || !Uuid::parse(*s)) fail(INVALID_PREPARED);
  }
  const std::string* version = string_of(result["version"]);
  if (!version) fail(INVALID_PREPARED);
  try {
    // The parsed value is dropped; the call matters only because it throws on a malformed version.
    ProductVersion::parse(*version);
  } catch (const VersionError&) {
    fail(INVALID_PREPARED);
  }
  const std::string* expires = string_of(result["expires_at"]);
  if (!expires || !is_iso_date_time(*expires)) fail(INVALID_PREPARED);
  for (const char* key : {"envelope_sha256", "signature_sha256", "manifest_sha256", "msi_sha256"}) {
    const std::string* s = string_of(result[key]);
    // Only upper-case digests pass here, in contrast to the lower-case form that version items are
    // given.
    if (!s || !is_hex(*s, 64, false, true)) fail(INVALID_PREPARED);
  }
  // The size must be at least 1, while a volume serial of 0 is allowed.
  if (!is_whole_in(result["size_bytes"], 1, ANY) || !is_whole_in(result["volume_serial"], 0, ANY)) fail(INVALID_PREPARED);
  const std::string* file_id = string_of(result["file_id"]);
  // The file id is 32 lower-case hexadecimal digits, the opposite case of the digests above.
  if (!file_id || !is_hex(*file_id, 32, true, false)) fail(INVALID_PREPARED);
  const std::string* key_id = string_of(result["key_id"]);
  if (!key_id || !is_key_id(*key_id)) fail(INVALID_PREPARED);
  const std::string* path = string_of(result["protected_path"]);
  if (!path || !path->starts_with(PREPARED_UPDATE_DIRECTORY)) fail(INVALID_PREPARED);
  return result;
}

namespace {
// The position of a character is its 6-bit value. Encoder and decoder both rely on this order, so
// changing it would break cursors already handed out.
constexpr char BASE64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view CURSOR_PREFIX = "v1.";
}  // namespace

std::string encode_page_cursor(std::uint64_t index) {
  // 64 bits in eleven 6-bit groups; the last group carries 4 bits and 2 zero spare bits.
  std::string out(CURSOR_PREFIX);
  for (int group = 0; group < 11; ++group) {
    // The shift runs 58, 52, down to 4 and finally -2, where the index is moved left instead. For
    // index 20, the tenth group is 20 >> 4 = 1, "B", and the last is (20 << 2) & 63 = 16, "Q", so
    // the cursor is "v1.AAAAAAAAABQ".
    int shift = 58 - 6 * group;
    std::uint64_t bits = shift >= 0 ? (index >> shift) : (index << -shift);
    out.push_back(BASE64URL[bits & 0x3F]);
  }
  return out;
}

std::uint64_t decode_page_cursor(std::string_view cursor) {
  // The exact length is checked first, so the loop can read eleven characters after the prefix.
  if (cursor.size() != CURSOR_PREFIX.size() + 11 || !cursor.starts_with(CURSOR_PREFIX)) fail(INVALID_CURSOR);
  std::uint64_t index = 0;
  for (int group = 0; group < 11; ++group) {
    // The search is limited to 64 characters, so the terminating zero of the alphabet cannot match
    // a zero byte in the cursor.
    const char* position = std::char_traits<char>::find(BASE64URL, 64, cursor[CURSOR_PREFIX.size() + group]);
    if (!position) fail(INVALID_CURSOR);
    std::uint64_t value = static_cast<std::uint64_t>(position - BASE64URL);
    int shift = 58 - 6 * group;
    index |= shift >= 0 ? (value << shift) : (value >> -shift);
  }
  // The last shift throws two bits away, so several final characters would give the same index:
  // "R" is 17 and 17 >> 2 is 4, just as for "Q". Encoding again and comparing leaves exactly one
  // valid cursor per index.
  if (encode_page_cursor(index) != cursor) fail(INVALID_CURSOR);  // non-zero spare bits
  return index;
}

// A cursor is a position in `records`, so pages fit together only if the caller passes the list in
// the same order each time. Items are added until the limit, the end of the list or the byte
// budget is reached.
Json paginate_address_book_versions(const Json& records, const std::optional<std::string>& cursor,
                                    std::int64_t limit) {
  if (!records.is_array()) fail(INVALID_PAGE);
  if (limit < 1 || limit > static_cast<std::int64_t>(MAX_PAGE_ITEMS)) fail("invalid_limit");
  std::uint64_t start = cursor ? decode_page_cursor(*cursor) : 0;
  const std::uint64_t count = records.size();
  // A start equal to the count is allowed and gives an empty page with a null cursor, which also
  // covers an empty list.
  if (start > count) fail(INVALID_CURSOR);

  // The compact page is '{"items":[' items joined by ',' '],"next_cursor":' cursor-or-null '}',
  // so its size is known from the items' own encodings without writing it again.
  constexpr std::size_t FRAME = sizeof(R"({"items":[)") - 1 + sizeof(R"(],"next_cursor":)") - 1 + 1;
  // A cursor takes 2 quotes, 3 prefix characters and 11 groups, 16 bytes; null takes 4.
  auto cursor_bytes = [&](std::uint64_t next) { return next < count ? 2 + CURSOR_PREFIX.size() + 11 : 4; };
  Json items = Json::array();
  std::size_t item_bytes = 0;
  std::uint64_t end = std::min<std::uint64_t>(count, start + static_cast<std::uint64_t>(limit));
  for (std::uint64_t i = start; i < end; ++i) {
    Json item = version_item(records[i]);
    std::size_t encoded = compact_result_bytes(item).size();
    // The size the page would have if it ended with this item, so the cursor is the one for i + 1.
    // With more records to follow, a first item of 300 bytes gives 27 + 300 + 16 = 343, and a
    // second of 200 gives 27 + 300 + 1 + 200 + 16 = 544.
    std::size_t candidate = FRAME + item_bytes + (items.empty() ? 0 : 1) + encoded + cursor_bytes(i + 1);
    if (candidate > MAX_PAGED_RESULT_BYTES) {
      // An item too large for a page of its own is an error. Returning an empty page instead would
      // hand back a cursor to the same item, and a client would loop on it.
      if (items.empty()) fail("address_book_item_too_large");
      break;
    }
    item_bytes += (items.empty() ? 0 : 1) + encoded;
    items.push_back(std::move(item));
  }
  // Counted from the accepted items, so an item that did not fit starts the next page. It must be
  // computed before `items` is moved away below.
  std::uint64_t next = start + items.size();
  Json page = Json::object();
  page["items"] = std::move(items);
  page["next_cursor"] = next < count ? Json(encode_page_cursor(next)) : Json(nullptr);
  return page;
}

std::string encode_response(const ServiceResponse& response) {
  // A JSON null counts as absent, for the result as well as the error.
  bool has_result = response.result && !response.result->is_null();
  bool has_error = response.error && !response.error->is_null();
  if (response.version != PROTOCOL_VERSION) fail("invalid_response");
  // Exactly one of the two must be present, and it must agree with `ok`.
  if (response.ok ? (!has_result || has_error) : (!has_error || has_result)) fail("invalid_response");
  Json document = Json::object();
  document["version"] = PROTOCOL_VERSION;
  document["request_id"] = response.request_id.text();
  document["ok"] = response.ok;
  if (response.ok) {
    // The result is written as given, because its schema depends on the action and the response
    // does not hold one. Checking it with validate_action_result is up to the caller.
    document["result"] = *response.result;
  } else {
    document["error"] = validate_error_object(*response.error);
  }
  std::string bytes = compact_result_bytes(document);
  if (bytes.size() > MAX_RESPONSE_BYTES) fail("response_too_large");
  return bytes;
}

ServiceResponse decode_response(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > MAX_RESPONSE_BYTES) fail("response_too_large");
  Json document;
  try {
    document = read_strict_json(bytes);
  } catch (const JsonReadError& error) {
    throw ProtocolError(error.what());
  }
  if (!document.is_object()) fail("response_not_object");
  auto ok = document.find("ok");
  // "ok" is read before the member set is checked, since it decides whether "result" or "error"
  // belongs in the envelope.
  if (ok == document.end() || !ok->is_boolean()) fail("invalid_response");
  bool success = ok->get<bool>();
  if (success ? !has_exactly(document, {"ok", "result", "version", "request_id"})
              : !has_exactly(document, {"ok", "error", "version", "request_id"}))
    fail("invalid_fields");
  if (!is_one(document["version"])) fail("unsupported_version");
  const std::string* id_text = string_of(document["request_id"]);
  std::optional<Uuid> id = id_text ? Uuid::parse(*id_text) : std::nullopt;
  // A missing string and a malformed UUID share this identifier, unlike in decode_request.
  if (!id) fail("invalid_request_id");
  ServiceResponse response;
  response.request_id = *id;
  response.ok = success;
  if (success) {
    // The result is moved out unchecked against any action schema; a caller that knows the action
    // can pass it to validate_action_result.
    response.result = std::move(document["result"]);
  } else {
    response.error = validate_error_object(document["error"]);
  }
  return response;
}

}  // namespace quorvan
