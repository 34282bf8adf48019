#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "core/machine_center/machine_center_client.h"
#include "core/strict_json.h"

namespace quorvan {

// Outcome of one counter report to the machine center.
struct CounterReportResult {
  bool reported = false;
  std::string skipped_reason;  // "missing_machine_code" or "no_counters" when nothing was sent
  std::string warning;         // why a report that was sent failed
  Json payload;                // the counter payload built for the report
  std::optional<Json> response;  // the machine center's answer after a success
};

// Builds the counter payload from the reading (may be null) and the fallback serial and sends it
// with the client's report_counters. Sends nothing without a machine code or without a counter.
// Never throws: a MachineCenterError becomes its user message, any other failure its text.
CounterReportResult report_machine_counters(MachineCenterClient& client, std::string_view machine_code,
                                            const Json& reading = Json(), const std::string& machine_serial = "",
                                            const std::optional<Deadline>& deadline = std::nullopt);

}  // namespace quorvan
