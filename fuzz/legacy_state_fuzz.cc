// max_len: 262144
// Any bytes as a legacy state document (the legacy profile cap): read leniently for repeated keys
// the way migration does, then every legacy sanitiser. Each either refuses with a value error or
// yields a document that the strict writers accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/automation/printer_config_schema.h"
#include "core/migration/legacy_state_rules.h"
#include "core/strict_json.h"
#include "utils/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view ORIGIN = "https://mc.example.com";
  Json raw;
  try {
    raw = read_strict_json(bytes, true);
  } catch (const JsonReadError&) {
    return 0;
  }
  auto check = [&](auto sanitize) {
    try {
      write_state_json(sanitize());
    } catch (const ValueError&) {
    }
  };
  check([&] { return sanitize_legacy_counter_status(raw); });
  check([&] { return sanitize_legacy_machine_profile(raw, ORIGIN); });
  check([&] { return sanitize_legacy_job(raw, ORIGIN); });
  check([&] { return sanitize_legacy_service_config(raw, ORIGIN); });
  check([&] { return sanitize_legacy_counter_target(raw, ORIGIN); });
  return 0;
}
