/*
 * Turns a reading into a counter payload, sends it through the client and folds skips, failures
 * and success into one result, so the caller needs no error handling of its own.
 */
#include "core/machine_center/counter_report.h"

#include "core/machine_center/machine_center_error.h"
#include "core/snmp/snmp_counters.h"
#include "core/unicode_text.h"

namespace quorvan {

CounterReportResult report_machine_counters(MachineCenterClient& client, std::string_view machine_code,
                                            const Json& reading, const std::string& machine_serial,
                                            const std::optional<Deadline>& deadline) {
  CounterReportResult result;
  try {
    std::string code = strip_unicode_space(machine_code);
    // Built before the skip checks, so the result carries the payload even when nothing is sent.
    result.payload = build_counter_payload(reading, machine_serial);
    if (code.empty()) {
      result.skipped_reason = "missing_machine_code";
      return result;
    }
    if (!payload_has_counter(result.payload)) {
      result.skipped_reason = "no_counters";
      return result;
    }
    result.response = client.report_counters(code, result.payload, deadline);
    // Reached only when the client returned normally; after an exception it stays false and the
    // warning holds the reason.
    result.reported = true;
  } catch (const MachineCenterError& error) {
    result.warning = error.user_message();
  } catch (const std::exception& error) {
    result.warning = error.what();
  }
  return result;
}

}  // namespace quorvan
