#pragma once

// The request side of the service protocol: the closed action list, the request record and its
// wire form, the closed handler table, the field rules and the payload schema of every action.
// The same validation runs on both sides of the pipe and is idempotent: a canonical payload
// passes unchanged. Results, errors and paging live in core/service_results.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/deadline.h"
#include "core/strict_json.h"
#include "core/uuid.h"
#include "utils/errors.h"

namespace quorvan {

inline constexpr int PROTOCOL_VERSION = 1;
// Largest encoded request / response: UTF-8 bytes of the JSON text without the frame header.
inline constexpr std::size_t MAX_REQUEST_BYTES = 65536;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 65536;

// Every protocol violation on either side. Carries one short lower-case identifier (also its
// what()); the identifier is internal and never shown to the peer.
class ProtocolError : public ValueError {
 public:
  explicit ProtocolError(const std::string& identifier,
                         std::source_location where = std::source_location::current())
      : ValueError(identifier, where) {}
  std::string identifier() const { return what(); }
};

// The closed list of actions, in protocol order.
enum class ServiceAction : std::uint8_t {
  PING,
  HEALTH,
  READ_CONFIGURATION,
  UPDATE_CONFIGURATION,
  READ_MACHINE_PROFILE,
  SYNC_MACHINE_PROFILE,
  BACKUP_ADDRESS_BOOK,
  LIST_ADDRESS_BOOK_VERSIONS,
  RESTORE_ADDRESS_BOOK_VERSION,
  RUN_PRINTER_CONFIGURATION,
  COUNTER_STATUS,
  REPORT_COUNTERS_NOW,
  PREPARE_UPDATE,
};

inline constexpr std::size_t SERVICE_ACTION_COUNT = 13;

inline constexpr std::array<ServiceAction, SERVICE_ACTION_COUNT> SERVICE_ACTIONS = {
    ServiceAction::PING,
    ServiceAction::HEALTH,
    ServiceAction::READ_CONFIGURATION,
    ServiceAction::UPDATE_CONFIGURATION,
    ServiceAction::READ_MACHINE_PROFILE,
    ServiceAction::SYNC_MACHINE_PROFILE,
    ServiceAction::BACKUP_ADDRESS_BOOK,
    ServiceAction::LIST_ADDRESS_BOOK_VERSIONS,
    ServiceAction::RESTORE_ADDRESS_BOOK_VERSION,
    ServiceAction::RUN_PRINTER_CONFIGURATION,
    ServiceAction::COUNTER_STATUS,
    ServiceAction::REPORT_COUNTERS_NOW,
    ServiceAction::PREPARE_UPDATE,
};

// False for a value outside the enumeration (for example one cast from a stray integer).
constexpr bool is_service_action(ServiceAction action) {
  return static_cast<std::size_t>(action) < SERVICE_ACTION_COUNT;
}
// The wire text ("ping", "health", ...). Throws ProtocolError "invalid_request" for a value
// outside the enumeration.
std::string_view action_text(ServiceAction action);
// The action whose wire text is exactly `text`, if any.
std::optional<ServiceAction> parse_service_action(std::string_view text);

// One request. After decode_request the payload is canonical.
struct ServiceRequest {
  int version = PROTOCOL_VERSION;
  Uuid request_id;
  ServiceAction action = ServiceAction::PING;
  Json payload = Json::object();
};

// A handler gets the canonical payload and the operation's deadline and returns the action's
// result as JSON; the server validates it before sending (validate_action_result).
using ServiceHandler = std::function<Json(const Json& payload, const Deadline& deadline)>;

// One slot of ServiceHandlerSet. It has no default constructor, so leaving a member out of the
// set's initializer does not compile; anything that is not callable with (payload, deadline)
// returning JSON does not compile either.
class RequiredServiceHandler {
 public:
  RequiredServiceHandler() = delete;
  template <typename F>
    requires std::is_invocable_r_v<Json, F&, const Json&, const Deadline&>
  RequiredServiceHandler(F handler) : handler_(std::move(handler)) {}  // NOLINT: implicit by design

  const ServiceHandler& handler() const { return handler_; }

 private:
  ServiceHandler handler_;
};

// Exactly one handler per action, in action order, named by the actions' wire texts. Build it
// with designated initializers: ServiceHandlerSet{.ping = ..., .health = ..., ...}.
struct ServiceHandlerSet {
  RequiredServiceHandler ping;
  RequiredServiceHandler health;
  RequiredServiceHandler read_configuration;
  RequiredServiceHandler update_configuration;
  RequiredServiceHandler read_machine_profile;
  RequiredServiceHandler sync_machine_profile;
  RequiredServiceHandler backup_address_book;
  RequiredServiceHandler list_address_book_versions;
  RequiredServiceHandler restore_address_book_version;
  RequiredServiceHandler run_printer_configuration;
  RequiredServiceHandler counter_status;
  RequiredServiceHandler report_counters_now;
  RequiredServiceHandler prepare_update;
};

// The closed, immutable handler table: a read-only map from action to handler, indexable by
// ServiceAction or by wire text, iterating in action order.
class ServiceHandlers {
 public:
  using Entry = std::pair<ServiceAction, ServiceHandler>;
  using const_iterator = std::array<Entry, SERVICE_ACTION_COUNT>::const_iterator;

  // Throws ValueError "{action} handler must be callable" (the action's wire text) when a
  // member holds an empty function.
  explicit ServiceHandlers(ServiceHandlerSet handlers);

  // Both throw std::out_of_range for a key that names no action.
  const ServiceHandler& at(ServiceAction action) const;
  const ServiceHandler& at(std::string_view action_text) const;
  const ServiceHandler& operator[](ServiceAction action) const { return at(action); }
  const ServiceHandler& operator[](std::string_view action_text) const { return at(action_text); }
  bool contains(std::string_view action_text) const { return parse_service_action(action_text).has_value(); }

  static constexpr std::size_t size() { return SERVICE_ACTION_COUNT; }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // A plain action -> handler map (ordered by action).
  std::map<ServiceAction, ServiceHandler> as_map() const;

 private:
  std::array<Entry, SERVICE_ACTION_COUNT> entries_;
};

// Field rules shared by the payload and result schemas. Lengths count code points.
// 1..max characters, the first a letter or digit (Unicode L/N), the rest letters, digits, ". _ : -".
bool is_identifier(std::string_view text, std::size_t max = 64);
// 1..max printable characters chosen by another party that cannot act as a path or URL: no
// leading/trailing white space, no leading "/" or "\", no "://", no drive prefix ("C:"), and no
// "." or ".." segment once every "\" is read as "/".
bool is_opaque_identifier(std::string_view text, std::size_t max = 64);
// Exactly six ASCII digits.
bool is_setup_code(std::string_view text);
// min..max characters, all printable (a lone space counts as printable text).
bool is_printable_text_within(std::string_view text, std::size_t min, std::size_t max);

// Validates `payload` against the schema of `action` (choosing the form by the presence of one
// member) and returns the canonical payload. `machine_center_origin` is the configured origin,
// the only one a printer configuration may name. Throws ProtocolError: "invalid_payload" when
// the action is not a ServiceAction or the payload not an object; otherwise the rule's identifier.
// A printer-configuration schema error becomes "invalid_payload" with the ConfigSchemaError
// nested (std::throw_with_nested).
Json validate_action_payload(ServiceAction action, const Json& payload, std::string_view machine_center_origin);

// Decodes one request: size cap (checked before parsing), strict JSON, the exact member set,
// version, id, action, then the payload schema. Throws ProtocolError.
ServiceRequest decode_request(std::string_view bytes, std::string_view machine_center_origin);

// Validates the request and its payload and writes the compact wire form ("version",
// "request_id", "action", "payload"). Throws ProtocolError "invalid_request",
// the payload's identifier, or "request_too_large".
std::string encode_request(const ServiceRequest& request, std::string_view machine_center_origin);

// Compact JSON (no white space, UTF-8 unescaped, insertion order). Throws ProtocolError
// "invalid_result" for a non-finite number or text that is not valid UTF-8.
std::string compact_result_bytes(const Json& value);

}  // namespace quorvan
