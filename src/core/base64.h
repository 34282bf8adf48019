#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string encode_base64(std::string_view bytes);

// Strict standard Base64: only the alphabet, a length that is a multiple of four, and exactly the
// padding the length requires, at the end. nullopt for anything else. The empty text decodes to
// the empty string.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace quorvan
