/*
 * Checks the pure data steps of counter handling, with no network. Table rows go through
 * counter_rows_to_totals, which maps meter names to three totals, and a JSON reading goes through
 * build_counter_payload, which picks usable values and adds a serial, a time and a source. Both
 * sides share one principle visible in the cases: a value that is doubtful is left out, not
 * guessed.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/snmp/snmp_counters.h"

namespace quorvan {
namespace {

using Totals = std::map<std::string, std::uint64_t>;

// Makes the ordinary row, text with an unsigned number. Cases that need text values, negative
// numbers or a numeric name build their rows by hand.
CounterRow row(const std::string& name, std::uint64_t value) {
  return {SnmpValue::text(name), SnmpValue::unsigned_number(value)};
}

// Names are compared without case, with each run of punctuation or spaces as one separator, so
// "Counter: Machine: B&W" equals "counter machine b w". Exact names go before fallback names. Two
// different values at the same level, such as 10 and 11, drop that meter alone; they are neither
// added nor settled by order.
TEST(CounterRowsToTotals, PrefersExactRowsAndDropsConflicts) {
  struct Case {
    const char* name;
    std::vector<CounterRow> rows;
    Totals expected;
  } cases[] = {
      {"exact colour row beats the full-colour fallback",
       {row("Counter: Machine Total", 500), row("Total Prints: Full Color", 120),
        row("Counter: Machine: Color", 130)},
       {{"total_pages", 500}, {"color_total", 130}}},
      {"conflicting exact rows drop the meter",
       {row("Counter: Machine: B&W", 10), row("Counter:Machine:Black & White", 11),
        row("Counter: Machine Total", 21)},
       {{"total_pages", 21}}},
      {"equal exact rows agree", {row("Counter: Machine: B&W", 10), row("counter machine b w", 10)},
       {{"black_white_total", 10}}},
      {"fallback rows serve when no exact row exists",
       {row("Total Prints: Full Color", 120), row("Total Prints: Non Full Color", 40)},
       {{"color_total", 120}, {"black_white_total", 40}}},
      {"conflicting fallback rows drop the meter",
       {row("Total Prints: Full Colour", 1), row("Counter: Machine: Full Color", 2)},
       {}},
      {"monocolor is a black and white fallback", {row("Counter: Machine: Monocolor", 8)},
       {{"black_white_total", 8}}},
      {"case folding and punctuation runs", {row("COUNTER -- MACHINE ** TOTAL", 9)},
       {{"total_pages", 9}}},
      {"unknown meters and other prefixes are skipped",
       {row("Counter: Machine: Two-color", 5), row("Printer: Total", 6), row("Counter Machine", 7)},
       {}},
      {"text values and negative numbers are skipped",
       {{SnmpValue::text("Counter: Machine Total"), SnmpValue::text("12")},
        {SnmpValue::text("Counter: Machine Total"), SnmpValue::number(-3)},
        {SnmpValue::number(5), SnmpValue::unsigned_number(5)}},
       {}},
      {"no rows", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(counter_rows_to_totals(c.rows), c.expected) << c.name;
}

// Aliases are tried in order until one is usable: a black_white_total of -1 is passed over for
// bw_total 4, and an empty total_pages for page_count "9". Unlike table rows, text numbers count
// here, so " 12 " becomes 12, while "1.5", true, null and negative numbers do not.
TEST(CounterPayload, TakesCountersFromTheirAliases) {
  struct Case {
    const char* name;
    Json reading;
    std::string serial;
    Json expected;  // payload without reading_at and source
  } cases[] = {
      {"page_count alias", Json{{"page_count", 7}}, "",
       Json{{"total_pages", 7}, {"meter_type", "device_total"}}},
      {"serial only has no counters", Json{{"machine_serial", " S1 "}}, "",
       Json{{"machine_serial", "S1"}}},
      {"reading serial wins over the given one", Json{{"machine_serial", "S1"}}, "S2",
       Json{{"machine_serial", "S1"}}},
      {"given serial trimmed", Json::object(), "  S2\t", Json{{"machine_serial", "S2"}}},
      {"null reading", Json(), "", Json::object()},
      {"text numbers and bw alias",
       Json{{"bw_total", " 12 "}, {"color_total", "3"}, {"total_pages", 15}, {"meter_type", "x"}},
       "",
       Json{{"black_white_total", 12}, {"color_total", 3}, {"total_pages", 15}, {"meter_type", "x"}}},
      {"first usable alias wins",
       Json{{"black_white_total", -1}, {"bw_total", 4}, {"total_pages", ""}, {"page_count", "9"}},
       "", Json{{"black_white_total", 4}, {"total_pages", 9}, {"meter_type", "device_total"}}},
      {"unusable values are ignored",
       Json{{"total_pages", nullptr}, {"color_total", "1.5"}, {"black_white_total", true},
            {"page_count", -2}},
       "", Json::object()},
  };
  for (const auto& c : cases) {
    Json payload = build_counter_payload(c.reading, c.serial);
    EXPECT_EQ(payload["source"], "Quorvan AI Printer Deskwright") << c.name;
    // The time differs on each run and the source was compared above, so both are removed before
    // the rest is compared as a whole.
    Json rest = payload;
    rest.erase("reading_at");
    rest.erase("source");
    EXPECT_EQ(rest, c.expected) << c.name;
    // The expected answer is derived from the case itself: a payload with only a serial, or with
    // nothing, has no counter.
    EXPECT_EQ(payload_has_counter(payload),
              c.expected.contains("total_pages") || c.expected.contains("color_total") ||
                  c.expected.contains("black_white_total"))
        << c.name;
  }
}

TEST(CounterPayload, ReadingTimeIsLocalIsoWithOffset) {
  std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?[+-]\d{2}:\d{2})");
  // One stamp could miss a form that depends on the clock, so several are taken.
  for (int i = 0; i < 20; ++i) {
    std::string stamp = build_counter_payload(Json::object())["reading_at"];
    ASSERT_TRUE(std::regex_match(stamp, form)) << stamp;
    // A stamp without a fraction has 19 + 6 = 25 characters, one with microseconds has 32. When
    // the fraction is present, the seven characters from position 19 must not be all zeros,
    // because a whole second is written without it.
    if (stamp.size() > 26) {
      EXPECT_NE(stamp.substr(19, 7), ".000000") << stamp;
    }
  }
}

}  // namespace
}  // namespace quorvan
