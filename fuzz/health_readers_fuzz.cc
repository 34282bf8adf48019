// max_len: 65536
// Any bytes as the rows of a printer's supplies and alert tables (the health readers' input
// after the SNMP walk): each row is built from the bytes as (index, column, kind, value). Toner
// levels stay within 0 to 100, and at most the fault cap is reported.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/snmp/printer_health.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  TableRows rows;
  std::size_t at = 0;
  while (at + 4 <= size) {
    std::string index = std::to_string(data[at]) + "." + std::to_string(data[at + 1] & 3);
    int column = data[at + 1] >> 2 & 15;
    std::uint8_t kind = data[at + 2];
    std::size_t length = data[at + 3];
    at += 4;
    length = std::min(length, size - at);
    std::string_view value(reinterpret_cast<const char*>(data) + at, length);
    at += length;
    SnmpValue parsed;
    if (kind % 3 == 0) {
      parsed = SnmpValue::text(std::string(value));
    } else {
      std::int64_t number = 0;
      for (char c : value.substr(0, 8)) number = number << 8 | static_cast<unsigned char>(c);
      parsed = kind % 3 == 1 ? SnmpValue::number(number)
                             : SnmpValue::unsigned_number(static_cast<std::uint64_t>(number));
    }
    if (rows.empty() || rows.back().first != index) rows.push_back({index, {}});
    rows.back().second[column] = parsed;
  }
  for (const auto& [colour, percent] : parse_toner(rows))
    if (percent < 0 || percent > 100) __builtin_trap();
  if (parse_alerts(rows).size() > MAX_HEALTH_FAULTS) __builtin_trap();
  return 0;
}
