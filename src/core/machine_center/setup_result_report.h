#pragma once

// Reporting the outcome of a printer setup to the machine center, cleaned of secrets.

#include <optional>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "core/machine_center/machine_center_client.h"
#include "core/strict_json.h"

namespace quorvan {

// Longest list kept in a cleaned payload.
inline constexpr std::size_t MAX_SETUP_PAYLOAD_LIST_ITEMS = 25;

struct SetupResultReport {
  bool reported = false;
  std::string skipped_reason;   // "missing_machine_code", "missing_status" or ""
  std::string warning;          // why a send failed, fit to show; "" otherwise
  std::optional<Json> payload;  // the cleaned payload, whenever a request was attempted
  std::optional<Json> response; // the backend's answer when reported
};

// A copy of `payload` fit to leave the machine: a non-object gives {}; members whose lower-cased
// name contains "password", "secret" or "token" are dropped at every depth; lists keep their
// first 25 items, scalar items as they are and other items as their compact JSON text (cleaned
// first).
Json sanitize_setup_payload(const Json& payload);

// Sends the cleaned outcome with `client.record_setup_result`. Trims the machine code, trims and
// lower-cases the status; nothing is sent when either is empty. Never throws: a failure becomes
// `warning` (the MachineCenterError's user message, else the failure's text).
SetupResultReport report_setup_result(MachineCenterClient& client, std::string_view machine_code,
                                      std::string_view status, std::string_view message = "",
                                      const Json& payload = Json::object(), std::string_view source = SOURCE_NAME,
                                      const std::optional<Deadline>& deadline = std::nullopt);

}  // namespace quorvan
