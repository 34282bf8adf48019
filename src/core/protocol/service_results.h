#pragma once

// The response side of the service protocol: the response record and its wire form, the public
// error object, the closed result schema of every action, the public projections the service
// applies to its own state, and the paging of address-book version lists. Every failure is a
// ProtocolError (core/service_protocol.h) whose identifier names the rule that broke:
//   "invalid_result"              a result's shape or printable-text rule
//   "invalid_identifier"          an identifier (result codes, error codes, cursors)
//   "invalid_configuration"       a public configuration
//   "invalid_machine_profile"     a public machine profile or its address book
//   "invalid_address_book_item"   a version item, and the bounded text of an error message
//   "invalid_address_book_page"   a page's shape or size; records that are not a list
//   "invalid_counter_status", "invalid_counters", "invalid_printer_health"
//   "invalid_prepared_update"     a prepared update
//   "invalid_cursor", "invalid_limit", "address_book_item_too_large"   paging
//   "invalid_response", "response_too_large", "response_not_object", "invalid_fields",
//   "unsupported_version", "invalid_request_id", "invalid_json", "trailing_data"   wire form

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/service_protocol.h"
#include "core/strict_json.h"
#include "core/uuid.h"

namespace quorvan {

// Largest compact encoding of one page of address-book versions (room for the envelope).
inline constexpr std::size_t MAX_PAGED_RESULT_BYTES = 49152;
// Largest number of items on one page.
inline constexpr std::size_t MAX_PAGE_ITEMS = 100;
// Where a prepared update's package must lie.
inline constexpr std::string_view PREPARED_UPDATE_DIRECTORY =
    "C:\\ProgramData\\Quorvan AI Deskwright\\InstallerStaging\\";

// The only four errors the service sends.
struct PublicServiceError {
  std::string_view code;
  std::string_view message;
};
inline constexpr PublicServiceError SERVICE_ERROR_BUSY{"busy", "Service action is busy."};
inline constexpr PublicServiceError SERVICE_ERROR_RATE_LIMITED{"rate_limited", "Service action was requested too soon."};
inline constexpr PublicServiceError SERVICE_ERROR_INVALID_REQUEST{"invalid_request", "Request rejected."};
inline constexpr PublicServiceError SERVICE_ERROR_ACTION_FAILED{"action_failed", "Service action failed."};

// One response. `result` is present exactly when ok, `error` exactly when not ok (a JSON null
// counts as absent).
struct ServiceResponse {
  int version = PROTOCOL_VERSION;
  Uuid request_id;
  bool ok = false;
  std::optional<Json> result;
  std::optional<Json> error;

  static ServiceResponse success(const Uuid& request_id, Json result);
  static ServiceResponse failure(const Uuid& request_id, const PublicServiceError& error);
};

// {"code": ..., "message": ...} for one of the public errors.
Json error_object(const PublicServiceError& error);
// Checks an error object: exactly "code" (identifier, at most 64) and "message" (printable
// text, 1-512); returns it in that order.
Json validate_error_object(const Json& error);

// Checks `result` against the result schema of `action` and returns the canonical result.
// `machine_center_origin` is the configured origin (configuration and machine profile results
// may name only it). Throws ProtocolError ("invalid_result" for a value outside ServiceAction).
Json validate_action_result(ServiceAction action, const Json& result, std::string_view machine_center_origin);

// The public projection of a stored printer configuration: its non-secret members followed by
// the seven presence booleans. Throws "invalid_configuration" for a non-object.
Json public_configuration(const Json& configuration);

// The public machine profile of a committed profile: drops "counter_token" and "ip_address_url",
// admits a non-empty "metadata" and the private address-book members ("download_url",
// "local_path") and leaves them out of the result. Throws "invalid_machine_profile".
Json public_machine_profile(const Json& profile, std::string_view machine_center_origin);

// Version items from stored records: each record is an object holding at least the six item
// members (others ignored); an "active" of 0 or 1 becomes false or true. Throws
// "invalid_address_book_item".
Json public_address_book_versions(const Json& records);

// A copy of a counter status whose "latest_counters" is replaced by its canonical form. Throws
// "invalid_counter_status" when the member is missing (or the status is not an object) and
// "invalid_counters" when it breaks the counters rule.
Json validate_counter_status(const Json& status);

// Checks a prepared update (fifteen members) and returns it unchanged. Throws
// "invalid_prepared_update".
Json validate_prepared_update(const Json& result);

// Page cursors: "v1." and the unpadded URL-safe Base64 of the 8-byte big-endian index (14
// characters). Decoding refuses anything that does not re-encode to the same text with
// "invalid_cursor".
std::string encode_page_cursor(std::uint64_t index);
std::uint64_t decode_page_cursor(std::string_view cursor);

// One page of version items starting at `cursor` (none = the first record): at most `limit`
// items (1-100) and never more than MAX_PAGED_RESULT_BYTES when encoded, cursor included.
// Returns {"items": [...], "next_cursor": cursor or null}. Throws "invalid_address_book_page"
// (records not a list), "invalid_limit", "invalid_cursor" (bad or beyond the end),
// "invalid_address_book_item", or "address_book_item_too_large" (one item does not fit alone).
Json paginate_address_book_versions(const Json& records, const std::optional<std::string>& cursor,
                                    std::int64_t limit);

// Writes "version", "request_id", "ok", then "result" or "error". Throws "invalid_response"
// for a malformed record, the error-object rule's identifiers, "invalid_result" for an
// unwritable value, and "response_too_large" above MAX_RESPONSE_BYTES. The result itself is
// not checked here (validate_action_result does that).
std::string encode_response(const ServiceResponse& response);

// Reads one response: size cap (checked before parsing), strict JSON, "ok", the exact member
// set, version, id, and a failure's error object. A success's result is left for the caller to
// check with validate_action_result for the action it asked for.
ServiceResponse decode_response(std::string_view bytes);

}  // namespace quorvan
