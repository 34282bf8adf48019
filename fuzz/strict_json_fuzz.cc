// max_len: 4194304
// Any bytes: the strict reader either refuses them or yields a value that both writers accept
// and that reads back unchanged; the Unicode text rules accept any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/strict_json.h"
#include "core/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    quorvan::Json value = quorvan::read_strict_json(bytes);
    std::string compact = quorvan::write_compact_json(value);
    if (quorvan::read_strict_json(compact) != value) __builtin_trap();
    // Sorted members, same content: compare both forms as key-ordered documents.
    std::string state = quorvan::write_state_json(value);
    if (nlohmann::json::parse(state) != nlohmann::json::parse(compact)) __builtin_trap();
  } catch (const quorvan::JsonReadError&) {
  }
  auto length = quorvan::code_point_length(bytes);
  if (length.has_value() != quorvan::is_valid_utf8(bytes)) __builtin_trap();
  quorvan::is_printable_text(bytes);
  if (length) {
    quorvan::case_fold(bytes);
    quorvan::strip_unicode_space(bytes);
    if (quorvan::encode_utf8(quorvan::decode_utf8(bytes)) != bytes) __builtin_trap();
  }
  return 0;
}
