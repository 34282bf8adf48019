/*
 * Changes case and trims white space by comparing byte values, independent of the locale. Bytes
 * outside ASCII, such as those of UTF-8 letters, pass through unchanged.
 */
#pragma once

// ASCII-only case mapping and trimming for device texts, markup and file names.

#include <string>
#include <string_view>

namespace quorvan {

inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// The result is a view into the caller's text, so that text must outlive it.
inline std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace quorvan
