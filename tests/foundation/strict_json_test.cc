/*
 * Pins the strict JSON reader, the two writers and the capped file read. The reader takes exactly
 * one value and reports through its exception whether the value itself was bad or something
 * followed it. One writer gives a compact form in insertion order, the other a sorted, indented,
 * ASCII form, and both throw on values that JSON cannot express.
 */
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "support/temp_dir.h"

namespace quorvan {
namespace {

// Gives the reader's failure kind as a value, with nullopt for accepted input, so that accepted
// and refused cases share one table.
std::optional<JsonReadFailure> read_failure(std::string_view bytes) {
  try {
    read_strict_json(bytes);
    return std::nullopt;
  } catch (const JsonReadError& error) {
    return error.failure();
  }
}

// Input is invalid_json when the first value cannot be read, and trailing_data when a complete
// value is followed by more than blanks. So {"a":1,} is invalid, while {"a":1} { is trailing data
// although its second part is broken too. Blanks are accepted after the value but not before it. A
// repeated name counts within one object, at whatever depth, and not across siblings or levels.
TEST(StrictJsonRead, AcceptsAndRefuses) {
  constexpr auto ok = std::optional<JsonReadFailure>{};
  constexpr auto invalid = std::optional<JsonReadFailure>{JsonReadFailure::invalid_json};
  constexpr auto trailing = std::optional<JsonReadFailure>{JsonReadFailure::trailing_data};
  struct Case {
    const char* name;
    std::string_view bytes;
    std::optional<JsonReadFailure> failure;
  } cases[] = {
      {"plain object", R"({"a":1})", ok},
      {"trailing line break", "{\"a\":1}\n", ok},
      {"trailing blanks and CRLF", "{\"a\":1} \t\r\n", ok},
      {"same name in sibling objects", R"([{"x":1},{"x":2}])", ok},
      {"same name at two depths", R"({"a":{"a":1}})", ok},
      {"scalar document", "17", ok},
      {"empty input", "", invalid},
      {"leading blank", R"( {"a":1})", invalid},
      {"leading line break", "\n{\"a\":1}", invalid},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", invalid},
      {"repeated name", R"({"a":1,"a":2})", invalid},
      {"repeated name at depth", R"({"outer":[{"b":{"c":1,"c":1}}]})", invalid},
      {"invalid UTF-8 in text", "{\"a\":\"\xff\"}", invalid},
      {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}", invalid},
      {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}", invalid},
      {"escaped lone surrogate", R"({"a":"\ud800"})", invalid},
      {"truncated", R"({"a":)", invalid},
      {"trailing comma", R"({"a":1,})", invalid},
      {"single quotes", "{'a':1}", invalid},
      {"not a number literal", R"({"a":NaN})", invalid},
      {"raw control character in text", "{\"a\":\"x\ty\"}", invalid},
      {"second object", R"({"a":1}{"b":2})", trailing},
      {"word after value", R"({"a":1} x)", trailing},
      {"comment after value", R"({"a":1}/*c*/)", trailing},
      {"unclosed second object", R"({"a":1} {)", trailing},
      {"stray bracket", R"({"a":1}])", trailing},
      {"second number", "1 2", trailing},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure(c.bytes), c.failure) << c.name;
}

TEST(StrictJsonRead, RepeatedNamesMayBeAllowedLastWins) {
  // The second argument allows repeated names. The later value replaces the earlier one, so a
  // single member with the value 2 remains.
  Json value = read_strict_json(R"({"a":1,"a":2})", true);
  EXPECT_EQ(value.at("a"), 2);
  EXPECT_EQ(value.size(), 1u);
}

// The number's spelling decides its kind, not its value: 1.0 and 1e2 are fractions although both
// are whole numbers. Code that wants an integer can therefore refuse them by type.
TEST(StrictJsonRead, KeepsIntegerFractionAndBooleanApart) {
  Json value = read_strict_json(R"({"i":1,"n":-3,"z":0,"f":1.0,"e":1e2,"t":true,"s":"1"})");
  struct Case {
    const char* member;
    bool integer;
    bool fraction;
    bool boolean;
  } cases[] = {
      {"i", true, false, false}, {"n", true, false, false}, {"z", true, false, false},
      {"f", false, true, false}, {"e", false, true, false}, {"t", false, false, true},
      {"s", false, false, false},
  };
  for (const auto& c : cases) {
    const Json& member = value.at(c.member);
    EXPECT_EQ(member.is_number_integer(), c.integer) << c.member;
    EXPECT_EQ(member.is_number_float(), c.fraction) << c.member;
    EXPECT_EQ(member.is_boolean(), c.boolean) << c.member;
  }
  // Members keep the order in which they were read.
  EXPECT_EQ(value.begin().key(), "i");
}

TEST(StrictJsonWrite, CompactKeepsOrderAndUtf8) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = "\xc3\xa9 \"q\" \\ \n";
  value["list"] = Json::array({1.5, true, nullptr});
  // No blanks are added, b stays ahead of a as inserted, and the two UTF-8 bytes of the accented
  // letter pass through unescaped.
  EXPECT_EQ(write_compact_json(value), "{\"b\":1,\"a\":\"\xc3\xa9 \\\"q\\\" \\\\ \\n\",\"list\":[1.5,true,null]}");
}

TEST(StrictJsonWrite, StateFormIsSortedIndentedAndAsciiEscaped) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = Json::object();
  // These are U+00E9, U+1F600 and DEL. The second lies above U+FFFF and needs a surrogate pair:
  // 0x1F600 - 0x10000 = 0xF600, which splits into d83d and de00. DEL is ASCII but is escaped as
  // well.
  value["a"]["z"] = "\xc3\xa9\xf0\x9f\x98\x80\x7f";
  value["a"]["y"] = Json::array({1, 2});
  value["empty"] = Json::object();
  // Sorting applies at each level: a comes before b, and y before z inside a. An empty object
  // stays on one line as {}.
  EXPECT_EQ(write_state_json(value),
            "{\n"
            "  \"a\": {\n"
            "    \"y\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"z\": \"\\u00e9\\ud83d\\ude00\\u007f\"\n"
            "  },\n"
            "  \"b\": 1,\n"
            "  \"empty\": {}\n"
            "}");
}

// The JSON library by default writes NaN and infinity as null, which would lose the value
// silently. Both writers must throw instead, also when the bad number is nested.
TEST(StrictJsonWrite, RefusesWhatHasNoJsonForm) {
  struct Case {
    const char* name;
    Json value;
  } cases[] = {
      {"not a number", Json::array({std::numeric_limits<double>::quiet_NaN()})},
      {"infinity at depth", Json{{"a", Json{{"b", std::numeric_limits<double>::infinity()}}}}},
      {"invalid UTF-8 text", Json{{"a", "\xff"}}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(write_compact_json(c.value), JsonWriteError) << c.name;
    EXPECT_THROW(write_state_json(c.value), JsonWriteError) << c.name;
  }
}

TEST(ReadFileCapped, CapsAndReportsUnreadableFiles) {
  TempDir dir;
  auto file = dir.write("f.json", "0123456789");
  // The cap is inclusive: ten bytes pass with a cap of 10. With a cap of 9 the read throws and
  // does not return a shortened text.
  EXPECT_EQ(read_file_capped(file, 10), "0123456789");
  EXPECT_THROW(read_file_capped(file, 9), FileTooLargeError);
  EXPECT_THROW(read_file_capped(dir.path() / "missing", 10), RuntimeError);
}

}  // namespace
}  // namespace quorvan
