#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/snmp/snmp_ber.h"
#include "core/strict_json.h"

namespace quorvan {

inline constexpr const char* TOTAL_PAGE_OIDS[] = {"1.3.6.1.2.1.43.10.2.1.4.1.1",
                                                  "1.3.6.1.2.1.43.10.2.1.4.1.2"};
inline constexpr const char* SERIAL_OIDS[] = {"1.3.6.1.2.1.43.5.1.1.17.1"};
inline constexpr const char* RICOH_COUNTER_NAME_OID = "1.3.6.1.4.1.367.3.2.1.2.19.5.1.5";
inline constexpr const char* RICOH_COUNTER_VALUE_OID = "1.3.6.1.4.1.367.3.2.1.2.19.5.1.9";
inline constexpr const char* PANTUM_COUNTER_PREFIX = "1.3.6.1.4.1.40093.10.3";
inline constexpr int MAX_RICOH_COUNTER_ROWS = 64;

inline constexpr const char* COUNTER_TIMEOUT_MESSAGE = "Printer counter operation timed out.";

// Each Pantum meter is the sum of two objects under PANTUM_COUNTER_PREFIX.
struct PantumCounterParts {
  const char* meter;
  const char* first;
  const char* second;
};
inline constexpr PantumCounterParts PANTUM_COUNTER_PARTS[] = {
    {"total_pages", "1.2", "3.1"},
    {"color_total", "1.3", "3.2"},
    {"black_white_total", "1.4", "3.3"},
};

// One row of a vendor counter table: the counter's name and its value as the device sent them.
struct CounterRow {
  SnmpValue name;
  SnmpValue value;
};

// Reads the page counters and serial of the printer at ip_address: the standard total and
// serial, then (without a standard total) the Pantum counters, else the Ricoh counter table,
// whose total replaces the standard one. Answers an object with any of "total_pages",
// "color_total", "black_white_total" (whole numbers >= 0) and "machine_serial" (non-empty text);
// empty when nothing could be read. Device silence and malformed replies only leave values out;
// throws TimeoutError "Printer counter operation timed out." when the deadline is spent
// before a standard or Pantum request.
Json read_printer_counters(const std::string& ip_address, double timeout = 2.0,
                           const std::string& community = "public",
                           const std::optional<Deadline>& deadline = std::nullopt);

// The Pantum meters: each meter whose two parts were both read, as their sum.
std::map<std::string, std::uint64_t> read_pantum_counters(const std::string& ip_address,
                                                          double timeout,
                                                          const std::string& community,
                                                          const std::optional<Deadline>& deadline);

// The Ricoh counter table's rows: bulk rounds first, the row-by-row walk when no bulk reply
// came. Never throws for device trouble (a non-ASCII community throws ValueError).
std::vector<CounterRow> read_ricoh_counter_rows(const std::string& ip_address, double timeout,
                                                const std::string& community,
                                                const std::optional<Deadline>& deadline);

// Meter name to value from a vendor counter table, preferring exact totals over full-colour
// style meters; a meter whose chosen rows disagree is left out.
std::map<std::string, std::uint64_t> counter_rows_to_totals(const std::vector<CounterRow>& rows);

// The counter payload for the machine center from a reading (may be null) and a fallback serial.
Json build_counter_payload(const Json& reading, const std::string& machine_serial = "");
// True when the payload carries any of "black_white_total", "color_total", "total_pages".
bool payload_has_counter(const Json& payload);

// The present local time with its UTC offset in ISO 8601 extended form; microseconds are
// written only when they are not zero.
std::string local_iso_timestamp();

}  // namespace quorvan
