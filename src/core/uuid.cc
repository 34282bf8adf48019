/*
 * Converts UUIDs between text and 16 bytes and makes random ones. Parsing peels off the optional
 * prefix, then the optional braces, and then reads digits in pairs. Because of that order
 * "urn:uuid:{...}" is accepted, while "{urn:uuid:...}" fails on its length.
 */
#include "core/uuid.h"

#include "platform/system_crypto.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `text` is folded to lower case, so `prefix` must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (starts_with_ignoring_case(text, "urn:uuid:")) text.remove_prefix(9);
  if (!text.empty() && text.front() == '{') {
    if (text.size() < 2 || text.back() != '}') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid out;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // These are positions in the text, hyphens included; `digit` counts hexadecimal digits alone.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int value = hex_digit(text[i]);
    if (value < 0) return std::nullopt;
    // An even digit fills the high half of its byte and the odd one after it the low half: "a7"
    // gives 0xA0, then 0xA7.
    out.bytes[digit / 2] = static_cast<std::uint8_t>(out.bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
    ++digit;
  }
  return out;
}

Uuid Uuid::random() {
  Uuid out;
  if (!random_bytes(out.bytes.data(), out.bytes.size()))
    throw RuntimeError("random generator failed");
  // Sets the version and variant bits and leaves the rest random: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in byte 8.
  out.bytes[6] = static_cast<std::uint8_t>((out.bytes[6] & 0x0F) | 0x40);
  out.bytes[8] = static_cast<std::uint8_t>((out.bytes[8] & 0x3F) | 0x80);
  return out;
}

std::string Uuid::text() const {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(DIGITS[bytes[i] >> 4]);
    out.push_back(DIGITS[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace quorvan
