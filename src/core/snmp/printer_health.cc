/*
 * Reads a printer's toner levels and current faults over SNMP and returns them as one JSON record.
 * read_ricoh_health checks its arguments, walks the supplies table and then the alert table, and
 * hands the rows to two parsers that skip unusable rows instead of failing. Both walks share the
 * caller's optional deadline, so a slow first walk leaves less time for the second. Toner may come
 * from a partial walk, but faults are reported only after a complete one.
 */
#include "core/snmp/printer_health.h"

#include <algorithm>
#include <set>
#include <re2/re2.h>

#include "core/scanner/ip_range.h"
#include "core/snmp/snmp_client.h"
#include "core/timeout_error.h"
#include "core/unicode_text.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

// Accepts an index such as "1.7". Only the first dot is exempt from the digit test, so a second
// dot is refused.
bool is_two_decimal_arcs(std::string_view index) {
  std::size_t dot = index.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == index.size()) return false;
  for (std::size_t i = 0; i < index.size(); ++i)
    if (i != dot && (index[i] < '0' || index[i] > '9')) return false;
  // Room for two arcs of 20 digits, the longest parse_oid_arcs takes, and the dot.
  return index.size() <= 41;
}

struct Network {
  std::uint32_t base;
  int prefix;
  bool contains(std::uint32_t address) const {
    // Shifting 32 bits by 32 is undefined, so prefix 0 needs its own case. Prefix 12 gives
    // 0xFFF00000; base must have its host bits clear or nothing matches.
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == base;
  }
};

// Special-purpose ranges that are not globally reachable.
constexpr Network NON_GLOBAL[] = {
    {0x00000000, 8},  {0x0A000000, 8},   {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
    {0xAC100000, 12}, {0xC0000000, 24},  {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
    {0xC6336400, 24}, {0xCB007100, 24},  {0xF0000000, 4},  {0xFFFFFFFF, 32},
};
// Globally reachable exceptions inside 192.0.0.0/24.
constexpr std::uint32_t GLOBAL_EXCEPTIONS[] = {0xC0000009, 0xC000000A};

std::optional<std::int64_t> integer_of(const std::map<int, SnmpValue>& row, int column) {
  auto found = row.find(column);
  if (found == row.end()) return std::nullopt;
  // Text, null and numbers above the signed 64-bit maximum give nullopt, just like a missing
  // column.
  return found->second.as_signed();
}

const std::string* text_of(const std::map<int, SnmpValue>& row, int column) {
  auto found = row.find(column);
  if (found == row.end() || !found->second.is_text()) return nullptr;
  // Points into the row, so it is valid only while that row is.
  return &found->second.as_text();
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// level * 100 / maximum rounded to the nearest integer, ties to even.
int rounded_percent(std::int64_t level, std::int64_t maximum) {
  // 128 bits keep level * 100 from overflowing. For 1 of 8, 100 / 8 is 12 remainder 4, a tie that
  // stays at the even 12; for 3 of 8, 37 remainder 4 goes up to 38.
  __int128 numerator = static_cast<__int128>(level) * 100;
  __int128 quotient = numerator / maximum, remainder = numerator % maximum;
  if (2 * remainder > maximum || (2 * remainder == maximum && (quotient % 2) == 1)) ++quotient;
  return static_cast<int>(quotient);
}

// Collapses runs of Unicode white space to one space and trims.
std::string collapse_space(const std::string& text) {
  std::u32string decoded = decode_utf8(text), out;
  bool gap = false;
  for (char32_t c : decoded) {
    if (is_unicode_space(c)) {
      gap = true;
      continue;
    }
    // The space is written only once another character follows, which drops leading and trailing
    // gaps.
    if (gap && !out.empty()) out += U' ';
    gap = false;
    out += c;
  }
  return encode_utf8(out);
}

std::string cut_characters(const std::string& text, std::size_t limit) {
  std::u32string decoded = decode_utf8(text);
  // Counts code points, not bytes, so a multi-byte character is never split.
  if (decoded.size() <= limit) return text;
  return encode_utf8(decoded.substr(0, limit));
}

}  // namespace

bool is_device_address(const std::string& ip_address) {
  auto address = parse_ipv4(ip_address);
  if (!address) return false;
  if (*address == 0) return false;                                           // 0.0.0.0
  if (Network{0x7F000000, 8}.contains(*address)) return false;               // loopback
  if (Network{0xA9FE0000, 16}.contains(*address)) return false;              // link-local
  for (std::uint32_t exception : GLOBAL_EXCEPTIONS)
    if (*address == exception) return false;
  for (const auto& network : NON_GLOBAL)
    if (network.contains(*address)) return true;
  return false;
}

ColumnWalkResult walk_table_columns(const std::string& ip_address, const std::string& community,
                                    const std::string& table_oid, const std::vector<int>& columns,
                                    const std::optional<Deadline>& deadline) {
  struct Column {
    int number;
    // Ends with a dot so that column 1 does not also match column 11.
    std::string prefix;
    // Last OID stored for this column; the next request continues after it.
    std::string cursor;
    bool complete = false;
  };
  std::vector<Column> state;
  for (int number : columns) {
    std::string base = table_oid + "." + std::to_string(number);
    state.push_back({number, base + ".", base});
  }
  ColumnWalkResult result;
  // Maps an index to its position in result.rows, so cells of one row meet there even when they
  // arrive in different replies.
  std::map<std::string, std::size_t> row_of;
  const double walk_end = monotonic_seconds() + HEALTH_WALK_SECONDS;
  for (int request = 0; request < HEALTH_WALK_MAX_REQUESTS; ++request) {
    double left = walk_end - monotonic_seconds();
    left = std::min(left, deadline ? deadline->remaining() : HEALTH_WALK_SECONDS);
    if (left <= 0.0) break;
    std::vector<std::string> cursors;
    // Finished columns are still requested, because bindings are matched to columns by position.
    for (const auto& column : state) cursors.push_back(column.cursor);
    auto reply = snmp_get_bulk(ip_address, cursors, std::min(HEALTH_WALK_REQUEST_TIMEOUT, left), community);
    // Rows gathered so far are kept, but complete stays false.
    if (!reply || reply->empty()) break;
    bool stored = false;
    for (std::size_t position = 0; position < reply->size(); ++position) {
      const SnmpBinding& binding = (*reply)[position];
      // GETBULK answers in rounds of one binding per requested OID: with five columns, position 7
      // belongs to state[2].
      Column& column = state[position % state.size()];
      if (column.complete) continue;
      if (binding.oid.compare(0, column.prefix.size(), column.prefix) != 0 || binding.value.is_null()) {
        column.complete = true;
        continue;
      }
      std::string index = binding.oid.substr(column.prefix.size());
      if (!is_two_decimal_arcs(index)) {
        column.complete = true;
        continue;
      }
      // An OID that does not advance is ignored. If a whole round stores nothing, the walk ends
      // below instead of asking the same question again.
      if (!oid_greater(binding.oid, column.cursor)) continue;
      auto [slot, inserted] = row_of.try_emplace(index, result.rows.size());
      if (inserted) result.rows.push_back({index, {}});
      result.rows[slot->second].second[column.number] = binding.value;
      column.cursor = binding.oid;
      stored = true;
    }
    bool all_complete = std::all_of(state.begin(), state.end(), [](const Column& c) { return c.complete; });
    if (all_complete) {
      result.complete = true;
      break;
    }
    if (!stored) break;
  }
  return result;
}

std::vector<std::pair<std::string, int>> parse_toner(const TableRows& rows) {
  // Latin1 lets the pattern run over bytes that are not valid UTF-8. It holds lower-case words
  // only, hence the lowered input.
  static const re2::RE2 COLOUR_WORD(R"(\b(cyan|magenta|yellow|black)\b)", re2::RE2::Latin1);
  std::vector<std::pair<std::string, int>> toner;
  for (const auto& [index, row] : rows) {
    const std::string* description = text_of(row, 6);
    if (!description) continue;
    std::string lower = lower_ascii(*description);
    if (lower.find("toner") == std::string::npos || lower.find("waste") != std::string::npos) continue;
    // A set, so a repeated colour word counts once while a supply naming two colours is skipped.
    std::set<std::string> colours;
    re2::StringPiece rest(lower);
    std::string colour_word;
    while (re2::RE2::FindAndConsume(&rest, COLOUR_WORD, &colour_word)) colours.insert(colour_word);
    if (colours.size() != 1) continue;
    auto supply_class = integer_of(row, 4), unit = integer_of(row, 7), maximum = integer_of(row, 8),
         level = integer_of(row, 9);
    // A missing class compares unequal to 3, so that row is skipped too.
    if (supply_class != 3 || !unit || *unit == 1 || *unit == 2) continue;
    // Keeps the divisor positive and the percentage within 0 to 100.
    if (!maximum || *maximum <= 0 || !level || *level < 0 || *level > *maximum) continue;
    const std::string& colour = *colours.begin();
    // Tested after the other checks, so an unusable row does not claim its colour.
    if (std::any_of(toner.begin(), toner.end(), [&](const auto& entry) { return entry.first == colour; }))
      continue;
    int percent = (*unit == 19 && *maximum == 100) ? static_cast<int>(*level) : rounded_percent(*level, *maximum);
    toner.push_back({colour, percent});
  }
  return toner;
}

Json parse_alerts(const TableRows& rows) {
  Json faults = Json::array();
  for (const auto& [index, row] : rows) {
    if (faults.size() >= MAX_HEALTH_FAULTS) break;
    auto severity = integer_of(row, 2);
    // A missing severity differs from all three values and is skipped as well.
    if (severity != 3 && severity != 4 && severity != 5) continue;
    auto location = integer_of(row, 6);
    const std::string* description = text_of(row, 8);
    if (!location || *location < 0 || !description) continue;
    std::string cleaned = collapse_space(*description);
    if (cleaned.empty() || !is_printable_text(cleaned)) continue;
    // Location 5 at index "1.7" gives the code "RICOH-5-1-7".
    std::string code_index = index;
    std::replace(code_index.begin(), code_index.end(), '.', '-');
    faults.push_back({{"code", "RICOH-" + std::to_string(*location) + "-" + code_index},
                      {"message", cut_characters(cleaned, MAX_FAULT_MESSAGE_CHARACTERS)}});
  }
  return faults;
}

Json read_ricoh_health(const std::string& ip_address, const std::string& community,
                       const std::optional<Deadline>& deadline) {
  if (!is_device_address(ip_address)) throw ValueError("Invalid printer address");
  if (community.empty() || community.size() > 64 ||
      std::any_of(community.begin(), community.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    throw ValueError("Invalid SNMP community");
  auto supplies = walk_table_columns(ip_address, community, SUPPLIES_TABLE_OID, {4, 6, 7, 8, 9}, deadline);
  auto toner = parse_toner(supplies.rows);
  auto alerts = walk_table_columns(ip_address, community, ALERT_TABLE_OID, {2, 6, 8}, deadline);
  // Either usable toner or a complete alert walk is enough for a record.
  if (toner.empty() && !alerts.complete) throw TimeoutError("Ricoh health is unavailable");
  Json record = Json::object();
  if (!toner.empty()) {
    Json levels = Json::object();
    for (const auto& [colour, percent] : toner) levels[colour] = percent;
    record["toner_percent"] = levels;
  }
  // Without a complete walk the key is left out, so callers can tell unknown faults from an empty
  // list.
  if (alerts.complete) record["faults"] = parse_alerts(alerts.rows);
  return record;
}

}  // namespace quorvan
