#pragma once

// Display texts of the counter status tab, computed from the service's public counter status.
// Pure: no service calls, no widgets.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/local_time.h"
#include "core/strict_json.h"

namespace quorvan {

inline constexpr std::string_view NO_VALUE_TEXT = "—";

// The only status members the tab reads; any other is dropped on load.
inline constexpr std::array<std::string_view, 16> COUNTER_STATUS_PUBLIC_KEYS = {
    "model",         "message",       "reporting",       "configured",      "printer_ip",     "reading_at",
    "result_code",   "machine_code",  "device_faults",   "serial_number",   "service_state",  "toner_percent",
    "last_attempt_at", "last_success_at", "latest_counters", "next_scheduled_report"};

struct CounterStatusView {
  std::string service_text;  // "Running", "Stopped" or "Unavailable"
  std::string model_text;
  std::string serial_text;
  std::string reading_text;
  std::string next_text;
  std::string result_text;
  std::string message_text;
  std::string toner_text;
  std::string faults_text;
  bool report_enabled = false;
  bool start_visible = false;

  bool operator==(const CounterStatusView&) const = default;
};

// The view of `status`; a status that is not an object counts as empty. Never throws.
CounterStatusView status_view_model(const Json& status);

// The label of a result code: the table's label, "Unavailable" for an unknown code, "—" for a
// missing or non-text one.
std::string counter_result_label(const Json& code);
// Whether `code` is one of the result table's codes.
bool is_counter_result_code(std::string_view code);

// "running", "stopped" or "unavailable": any other or missing state is unavailable.
std::string counter_service_state(const Json& status);

enum class CounterMetric { total, black_and_white, color };
// The metric's value: the first of its alias keys in `counters` holding a whole number >= 0.
std::optional<std::int64_t> counter_metric(const Json& counters, CounterMetric metric);
// The value with commas between groups of three digits, or "—".
std::string metric_text(std::optional<std::int64_t> value);

// A reading or report time for display: "{Today|Yesterday|Tomorrow|dd Mon yyyy}, HH:MM" in the
// local zone (a trailing "Z" or an offset is converted; a time without a zone is taken as local).
// Text that does not parse is answered unchanged.
std::string status_time_text(std::string_view text, SystemTime now, const TimeZone& zone);

// `status` with only the public members (an empty object for a non-object).
Json public_counter_status(const Json& status);

}  // namespace quorvan
