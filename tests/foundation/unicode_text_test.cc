/*
 * Pins the Unicode helpers for UTF-8 text: validity, printability, length, case mapping, stripping
 * and conversion. Lengths count code points, not bytes, and malformed UTF-8 has no length at all.
 * The inputs are written as byte escapes, so the tests do not depend on the encoding of the
 * source.
 */
#include "core/unicode_text.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// The ASCII space is printable while the other separators in the table are not. An unprintable but
// well-formed text still has a length, so "a\tb" gives 3; malformed bytes give nullopt.
TEST(UnicodeText, PrintabilityAndLengthInCodePoints) {
  struct Case {
    const char* name;
    std::string_view text;
    bool printable;
    std::optional<std::size_t> length;
  } cases[] = {
      {"ASCII", "abc", true, 3},
      {"ASCII space", "a b", true, 3},
      {"empty", "", true, 0},
      {"two-byte letter", "\xc3\xa9", true, 1},
      {"four-byte emoji", "\xf0\x9f\x98\x80", true, 1},
      {"CJK", "\xe6\x89\x93\xe5\x8d\xb0", true, 2},
      {"tab (Cc)", "a\tb", false, 3},
      {"DEL (Cc)", "\x7f", false, 1},
      {"zero-width space (Cf)", "\xe2\x80\x8b", false, 1},
      {"no-break space (Zs)", "\xc2\xa0", false, 1},
      {"ideographic space (Zs)", "\xe3\x80\x80", false, 1},
      {"line separator (Zl)", "\xe2\x80\xa8", false, 1},
      {"paragraph separator (Zp)", "\xe2\x80\xa9", false, 1},
      {"private use (Co)", "\xee\x80\x80", false, 1},
      {"unassigned (Cn)", "\xcd\xb8", false, 1},
      {"invalid byte", "\xff", false, std::nullopt},
      {"encoded surrogate", "\xed\xa0\x80", false, std::nullopt},
      {"overlong NUL", "\xc0\x80", false, std::nullopt},
      {"truncated sequence", "\xe2\x82", false, std::nullopt},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_printable_text(c.text), c.printable) << c.name;
    EXPECT_EQ(code_point_length(c.text), c.length) << c.name;
    // Ties the functions together: a text is valid UTF-8 exactly when it has a length.
    EXPECT_EQ(is_valid_utf8(c.text), c.length.has_value()) << c.name;
  }
}

// Both bounds are inclusive and count code points. A lone space is refused although it is
// printable and one character long, whereas the empty text passes when the minimum is 0.
TEST(UnicodeText, PrintableTextOfLength) {
  struct Case {
    std::string_view text;
    std::size_t min, max;
    bool accepted;
  } cases[] = {
      {"a", 1, 5, true},
      {"abcde", 1, 5, true},
      {"abcdef", 1, 5, false},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 1, 5, true},  // five characters, ten bytes
      {"", 1, 5, false},
      {"", 0, 5, true},
      {" ", 1, 5, false},  // only spaces
      {"a\tb", 1, 5, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_printable_text_of_length(c.text, c.min, c.max), c.accepted) << c.text << " " << c.min << "-" << c.max;
}

TEST(UnicodeText, CaseFoldingLowerCaseAndStripping) {
  struct Case {
    std::string_view text;
    const char* folded;
    const char* lowered;
  } cases[] = {
      {"ABC", "abc", "abc"},
      {"Stra\xc3\x9f" "e", "strasse", "stra\xc3\x9f" "e"},           // full folding expands sharp s
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83", "\xcf\x83\xce\xb1\xcf\x82"},  // final sigma only in lower case
      {"\xc4\xb0", "i\xcc\x87", "i\xcc\x87"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(case_fold(c.text), c.folded) << c.text;
    EXPECT_EQ(to_lower(c.text), c.lowered) << c.text;
  }
  // The ends lose Unicode spaces as well as ASCII ones: ideographic space, blank and tab in front,
  // line break and no-break space behind. A space between letters stays.
  EXPECT_EQ(strip_unicode_space("\xe3\x80\x80 \tCounter\n\xc2\xa0"), "Counter");
  EXPECT_EQ(strip_unicode_space("a b"), "a b");
  // Decoding and encoding again must give back the same bytes, also for a character outside the
  // basic plane.
  EXPECT_EQ(encode_utf8(decode_utf8("\xf0\x9f\x98\x80x")), "\xf0\x9f\x98\x80x");
}

}  // namespace
}  // namespace quorvan
