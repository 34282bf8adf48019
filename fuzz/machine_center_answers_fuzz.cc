// max_len: 2097152
// Any bytes as machine-center answers (the version list's cap): the bootstrap answer, the
// profile built from it and written out, and the version list. Each either refuses with a
// MachineCenterError or yields its documented shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/machine_center/machine_center_client.h"
#include "core/machine_center/machine_center_error.h"
#include "core/machine_center/machine_profile.h"
#include "core/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    Json bootstrap = parse_bootstrap_answer(bytes.substr(0, MAX_PROFILE_RESPONSE_BYTES));
    Json profile = build_machine_profile(bootstrap, "https://mc.example.com");
    validate_machine_profile(profile);
    try {
      write_state_json(profile);
    } catch (const JsonWriteError&) {
    }
  } catch (const MachineCenterError&) {
  }
  try {
    Json versions = parse_version_list_answer(bytes, MAX_VERSION_LIST_ITEMS);
    if (!versions.is_array() || versions.size() > static_cast<std::size_t>(MAX_VERSION_LIST_ITEMS)) __builtin_trap();
    for (const Json& item : versions)
      if (!item.contains("original_filename")) __builtin_trap();
  } catch (const MachineCenterError&) {
  }
  return 0;
}
