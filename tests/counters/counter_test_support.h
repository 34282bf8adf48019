/*
 * Small helpers shared by the counter tests: a UTC instant from calendar fields, the raw bytes of
 * a file and a fully filled target.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/local_time.h"
#include "service/counter_state.h"

namespace quorvan {

// The instant of a UTC date and time.
inline SystemTime utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  // The calendar fields are counted from the epoch without any zone, and reading that count as
  // system time makes them UTC.
  return SystemTime(make_local_time(year, month, day, hour, minute, second).time_since_epoch());
}

// Reads in binary so that comparisons are byte-exact. A file that cannot be opened gives an empty
// string, not an error.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An enabled target with recognisable secrets.
inline CounterTarget make_target(const std::string& machine_code, const std::string& printer_ip,
                                 const std::string& base_url = "https://192.168.77.90") {
  CounterTarget t;
  t.printer_ip = printer_ip;
  t.machine_code = machine_code;
  t.model = "IM C3000";
  t.serial_number = "SN-" + machine_code;
  t.machine_center_base_url = base_url;
  t.machine_center_username = "user-" + machine_code;
  t.machine_center_password = "password-secret-" + machine_code;
  t.machine_center_api_key = "api-key-secret-" + machine_code;
  t.counter_token = "token-secret-" + machine_code;
  t.snmp_community = "community-secret-" + machine_code;
  return t;
}

}  // namespace quorvan
