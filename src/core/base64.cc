/*
 * Converts between bytes and Base64 through OpenSSL's block functions. The decoder checks length,
 * alphabet and padding itself first, then trims the result, because the block decoder reports
 * whole three-byte groups.
 */
#include "core/base64.h"

#include <openssl/evp.h>

namespace quorvan {
namespace {

bool is_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;  // padding only in the last two places
      // Once a "=" is seen, any other character is rejected, so "ab=c" fails.
      ++padding;
    } else if (!is_alphabet(c) || padding > 0) {
      return std::nullopt;
    }
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // Padding decodes to zero bytes that are counted in written: "TQ==" gives 3, less 2, leaving the
  // single byte "M".
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

}  // namespace quorvan
