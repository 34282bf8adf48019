/*
 * Reads a printer's page counters and serial over SNMP and shapes them into a JSON payload.
 * read_printer_counters asks the standard OIDs first, then sums pairs of Pantum objects if no
 * total came, and otherwise reads the Ricoh name and value columns and reduces their rows to
 * meters by name. Time is limited by a cap per request, a Window per vendor step and an optional
 * Deadline spanning the steps. build_counter_payload works on a finished reading without any
 * network access, adding a timestamp and accepting alias keys.
 */
#include "core/snmp/snmp_counters.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>

#include "core/machine_center/machine_center_client.h"
#include "core/snmp/snmp_client.h"
#include "core/timeout_error.h"
#include "core/unicode_text.h"
#include "platform/local_clock.h"

namespace quorvan {
namespace {

constexpr double STANDARD_REQUEST_TIMEOUT = 0.5;
constexpr double PANTUM_FIRST_PASS_TIMEOUT = 0.25;
constexpr double PANTUM_SECOND_PASS_TIMEOUT = 0.5;
constexpr double RICOH_BULK_ATTEMPT_TIMEOUT = 0.4;
constexpr double RICOH_WALK_STEP_TIMEOUT = 0.5;
// A round without an answer ends the bulk read, so a silent device costs about 3 x 0.4 = 1.2 s.
// With a 2 s window that leaves roughly 0.8 s for the walk.
constexpr int RICOH_BULK_ROUNDS = 4;
constexpr int RICOH_BULK_ATTEMPTS = 3;
constexpr double MIN_REQUEST_TIMEOUT = 0.001;

// `wanted` cut to the deadline, at least 1 ms; throws when the deadline has no time left.
double request_timeout(double wanted, const std::optional<Deadline>& deadline) {
  if (deadline) {
    double left = deadline->remaining();
    if (left <= 0.0) throw TimeoutError(COUNTER_TIMEOUT_MESSAGE);
    wanted = std::min(wanted, left);
  }
  // The floor is applied after the cut, so 0.0004 s left still gives a request of 0.001 s.
  return std::max(wanted, MIN_REQUEST_TIMEOUT);
}

// Twenty digits is the length of the largest 64-bit number, 18446744073709551615. A dot fails the
// digit test, so an index with two arcs such as "1.5" is refused.
bool is_single_decimal_arc(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// substr stops at the end of a shorter text, which then compares unequal instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Time left in a vendor step's window, also limited by the deadline.
class Window {
 public:
  // The end is fixed at construction, so all requests made through one Window draw on the same
  // time.
  Window(double seconds, const std::optional<Deadline>& deadline)
      : end_(monotonic_seconds() + seconds), deadline_(deadline) {}
  // May be zero or negative; callers test for <= 0 before sending.
  double left() const {
    double left = end_ - monotonic_seconds();
    if (deadline_) left = std::min(left, deadline_->remaining());
    return left;
  }
  // Leaves the deadline out, so a used-up window can end a step quietly while request_timeout
  // reports a spent deadline by throwing.
  double window_left() const { return end_ - monotonic_seconds(); }

 private:
  double end_;
  std::optional<Deadline> deadline_;
};

// Index-to-value map of one table column that keeps first-insertion order.
struct Column {
  std::string oid;
  // The last accepted OID, from which the next bulk request continues.
  std::string cursor;
  std::vector<std::string> order;
  std::map<std::string, SnmpValue> values;
  // Set once a binding falls outside the column or reads as null; later bindings for the column
  // are then ignored.
  bool completed = false;
};

// Joins the two columns on the row index, in the order the names arrived. A name without a counter
// value is dropped: names 1, 2, 3 with values 1, 3 give rows 1 and 3. The at() lookup relies on
// each index in `order` also having an entry in `values`.
std::vector<CounterRow> bulk_rows(const Column& names, const Column& values) {
  std::vector<CounterRow> rows;
  for (const auto& index : names.order) {
    const SnmpValue& name = names.values.at(index);
    auto value = values.values.find(index);
    if (!name.is_text() || value == values.values.end() || !value->second.as_counter()) continue;
    rows.push_back({name, value->second});
  }
  return rows;
}

// Bulk rounds over both columns. nullopt when no bulk reply was ever received.
std::optional<std::vector<CounterRow>> read_ricoh_rows_in_bulk(const std::string& ip_address,
                                                               const std::string& community,
                                                               const Window& window) {
  Column columns[2];
  columns[0].oid = columns[0].cursor = RICOH_COUNTER_NAME_OID;
  columns[1].oid = columns[1].cursor = RICOH_COUNTER_VALUE_OID;
  bool any_reply = false;
  for (int round = 0; round < RICOH_BULK_ROUNDS; ++round) {
    std::optional<std::vector<SnmpBinding>> reply;
    for (int attempt = 0; attempt < RICOH_BULK_ATTEMPTS; ++attempt) {
      double left = window.left();
      if (left <= 0.0) break;
      // Both cursors are sent even after one column has completed, because the reply must stay
      // interleaved in pairs for the position % 2 split below.
      auto answer = snmp_get_bulk(ip_address, {columns[0].cursor, columns[1].cursor},
                                  std::min(RICOH_BULK_ATTEMPT_TIMEOUT, left), community);
      // A valid reply with no bindings uses up an attempt just as silence does.
      if (answer && !answer->empty()) {
        reply = std::move(answer);
        break;
      }
    }
    // Rows gathered in earlier rounds are kept and still returned.
    if (!reply) break;
    any_reply = true;
    bool advanced = false;
    for (std::size_t position = 0; position < reply->size(); ++position) {
      const SnmpBinding& binding = (*reply)[position];
      // With two repeated OIDs the bindings alternate: positions 0, 2, 4 belong to names and 1, 3,
      // 5 to values.
      Column& column = columns[position % 2];
      if (column.completed) continue;
      // The trailing dot keeps a sibling column out: without it, a column ending in .5 would also
      // match one ending in .50.
      std::string prefix = column.oid + ".";
      if (!starts_with(binding.oid, prefix) || binding.value.is_null()) {
        column.completed = true;
        continue;
      }
      std::string index = binding.oid.substr(prefix.size());
      // The cursor may only move forward, compared arc by arc as numbers, so index 10 follows 9. A
      // binding that fails either test is skipped without completing the column.
      if (!is_single_decimal_arc(index) || !oid_greater(binding.oid, column.cursor)) continue;
      if (!column.values.count(index)) column.order.push_back(index);
      column.values[index] = binding.value;
      column.cursor = binding.oid;
      advanced = true;
    }
    // If neither cursor moved, another round would send the same request again.
    if ((columns[0].completed && columns[1].completed) || !advanced) break;
  }
  if (!any_reply) return std::nullopt;
  return bulk_rows(columns[0], columns[1]);
}

// Steps through the name column with GETNEXT and fetches each row's value with a GET on the same
// index. Silence, a repeated OID, leaving the column, a name that is not text or an index of
// several arcs ends the walk, and the rows found so far are returned.
std::vector<CounterRow> walk_ricoh_rows(const std::string& ip_address,
                                        const std::string& community, const Window& window) {
  std::vector<CounterRow> rows;
  std::set<std::string> seen;
  const std::string prefix = std::string(RICOH_COUNTER_NAME_OID) + ".";
  std::string oid = RICOH_COUNTER_NAME_OID;
  for (int step = 0; step < MAX_RICOH_COUNTER_ROWS; ++step) {
    double left = window.left();
    if (left <= 0.0) break;
    auto next = snmp_get_next(ip_address, oid, std::min(left, RICOH_WALK_STEP_TIMEOUT), community);
    // A device that answers with an OID already visited would otherwise keep the walk circling
    // until the step limit.
    if (!next || !seen.insert(next->oid).second) break;
    if (!starts_with(next->oid, prefix) || !next->value.is_text()) break;
    std::string index = next->oid.substr(prefix.size());
    if (!is_single_decimal_arc(index)) break;
    // Measured again because the GETNEXT used some of the window. The value request may take all
    // that is left.
    left = window.left();
    if (left > 0.0) {
      auto value = snmp_get(ip_address, std::string(RICOH_COUNTER_VALUE_OID) + "." + index, left,
                            community);
      if (value && value->as_counter()) rows.push_back({next->value, *value});
    }
    // Moves on even when the value was missing, so one unreadable row does not end the walk.
    oid = next->oid;
  }
  return rows;
}

// The name normalised for matching: case folded, every run of characters other than a-z and
// 0-9 turned into one space, trimmed.
std::string normalise_counter_name(const std::string& name) {
  std::string folded = case_fold(name);
  std::string out;
  bool gap = false;
  for (char c : folded) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    // The space is written only when another kept character follows earlier output, which trims
    // both ends. "Total Prints: Black & White" becomes "total prints black white".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// Maps a normalised name to a meter by exact match after a known lead: "counter machine full
// color" gives color_total and "total prints b w" gives black_white_total. The machine total is
// matched whole first, since "total" is not among the names tried after a lead.
std::optional<std::string> meter_of(const std::string& normalised) {
  if (normalised == "counter machine total") return "total_pages";
  std::string rest;
  for (std::string_view lead : {"counter machine ", "total prints "})
    if (starts_with(normalised, lead)) {
      rest = normalised.substr(lead.size());
      break;
    }
  if (rest.empty()) return std::nullopt;
  for (std::string_view name : {"b w", "black white", "black and white", "non full color",
                                "non full colour", "monocolor"})
    if (rest == name) return "black_white_total";
  for (std::string_view name : {"color", "colour", "full color", "full colour"})
    if (rest == name) return "color_total";
  return std::nullopt;
}

// A whole number >= 0 from a JSON value: an integer, or text of decimal digits.
std::optional<std::uint64_t> json_counter(const Json& value) {
  // Tested before the signed case, because is_number_integer also holds for unsigned values and
  // reading those as int64_t would spoil numbers above its range.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
    return std::nullopt;
  }
  // Floating-point numbers and booleans end here too, so 12.0 is not a counter.
  if (!value.is_string()) return std::nullopt;
  std::string text = strip_unicode_space(value.get<std::string>());
  // One leading plus is accepted: " +42 " reads as 42, while "++5" and "-1" fail the digit test.
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (!is_single_decimal_arc(text)) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : text) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so the sum cannot wrap. After 1844674407370955161 the digit 5 is
    // still accepted, and 6 is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace

std::map<std::string, std::uint64_t> read_pantum_counters(const std::string& ip_address,
                                                          double timeout,
                                                          const std::string& community,
                                                          const std::optional<Deadline>& deadline) {
  // Built without the deadline; request_timeout applies it and throws, where the window merely
  // stops the loop.
  Window window(timeout, std::nullopt);
  std::vector<std::string> suffixes;
  for (const auto& parts : PANTUM_COUNTER_PARTS) {
    suffixes.push_back(parts.first);
    suffixes.push_back(parts.second);
  }
  std::map<std::string, std::uint64_t> read;
  // The first pass gives each of the six objects a short try, at most about 1.5 s in total. The
  // second asks only for those still missing, with a longer limit.
  for (int pass = 0; pass < 2; ++pass) {
    double limit = pass == 0 ? PANTUM_FIRST_PASS_TIMEOUT : PANTUM_SECOND_PASS_TIMEOUT;
    for (const auto& suffix : suffixes) {
      if (read.count(suffix)) continue;
      double left = window.window_left();
      if (left <= 0.0) break;
      auto value = snmp_get(ip_address, std::string(PANTUM_COUNTER_PREFIX) + "." + suffix,
                            request_timeout(std::min(left, limit), deadline), community);
      if (value && value->as_counter()) read[suffix] = *value->as_counter();
    }
    if (read.size() == suffixes.size()) break;
  }
  std::map<std::string, std::uint64_t> meters;
  for (const auto& parts : PANTUM_COUNTER_PARTS) {
    auto first = read.find(parts.first), second = read.find(parts.second);
    // A meter with one part missing is left out, since half a sum would look like a real reading.
    if (first == read.end() || second == read.end()) continue;
    if (first->second > std::numeric_limits<std::uint64_t>::max() - second->second) continue;
    meters[parts.meter] = first->second + second->second;
  }
  return meters;
}

std::vector<CounterRow> read_ricoh_counter_rows(const std::string& ip_address, double timeout,
                                                const std::string& community,
                                                const std::optional<Deadline>& deadline) {
  // A spent deadline gives no rows here instead of an exception.
  if (timeout <= 0.0 || (deadline && deadline->expired())) return {};
  Window window(timeout, deadline);
  auto rows = read_ricoh_rows_in_bulk(ip_address, community, window);
  // An empty list still means the device answered in bulk, so only nullopt leads to the walk.
  if (rows) return *rows;
  return walk_ricoh_rows(ip_address, community, window);
}

std::map<std::string, std::uint64_t> counter_rows_to_totals(const std::vector<CounterRow>& rows) {
  // Per meter, the distinct values of exact rows [0] and of fallback rows [1].
  std::map<std::string, std::set<std::uint64_t>[2]> levels;
  for (const auto& row : rows) {
    auto value = row.value.as_counter();
    if (!row.name.is_text() || !value) continue;
    std::string normalised = normalise_counter_name(row.name.as_text());
    auto meter = meter_of(normalised);
    if (!meter) continue;
    // This also catches "non full color", which makes that black and white name a fallback as
    // well.
    bool fallback = normalised.find("full color") != std::string::npos ||
                    normalised.find("full colour") != std::string::npos ||
                    normalised.find("monocolor") != std::string::npos;
    levels[*meter][fallback ? 1 : 0].insert(*value);
  }
  std::map<std::string, std::uint64_t> totals;
  for (const auto& [meter, sets] : levels) {
    // Equal values collapse in the set, so repeated rows do no harm. Exact {500} with fallback
    // {480} gives 500; exact {500, 510} gives nothing, even if the fallback rows agree.
    const auto& chosen = sets[0].empty() ? sets[1] : sets[0];
    if (chosen.size() == 1) totals[meter] = *chosen.begin();
  }
  return totals;
}

Json read_printer_counters(const std::string& ip_address, double timeout,
                           const std::string& community, const std::optional<Deadline>& deadline) {
  Json reading = Json::object();
  for (const char* oid : TOTAL_PAGE_OIDS) {
    auto value = snmp_get(ip_address, oid,
                          request_timeout(std::min(timeout, STANDARD_REQUEST_TIMEOUT), deadline),
                          community);
    // The first OID that yields a counter wins, and zero counts as a value.
    if (value && value->as_counter()) {
      reading["total_pages"] = *value->as_counter();
      break;
    }
  }
  for (const char* oid : SERIAL_OIDS) {
    auto value = snmp_get(ip_address, oid,
                          request_timeout(std::min(timeout, STANDARD_REQUEST_TIMEOUT), deadline),
                          community);
    if (value && value->is_text()) {
      std::string serial = strip_unicode_space(value->as_text());
      if (!serial.empty()) {
        reading["machine_serial"] = serial;
        break;
      }
    }
  }
  if (!reading.contains("total_pages")) {
    auto pantum = read_pantum_counters(ip_address, timeout, community, deadline);
    // One complete Pantum meter is enough to finish here, without asking for the Ricoh table.
    if (!pantum.empty()) {
      for (const auto& [meter, value] : pantum) reading[meter] = value;
      return reading;
    }
  }
  // The Pantum step stays outside this try, so its timeout reaches the caller.
  try {
    auto totals = counter_rows_to_totals(
        read_ricoh_counter_rows(ip_address, timeout, community, deadline));
    for (const auto& [meter, value] : totals) reading[meter] = value;
  } catch (const std::exception&) {
    // The vendor table is optional: the reading keeps the standard values.
  }
  return reading;
}

std::string local_iso_timestamp() {
  LocalClockReading now = read_local_clock();
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &now.local);
  std::string out = base;
  long micros = now.microseconds;
  if (micros != 0) {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
    out += fraction;
  }
  long offset = now.utc_offset_seconds;
  char sign = offset < 0 ? '-' : '+';
  // Made positive so that division and remainder give plain hours and minutes: -12600 becomes
  // "-03:30".
  offset = offset < 0 ? -offset : offset;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  out += zone;
  // Written only for offsets that are not whole minutes: 1172 gives "+00:19:32".
  if (offset % 60 != 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, ":%02ld", offset % 60);
    out += seconds;
  }
  return out;
}

Json build_counter_payload(const Json& reading, const std::string& machine_serial) {
  Json payload = Json::object();
  payload["reading_at"] = local_iso_timestamp();
  payload["source"] = SOURCE_NAME;
  const bool has_reading = reading.is_object();
  std::string serial;
  if (has_reading && reading.contains("machine_serial") && reading["machine_serial"].is_string())
    serial = strip_unicode_space(reading["machine_serial"].get<std::string>());
  // The caller's serial is used only when the reading has none or a blank one.
  if (serial.empty()) serial = strip_unicode_space(machine_serial);
  if (!serial.empty()) payload["machine_serial"] = serial;

  // Aliases are tried in order until one converts, so an unreadable "total_pages" still lets
  // "page_count" supply the value.
  static const std::vector<std::pair<const char*, std::vector<const char*>>> ALIASES = {
      {"black_white_total", {"black_white_total", "bw_total"}},
      {"color_total", {"color_total"}},
      {"total_pages", {"total_pages", "page_count"}},
  };
  bool any = false;
  if (has_reading) {
    for (const auto& [key, aliases] : ALIASES)
      for (const char* alias : aliases) {
        if (!reading.contains(alias)) continue;
        if (auto value = json_counter(reading[alias])) {
          payload[key] = *value;
          any = true;
          break;
        }
      }
  }
  // `any` can be true only for an object reading, so the lookups below are valid on it. Without
  // counters the payload has no meter_type.
  if (any) {
    std::string meter_type = "device_total";
    if (reading.contains("meter_type") && reading["meter_type"].is_string() &&
        !reading["meter_type"].get<std::string>().empty())
      meter_type = reading["meter_type"].get<std::string>();
    payload["meter_type"] = meter_type;
  }
  return payload;
}

// Tests for the key alone, so a counter of zero counts as present.
bool payload_has_counter(const Json& payload) {
  if (!payload.is_object()) return false;
  for (const char* key : {"black_white_total", "color_total", "total_pages"})
    if (payload.contains(key)) return true;
  return false;
}

}  // namespace quorvan
