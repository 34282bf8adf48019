#pragma once

// Closed checks for the two legacy documents that have no schema of their own elsewhere: the
// counter status and the machine profile of earlier releases.

#include <string_view>

#include "core/strict_json.h"
#include "utils/errors.h"

namespace quorvan {

// A legacy document that fails its check; the message names the rule that failed.
class LegacyStateError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Exactly "message", "reporting", "reading_at", "result_code", "last_attempt_at",
// "last_success_at", "latest_counters", "last_automatic_attempt_date"; "reporting" a boolean;
// "latest_counters" an object whose keys are among "color", "total", "black_and_white" with
// whole numbers >= 0; the six texts at most 1024 characters. Returns the status with
// "reporting" false. Throws LegacyStateError.
Json sanitize_legacy_counter_status(const Json& raw);

// Exactly the fourteen machine-profile keys, "schema_version" the integer 1, printable texts of
// bounded length, "backend_base_url" exactly machine_center_origin, "printer_id" null or text.
// Returns the profile with "metadata" {} and "address_book" null. Throws LegacyStateError.
Json sanitize_legacy_machine_profile(const Json& raw, std::string_view machine_center_origin);

}  // namespace quorvan
