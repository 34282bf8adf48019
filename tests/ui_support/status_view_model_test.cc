/*
 * Checks the functions that turn a counter status in JSON into the texts and flags of the status
 * view, mostly with tables of inputs and expected outputs. status_view_model() builds the whole
 * view, while result labels, metrics, times and the filter for public members are also called on
 * their own. The current time and the zone are passed in, so no result depends on the machine's
 * clock. Input of the wrong type or range is expected to give a dash, a fallback text or the input
 * itself, not an error.
 */
#include "ui/status_view_model.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// The spaces around the model and the message are there to be trimmed. Times and counters are left
// out, so their texts must be dashes.
Json running_configured() {
  return Json{{"service_state", "running"}, {"configured", true}, {"reporting", false},
              {"model", " RICOH IM C3000 "}, {"serial_number", "3100R"}, {"result_code", "success"},
              {"message", "  Counters reported.  "}};
}

// The service state is decided first: configured matters only while the service runs, and
// reporting only disables the report button without changing the message. The string "true" does
// not count as configured, and input that is not an object is treated like a missing state.
TEST(StatusViewModelTest, ServiceStatesAndMessages) {
  struct Case {
    const char* name;
    Json status;
    std::string service_text;
    std::string message;
    bool report_enabled;
    bool start_visible;
  } cases[] = {
      {"running and configured", running_configured(), "Running", "Counters reported.", true, false},
      {"empty message", Json{{"service_state", "running"}, {"configured", true}, {"message", " "}}, "Running",
       "Counter reporting is ready.", true, false},
      {"report already running",
       Json{{"service_state", "running"}, {"configured", true}, {"reporting", true}}, "Running",
       "Counter reporting is ready.", false, false},
      {"running, not configured", Json{{"service_state", "running"}, {"configured", false}}, "Running",
       "Enter this printer’s setup code on the Setup tab to enable counter reporting.", false, false},
      {"configured not exactly true", Json{{"service_state", "running"}, {"configured", "true"}}, "Running",
       "Enter this printer’s setup code on the Setup tab to enable counter reporting.", false, false},
      {"stopped", Json{{"service_state", "stopped"}, {"configured", true}}, "Stopped",
       "The Quorvan counter service is stopped. Start Service to continue.", false, true},
      {"migration review", Json{{"service_state", "migration_review_required"}, {"configured", true}},
       "Unavailable", "Counter service status is unavailable. Try Refresh or Start Service.", false, true},
      {"no state", Json::object(), "Unavailable",
       "Counter service status is unavailable. Try Refresh or Start Service.", false, true},
      {"not a mapping", Json::array({1, 2}), "Unavailable",
       "Counter service status is unavailable. Try Refresh or Start Service.", false, true},
  };
  for (const Case& c : cases) {
    CounterStatusView view = status_view_model(c.status);
    EXPECT_EQ(view.service_text, c.service_text) << c.name;
    EXPECT_EQ(view.message_text, c.message) << c.name;
    EXPECT_EQ(view.report_enabled, c.report_enabled) << c.name;
    EXPECT_EQ(view.start_visible, c.start_visible) << c.name;
  }
}

TEST(StatusViewModelTest, PlainTexts) {
  CounterStatusView view = status_view_model(running_configured());
  EXPECT_EQ(view.model_text, "RICOH IM C3000");
  EXPECT_EQ(view.serial_text, "3100R");
  EXPECT_EQ(view.reading_text, "—");
  EXPECT_EQ(view.next_text, "—");

  // One member each for a number in place of text, an empty string, a padded time and null. The
  // number 12 is not converted to text.
  Json odd = {{"model", 12}, {"serial_number", ""}, {"reading_at", " 2026-03-05T14:05:00Z "},
              {"next_scheduled_report", nullptr}};
  view = status_view_model(odd);
  EXPECT_EQ(view.model_text, "—");
  EXPECT_EQ(view.serial_text, "—");
  // The view only trims the time; wording such as "Today" comes from status_time_text().
  EXPECT_EQ(view.reading_text, "2026-03-05T14:05:00Z");
  EXPECT_EQ(view.next_text, "—");
}

TEST(StatusViewModelTest, ResultLabels) {
  struct Case {
    // Held as Json so that non-strings can be tested too. An unknown or empty string gives
    // "Unavailable", while a number or null gives a dash, the same as a missing member.
    Json code;
    std::string label;
  } cases[] = {
      {"never", "Not Reported"},          {"success", "Success"},
      {"printer_unreachable", "Printer Unreachable"}, {"report_rejected", "Report Rejected"},
      {"not_configured", "Not Configured"}, {"disabled", "Disabled"},
      {"already_running", "Already Running"}, {"invalid_request", "Invalid Request"},
      {"cancelled", "Cancelled"},          {"unavailable", "Unavailable"},
      {"something_new", "Unavailable"},    {"", "Unavailable"},
      {Json(7), "—"},                      {Json(), "—"},
  };
  for (const Case& c : cases) EXPECT_EQ(counter_result_label(c.code), c.label) << c.code.dump();
  EXPECT_EQ(status_view_model(Json{{"result_code", "report_rejected"}}).result_text, "Report Rejected");
  EXPECT_EQ(status_view_model(Json::object()).result_text, "—");
}

// The order is cyan, magenta, yellow, black, whatever the order of the members. Whole numbers from
// 0 to 100 are accepted, both ends included. One bad entry voids the whole text: black at 40
// together with an unknown green gives a dash, not "Black: 40%". A boolean is not read as 1 and
// 40.5 is not rounded.
TEST(StatusViewModelTest, TonerTexts) {
  struct Case {
    const char* name;
    Json toner;
    std::string text;
  } cases[] = {
      {"colour order", Json{{"black", 40}, {"cyan", 90}}, "Cyan: 90% · Black: 40%"},
      {"all four", Json{{"yellow", 0}, {"magenta", 100}, {"black", 5}, {"cyan", 7}},
       "Cyan: 7% · Magenta: 100% · Yellow: 0% · Black: 5%"},
      {"over 100", Json{{"black", 101}}, "—"},
      {"negative", Json{{"black", -1}}, "—"},
      {"boolean", Json{{"black", true}}, "—"},
      {"fraction", Json{{"black", 40.5}}, "—"},
      {"unknown colour", Json{{"black", 40}, {"green", 10}}, "—"},
      {"empty", Json::object(), "—"},
      {"not a mapping", Json::array({40}), "—"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status_view_model(Json{{"toner_percent", c.toner}}).toner_text, c.text) << c.name;
  EXPECT_EQ(status_view_model(Json::object()).toner_text, "—");
}

// An empty list is a real answer and reads "None reported"; a value that is not a list is unknown
// and gives a dash. Only the messages are shown, not the codes.
TEST(StatusViewModelTest, FaultTexts) {
  struct Case {
    const char* name;
    Json faults;
    std::string text;
  } cases[] = {
      {"empty list", Json::array(), "None reported"},
      {"messages", Json::array({Json{{"code", "0x00000001"}, {"message", "Paper jam"}},
                                Json{{"code", "0x00000002"}, {"message", "Cover open"}}}),
       "Paper jam · Cover open"},
      {"not a list", Json{{"message", "Paper jam"}}, "—"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status_view_model(Json{{"device_faults", c.faults}}).faults_text, c.text) << c.name;
}

TEST(StatusViewModelTest, MetricAliases) {
  // Both colour aliases are unusable, one negative and one boolean, so that metric has no value.
  Json counters = {{"total_pages", 1234}, {"bw_total", 1000}, {"color", -3}, {"color_total", true}};
  EXPECT_EQ(counter_metric(counters, CounterMetric::total), 1234);
  EXPECT_EQ(counter_metric(counters, CounterMetric::black_and_white), 1000);
  EXPECT_EQ(counter_metric(counters, CounterMetric::color), std::nullopt);

  // The first alias with a usable value wins; unusable earlier ones are skipped.
  Json skipped = {{"total", false}, {"total_pages", "12"}, {"page_count", 7}, {"black_and_white", 3},
                  {"bw_total", 9}, {"color", 0}};
  // The boolean and the string "12" are passed over, since text is not parsed as a number, and
  // page_count supplies the 7.
  EXPECT_EQ(counter_metric(skipped, CounterMetric::total), 7);
  EXPECT_EQ(counter_metric(skipped, CounterMetric::black_and_white), 3);
  // Zero is a usable value and must not be taken for a missing one.
  EXPECT_EQ(counter_metric(skipped, CounterMetric::color), 0);
  EXPECT_EQ(counter_metric(Json::array(), CounterMetric::total), std::nullopt);

  // Covers the steps where a comma appears, 999 to 1,000 and 100,000 to 1,234,567, and keeps zero
  // apart from no value.
  struct Case {
    std::optional<std::int64_t> value;
    std::string text;
  } texts[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {1234567, "1,234,567"},
               {100000, "100,000"}, {std::nullopt, "—"}};
  for (const Case& c : texts) EXPECT_EQ(metric_text(c.value), c.text);
}

TEST(StatusViewModelTest, TimeTexts) {
  auto zone = named_time_zone("Europe/Berlin");
  // 2026-03-05 12:00 in Berlin (UTC+1 in winter).
  SystemTime now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours(11);
  // A time with an offset is converted to Berlin: 13:05 UTC shows as 14:05, and 08:00 at -0100 is
  // 09:00 UTC and so 10:00. A time without one is already local. The day word follows the local
  // calendar, so 23:30 UTC on the day before reads "Today, 00:30". A bare date means midnight.
  // Text that is no valid time, such as a 30th of February, hour 25 or the offset "+1", is
  // returned unchanged.
  struct Case {
    const char* text;
    std::string shown;
  } cases[] = {
      {"2026-03-05T13:05:00Z", "Today, 14:05"},
      {"2026-03-04T14:05:00", "Yesterday, 14:05"},
      {"2026-03-04T23:30:00Z", "Today, 00:30"},
      {"2026-03-06T08:00:00+01:00", "Tomorrow, 08:00"},
      {"2026-03-06T08:00:00.250000-0100", "Tomorrow, 10:00"},
      {"2026-03-02T09:15:00", "02 Mar 2026"  ", 09:15"},
      {"2025-12-24 18:00", "24 Dec 2025, 18:00"},
      {"2026-03-07", "07 Mar 2026, 00:00"},
      {"—", "—"},
      {"yesterday", "yesterday"},
      {"2026-02-30T10:00:00", "2026-02-30T10:00:00"},
      {"2026-03-05T25:00:00", "2026-03-05T25:00:00"},
      {"2026-03-05T10:00:00+1", "2026-03-05T10:00:00+1"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_time_text(c.text, now, *zone), c.shown) << c.text;
}

TEST(StatusViewModelTest, PublicMembersOnly) {
  Json status = running_configured();
  // Two members that must not get through. The size check below then shows that nothing else was
  // removed along with them.
  status["counter_token"] = "secret";
  status["snmp_community"] = "private";
  Json kept = public_counter_status(status);
  EXPECT_FALSE(kept.contains("counter_token"));
  EXPECT_FALSE(kept.contains("snmp_community"));
  EXPECT_EQ(kept["model"], status["model"]);
  EXPECT_EQ(kept.size(), running_configured().size());
  // Input that is not an object gives an empty object, so callers can look up members without
  // checking the type first.
  EXPECT_EQ(public_counter_status(Json("x")), Json::object());
}

}  // namespace
}  // namespace quorvan
