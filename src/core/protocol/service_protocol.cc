/*
 * Turns request bytes into a checked ServiceRequest and back, and holds the table that maps
 * actions to handlers. decode_request goes from size cap to strict JSON, envelope members and then
 * validate_action_payload, which picks the schema for the action; encode_request runs the same
 * payload validation before writing. The payload helpers build a new object member by member
 * instead of passing the input through, so the result has a fixed member order and nothing
 * unexpected in it. Refusals are thrown as ProtocolError, so a returned value has passed the
 * checks. The action texts, SERVICE_ACTIONS and the handler array share one index, the numeric
 * value of the action.
 */
#include "core/protocol/service_protocol.h"

#include <unicode/uchar.h>

#include <exception>
#include <initializer_list>
#include <stdexcept>

#include "core/automation/printer_config_schema.h"
#include "core/product_version.h"
#include "core/unicode_text.h"

namespace quorvan {
namespace {

// Position is the key: entry i must be the text of the action whose numeric value is i, because
// action_text indexes by that value and parse_service_action turns a position back into an action.
// A missing entry would still compile and leave an empty text at the end, so extend this together
// with the enumeration and the count.
constexpr std::array<std::string_view, SERVICE_ACTION_COUNT> ACTION_TEXTS = {
    "ping",
    "health",
    "read_configuration",
    "update_configuration",
    "read_machine_profile",
    "sync_machine_profile",
    "backup_address_book",
    "list_address_book_versions",
    "restore_address_book_version",
    "run_printer_configuration",
    "counter_status",
    "report_counters_now",
    "prepare_update",
};

// Tests the Unicode general category, so letters and numbers of other scripts count, not just
// ASCII ones.
bool is_letter_or_digit(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The pointer refers into `value` and is valid only while that Json lives unchanged. Null means
// "not a string", which callers must test before use.
const std::string* string_of(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// The payload holds exactly `names`, each once.
void require_members(const Json& payload, std::initializer_list<std::string_view> names) {
  // Equal counts plus the presence of each name rule out extra members, so no second loop over the
  // payload is needed. This holds only if `names` has no repeats. With one name expected, a
  // payload of two members fails here before any lookup.
  if (payload.size() != names.size()) throw ProtocolError("invalid_fields");
  for (std::string_view name : names)
    if (!payload.contains(name)) throw ProtocolError("invalid_fields");
}

Json checked_identifier(const Json& value, std::size_t max) {
  const std::string* text = string_of(value);
  if (!text || !is_identifier(*text, max)) throw ProtocolError("invalid_identifier");
  return value;
}

Json checked_opaque_identifier(const Json& value, std::size_t max = 64) {
  const std::string* text = string_of(value);
  if (!text || !is_opaque_identifier(*text, max)) throw ProtocolError("invalid_identifier");
  return value;
}

// A refused text is reported as "invalid_result" in request payloads too, since this helper serves
// them with that identifier.
Json checked_printable(const Json& value, std::size_t min, std::size_t max) {
  const std::string* text = string_of(value);
  if (!text || !is_printable_text_within(*text, min, max)) throw ProtocolError("invalid_result");
  return value;
}

// `allow_empty` is set for the address book forms that name a printer, where the code may be left
// blank; the profile sync needs six digits.
Json checked_setup_code(const Json& value, bool allow_empty) {
  const std::string* text = string_of(value);
  if (!text || !((allow_empty && text->empty()) || is_setup_code(*text))) throw ProtocolError("invalid_setup_code");
  return value;
}

// Null passes through and stands for "no cursor". A string needs only the identifier alphabet
// here: a cursor from encode_page_cursor is 14 characters, starts with a letter and uses only
// letters, digits, ".", "-" and "_", so it fits. Its real decoding happens in decode_page_cursor.
Json checked_cursor(const Json& value) {
  if (value.is_null()) return value;
  return checked_identifier(value, 256);
}

Json checked_limit(const Json& value) {
  // Unsigned and signed integers are stored as different kinds, so each is read as its own type. A
  // fractional type is refused even when its value is whole, such as 5.0.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 100) return value;
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 100) return value;
  }
  throw ProtocolError("invalid_limit");
}

Json printer_configuration(const Json& payload, bool patch, std::string_view origin) {
  try {
    return validate_printer_payload(payload, patch, origin);
  } catch (const ConfigSchemaError&) {
    // Nesting keeps the schema error reachable for local diagnosis while callers see a single
    // protocol identifier. Other exception types pass through untouched.
    std::throw_with_nested(ProtocolError("invalid_payload"));
  }
}

Json empty_payload(const Json& payload) {
  require_members(payload, {});
  return Json::object();
}

// Both members are optional, and an empty payload is the plain status query. Unknown keys are
// refused first, so the lookups below only need to handle the two known ones. The output puts
// "refresh" before "printer_name" whatever the input order.
Json counter_status_payload(const Json& payload) {
  if (payload.empty()) return Json::object();
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (it.key() != "refresh" && it.key() != "printer_name") throw ProtocolError("invalid_counter_refresh");
  Json out = Json::object();
  if (auto it = payload.find("refresh"); it != payload.end()) {
    // Only true is accepted; a caller that wants no refresh leaves the member out, so there is one
    // way to say it.
    if (!it->is_boolean() || !it->get<bool>()) throw ProtocolError("invalid_counter_refresh");
    out["refresh"] = true;
  }
  if (auto it = payload.find("printer_name"); it != payload.end()) out["printer_name"] = checked_printable(*it, 1, 256);
  return out;
}

Json report_counters_payload(const Json& payload) {
  if (payload.empty()) return Json::object();
  require_members(payload, {"printer_name"});
  Json out = Json::object();
  out["printer_name"] = checked_printable(payload["printer_name"], 1, 256);
  return out;
}

// Two forms exist for each of the three actions: one names the printer and brings a setup code,
// the other uses identifiers. The presence of "printer_name" decides, and require_members then
// refuses a mixture of both. The `default` branches stand for the restore action, because
// validate_action_payload sends only these three actions here.
Json address_book_payload(ServiceAction action, const Json& payload) {
  Json out = Json::object();
  if (payload.contains("printer_name")) {
    switch (action) {
      case ServiceAction::BACKUP_ADDRESS_BOOK:
        require_members(payload, {"printer_name", "setup_code"});
        break;
      case ServiceAction::LIST_ADDRESS_BOOK_VERSIONS:
        require_members(payload, {"printer_name", "setup_code", "cursor"});
        break;
      default:
        require_members(payload, {"printer_name", "setup_code", "version_id"});
        break;
    }
    out["printer_name"] = checked_printable(payload["printer_name"], 1, 256);
    out["setup_code"] = checked_setup_code(payload["setup_code"], true);
    if (action == ServiceAction::LIST_ADDRESS_BOOK_VERSIONS) out["cursor"] = checked_cursor(payload["cursor"]);
    if (action == ServiceAction::RESTORE_ADDRESS_BOOK_VERSION)
      out["version_id"] = checked_opaque_identifier(payload["version_id"]);
    return out;
  }
  switch (action) {
    case ServiceAction::BACKUP_ADDRESS_BOOK:
      require_members(payload, {"printer_id", "profile_id"});
      out["printer_id"] = checked_opaque_identifier(payload["printer_id"]);
      out["profile_id"] = checked_opaque_identifier(payload["profile_id"]);
      break;
    case ServiceAction::LIST_ADDRESS_BOOK_VERSIONS:
      // The page limit belongs to the identifier form only; the form with a printer name has a
      // cursor but no limit member.
      require_members(payload, {"printer_id", "cursor", "limit"});
      out["printer_id"] = checked_opaque_identifier(payload["printer_id"]);
      out["cursor"] = checked_cursor(payload["cursor"]);
      out["limit"] = checked_limit(payload["limit"]);
      break;
    default:
      require_members(payload, {"printer_id", "profile_id", "version_id"});
      out["printer_id"] = checked_opaque_identifier(payload["printer_id"]);
      out["profile_id"] = checked_opaque_identifier(payload["profile_id"]);
      out["version_id"] = checked_opaque_identifier(payload["version_id"]);
      break;
  }
  return out;
}

// A "repair" member selects the short repair form; without it the whole payload is treated as a
// full printer configuration, not a patch. The printer name is capped at 200 characters here,
// against 256 in the other payloads.
Json run_printer_payload(const Json& payload, std::string_view origin) {
  if (!payload.contains("repair")) return printer_configuration(payload, false, origin);
  require_members(payload, {"repair", "printer_name"});
  const std::string* repair = string_of(payload["repair"]);
  if (!repair || (*repair != "print" && *repair != "scan" && *repair != "reinstall" && *repair != "reset-scan"))
    throw ProtocolError("invalid_payload");
  Json out = Json::object();
  out["repair"] = payload["repair"];
  out["printer_name"] = checked_printable(payload["printer_name"], 1, 200);
  return out;
}

Json prepare_update_payload(const Json& payload) {
  require_members(payload, {"expected_version"});
  const std::string* text = string_of(payload["expected_version"]);
  if (!text) throw ProtocolError("invalid_version");
  Json out = Json::object();
  try {
    // The parsed version is written back as text, so the payload carries the parser's own spelling
    // and not the caller's.
    out["expected_version"] = ProductVersion::parse(*text).text();
  } catch (const VersionError&) {
    throw ProtocolError("invalid_version");
  }
  return out;
}

// The version may arrive as an integer or as a float of equal value, so 1 and 1.0 both match while
// true and "1" do not. decode_request then stores PROTOCOL_VERSION, which removes the difference.
bool equals_protocol_version(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  if (value.is_number_float()) return value.get<double>() == 1.0;
  return false;  // booleans and every other type
}

}  // namespace

std::string_view action_text(ServiceAction action) {
  // The range check must come before the array access, as a value cast from a stray integer would
  // index past the end.
  if (!is_service_action(action)) throw ProtocolError("invalid_request");
  return ACTION_TEXTS[static_cast<std::size_t>(action)];
}

// The comparison is exact and case-sensitive: "ping" gives PING, while "Ping" gives no action.
std::optional<ServiceAction> parse_service_action(std::string_view text) {
  for (std::size_t i = 0; i < SERVICE_ACTION_COUNT; ++i)
    if (ACTION_TEXTS[i] == text) return SERVICE_ACTIONS[i];
  return std::nullopt;
}

ServiceHandlers::ServiceHandlers(ServiceHandlerSet set) {
  // This order must match SERVICE_ACTIONS, since the loop pairs both by index; swapping two lines
  // would bind handlers to the wrong actions without a compile error. The pointers refer to the
  // by-value parameter `set` and are used only inside this constructor.
  const RequiredServiceHandler* members[SERVICE_ACTION_COUNT] = {
      &set.ping,
      &set.health,
      &set.read_configuration,
      &set.update_configuration,
      &set.read_machine_profile,
      &set.sync_machine_profile,
      &set.backup_address_book,
      &set.list_address_book_versions,
      &set.restore_address_book_version,
      &set.run_printer_configuration,
      &set.counter_status,
      &set.report_counters_now,
      &set.prepare_update,
  };
  for (std::size_t i = 0; i < SERVICE_ACTION_COUNT; ++i) {
    // The type of the slot makes sure a member was given, but an empty std::function can still be
    // wrapped in it, so emptiness is checked at run time. Without this, the failure would come
    // only when the action is first called.
    if (!members[i]->handler()) throw ValueError(std::string(ACTION_TEXTS[i]) + " handler must be callable");
    entries_[i] = Entry(SERVICE_ACTIONS[i], members[i]->handler());
  }
}

// The returned reference belongs to the table and lives as long as it does. Because entries are
// stored by numeric action value, the lookup is a direct index.
const ServiceHandler& ServiceHandlers::at(ServiceAction action) const {
  if (!is_service_action(action)) throw std::out_of_range("unknown service action");
  return entries_[static_cast<std::size_t>(action)].second;
}

const ServiceHandler& ServiceHandlers::at(std::string_view text) const {
  auto action = parse_service_action(text);
  if (!action) throw std::out_of_range("unknown service action");
  return at(*action);
}

// The handlers are copied, so the map stays usable after the table is gone.
std::map<ServiceAction, ServiceHandler> ServiceHandlers::as_map() const {
  return std::map<ServiceAction, ServiceHandler>(entries_.begin(), entries_.end());
}

bool is_identifier(std::string_view text, std::size_t max) {
  std::u32string decoded = decode_utf8(text);
  if (decoded.empty() || decoded.size() > max) return false;
  // The first character has a stricter rule than the rest: "a-1" passes, "-a1" does not.
  if (!is_letter_or_digit(decoded.front())) return false;
  for (char32_t c : decoded)
    if (!is_letter_or_digit(c) && c != U'.' && c != U'_' && c != U':' && c != U'-') return false;
  return true;
}

// The checks run on two views of the text: code points for length, white space, printability and
// the drive prefix, and bytes for the path segments. Searching bytes for "/" and "\" is sound
// because UTF-8 never uses ASCII bytes inside a longer sequence.
bool is_opaque_identifier(std::string_view text, std::size_t max) {
  std::u32string decoded = decode_utf8(text);
  if (decoded.empty() || decoded.size() > max) return false;
  if (is_unicode_space(decoded.front()) || is_unicode_space(decoded.back())) return false;
  for (char32_t c : decoded)
    if (!is_printable_code_point(c)) return false;
  if (decoded.front() == U'/' || decoded.front() == U'\\') return false;
  if (text.find("://") != std::string_view::npos) return false;
  // Only a single letter directly before the colon counts as a drive: "C:x" is refused, while
  // "1:2" and "AB:2" pass this test.
  if (decoded.size() >= 2 && decoded[1] == U':' && (U_GET_GC_MASK(static_cast<UChar32>(decoded[0])) & U_GC_L_MASK))
    return false;
  std::string path(text);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::size_t start = 0;
  // The `<=` lets the loop visit the segment after a final separator. For "a/..", the first pass
  // sees "a" and sets start to 2, and the second finds no separator, takes ".." up to the end and
  // refuses the text. With "a/", the last segment is empty and the loop stops once start is 3.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view segment(path.data() + start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_setup_code(std::string_view text) {
  // Counting bytes is enough, because the loop then accepts ASCII digits only; digits of other
  // scripts are refused.
  if (text.size() != 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_printable_text_within(std::string_view text, std::size_t min, std::size_t max) {
  if (!is_printable_text(text)) return false;  // also refuses invalid UTF-8
  // The length is in code points, so "é" stored as one code point counts once despite its two
  // bytes. The dereference relies on the check above having refused text without a valid length.
  std::size_t length = *code_point_length(text);
  return length >= min && length <= max;
}

// The switch has no default, so a compiler can warn when a new action lacks a case. The cases
// return for each of the listed actions; the throw at the end closes the function for the
// compiler.
Json validate_action_payload(ServiceAction action, const Json& payload, std::string_view machine_center_origin) {
  if (!is_service_action(action) || !payload.is_object()) throw ProtocolError("invalid_payload");
  switch (action) {
    case ServiceAction::PING:
    case ServiceAction::HEALTH:
    case ServiceAction::READ_CONFIGURATION:
    case ServiceAction::READ_MACHINE_PROFILE:
      return empty_payload(payload);
    case ServiceAction::UPDATE_CONFIGURATION:
      return printer_configuration(payload, true, machine_center_origin);
    case ServiceAction::SYNC_MACHINE_PROFILE: {
      require_members(payload, {"setup_code"});
      Json out = Json::object();
      out["setup_code"] = checked_setup_code(payload["setup_code"], false);
      return out;
    }
    case ServiceAction::BACKUP_ADDRESS_BOOK:
    case ServiceAction::LIST_ADDRESS_BOOK_VERSIONS:
    case ServiceAction::RESTORE_ADDRESS_BOOK_VERSION:
      return address_book_payload(action, payload);
    case ServiceAction::RUN_PRINTER_CONFIGURATION:
      return run_printer_payload(payload, machine_center_origin);
    case ServiceAction::COUNTER_STATUS:
      return counter_status_payload(payload);
    case ServiceAction::REPORT_COUNTERS_NOW:
      return report_counters_payload(payload);
    case ServiceAction::PREPARE_UPDATE:
      return prepare_update_payload(payload);
  }
  throw ProtocolError("invalid_payload");
}

ServiceRequest decode_request(std::string_view bytes, std::string_view machine_center_origin) {
  // An empty input shares the identifier of an oversized one. Testing the size first bounds the
  // work the parser can be made to do.
  if (bytes.empty() || bytes.size() > MAX_REQUEST_BYTES) throw ProtocolError("request_too_large");
  Json document;
  try {
    document = read_strict_json(bytes);
  } catch (const JsonReadError& error) {
    // The reader's own message becomes the protocol identifier.
    throw ProtocolError(error.what());
  }
  if (!document.is_object()) throw ProtocolError("request_not_object");
  // Four members in total and four known names present means that nothing else is there.
  if (document.size() != 4 || !document.contains("action") || !document.contains("payload") ||
      !document.contains("version") || !document.contains("request_id"))
    throw ProtocolError("invalid_fields");
  if (!equals_protocol_version(document["version"])) throw ProtocolError("unsupported_version");
  const std::string* id_text = string_of(document["request_id"]);
  if (!id_text) throw ProtocolError("invalid_request_id");
  std::optional<Uuid> id = Uuid::parse(*id_text);
  const std::string* action_name = string_of(document["action"]);
  std::optional<ServiceAction> action = action_name ? parse_service_action(*action_name) : std::nullopt;
  // A request_id that is not a string has its own identifier above, but a string that is not a
  // UUID is reported like an unknown action.
  if (!id || !action) throw ProtocolError("invalid_request");
  const Json& payload = document["payload"];
  if (!payload.is_object()) throw ProtocolError("invalid_payload");
  ServiceRequest request;
  request.version = PROTOCOL_VERSION;
  request.request_id = *id;
  request.action = *action;
  request.payload = validate_action_payload(*action, payload, machine_center_origin);
  return request;
}

std::string encode_request(const ServiceRequest& request, std::string_view machine_center_origin) {
  // Checked before anything is built, because action_text needs a valid action.
  if (request.version != PROTOCOL_VERSION || !is_service_action(request.action) || !request.payload.is_object())
    throw ProtocolError("invalid_request");
  Json document = Json::object();
  document["version"] = PROTOCOL_VERSION;
  document["request_id"] = request.request_id.text();
  document["action"] = action_text(request.action);
  // The payload is validated again and its canonical form written, so a hand-built request cannot
  // put on the wire what decode_request would refuse for its payload.
  document["payload"] = validate_action_payload(request.action, request.payload, machine_center_origin);
  std::string bytes = compact_result_bytes(document);
  // The size is known only after encoding, since escapes and UTF-8 lengths count.
  if (bytes.size() > MAX_REQUEST_BYTES) throw ProtocolError("request_too_large");
  return bytes;
}

// Requests use this as well, so encode_request can also throw "invalid_result" when a text or
// number cannot be written.
std::string compact_result_bytes(const Json& value) {
  try {
    return write_compact_json(value);
  } catch (const JsonWriteError&) {
    throw ProtocolError("invalid_result");
  }
}

}  // namespace quorvan
