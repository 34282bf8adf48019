/*
 * Converts between UTF-8 and code points and classifies characters, with ICU supplying the
 * character properties and case mappings. The validity, length, printability and decoding
 * functions walk the text through next_code_point, which moves the index on one character at a
 * time and stops them at the first bad sequence. strip_unicode_space goes to code points and back,
 * while the two case functions leave the decoding to ICU.
 */
#include "core/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quorvan {
namespace {

// Decodes one code point at `i`; returns false on an invalid sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char first = byte(i);
  if (first < 0x80) {
    out = first;
    i += 1;
    return true;
  }
  int extra;
  char32_t minimum;
  if ((first & 0xE0) == 0xC0) {
    extra = 1; out = first & 0x1F; minimum = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    extra = 2; out = first & 0x0F; minimum = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    extra = 3; out = first & 0x07; minimum = 0x10000;
  } else {
    return false;
  }
  // The last continuation byte sits at i + extra, so it must lie inside the view before the loop
  // reads it. With two bytes left, a three-byte lead makes i + 2 equal to the size and is refused.
  if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    out = (out << 6) | (b & 0x3F);
  }
  // The minimum catches overlong spellings: C0 80 decodes to 0, below 0x80. For C3 A9, (3 << 6) |
  // 0x29 gives 0xE9, which passes. The index moves only after this test, so a failed call leaves
  // it on the lead byte.
  if (out < minimum || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return false;
  i += static_cast<std::size_t>(extra) + 1;
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  char32_t c;
  while (i < bytes.size())
    if (!next_code_point(bytes, i, c)) return false;
  return true;
}

std::optional<std::size_t> code_point_length(std::string_view utf8) {
  std::size_t i = 0, count = 0;
  char32_t c;
  while (i < utf8.size()) {
    if (!next_code_point(utf8, i, c)) return std::nullopt;
    ++count;
  }
  return count;
}

std::u32string decode_utf8(std::string_view utf8) {
  std::u32string out;
  std::size_t i = 0;
  char32_t c;
  while (i < utf8.size()) {
    if (!next_code_point(utf8, i, c)) return {};
    out.push_back(c);
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // U+20AC takes this branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_printable_code_point(char32_t c) {
  if (c == 0x20) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_printable_text(std::string_view utf8) {
  std::size_t i = 0;
  char32_t c;
  while (i < utf8.size())
    if (!next_code_point(utf8, i, c) || !is_printable_code_point(c)) return false;
  return true;
}

bool is_printable_text_of_length(std::string_view utf8, std::size_t min, std::size_t max) {
  std::size_t i = 0, count = 0;
  bool non_space = false;
  char32_t c;
  while (i < utf8.size()) {
    if (!next_code_point(utf8, i, c) || !is_printable_code_point(c)) return false;
    if (c != 0x20) non_space = true;
    ++count;
  }
  // Length is judged once the whole text is decoded. With min 1 and max 3, two spaces fit the
  // range but are refused for want of another character; with min 0 they pass.
  if (count < min || count > max) return false;
  return min == 0 || non_space;
}

bool is_unicode_space(char32_t c) {
  if (u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR) return true;
  // The bidi class adds the controls that category Zs leaves out: tab is a segment separator and
  // line feed a block separator.
  switch (u_charDirection(static_cast<UChar32>(c))) {
    case U_WHITE_SPACE_NEUTRAL:
    case U_BLOCK_SEPARATOR:
    case U_SEGMENT_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string strip_unicode_space(std::string_view utf8) {
  // Invalid UTF-8 decodes to nothing, so the result is empty and differs from the input, which
  // checked_location uses to refuse such text.
  std::u32string text = decode_utf8(utf8);
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_unicode_space(text[begin])) ++begin;
  while (end > begin && is_unicode_space(text[end - 1])) --end;
  return encode_utf8(std::u32string_view(text).substr(begin, end - begin));
}

std::string case_fold(std::string_view utf8) {
  // ICU replaces malformed bytes with U+FFFD, so bad input gives altered text here, not an empty
  // result as in decode_utf8.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace quorvan
