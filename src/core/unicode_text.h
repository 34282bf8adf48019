#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Number of code points, or nullopt for invalid UTF-8.
std::optional<std::size_t> code_point_length(std::string_view utf8);

// Printable: not in Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs, except U+0020 which is printable.
bool is_printable_code_point(char32_t c);
// True for valid UTF-8 whose characters are all printable (an empty string is printable).
bool is_printable_text(std::string_view utf8);
// Printable text whose length in code points lies in [min, max]; when min >= 1 it must also
// hold a character other than a space.
bool is_printable_text_of_length(std::string_view utf8, std::size_t min, std::size_t max);

// Unicode white space in the sense of Python's str.isspace (categories Zs, bidi WS/B/S).
bool is_unicode_space(char32_t c);
// The text without leading and trailing Unicode white space.
std::string strip_unicode_space(std::string_view utf8);

// Full Unicode case folding (for example "ß" becomes "ss").
std::string case_fold(std::string_view utf8);
// Root-locale lower case.
std::string to_lower(std::string_view utf8);

// Decodes valid UTF-8 to code points (invalid input gives an empty result).
std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);

}  // namespace quorvan
