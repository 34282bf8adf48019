/*
 * Checks the rules that decide when the automatic counter report runs, using tables of cases. One
 * group asks whether a report is due at a local time, another asks for the next planned time, and
 * a third repeats both for UTC instants converted through a time zone. The scheduling functions
 * get now, the last attempt date and the report second as plain arguments, so no clock or file is
 * involved.
 */
#include <gtest/gtest.h>

#include "core/local_time.h"
#include "service/counter_state.h"
#include "counter_test_support.h"

namespace quorvan {
namespace {

using namespace std::chrono;

// Due needs three things at once: now lies in the window from 10:00:00 up to but not including
// 17:00:00, now has reached the report second, and last_date is not today. Second 40000 is
// 11:06:40 (11 * 3600 + 6 * 60 + 40), so 11:06:39 is still too early.
TEST(CounterSchedule, DueOnlyInsideTheWindowAndOncePerDay) {
  struct Case {
    const char* name;
    LocalDateTime now;
    const char* last_date;
    int report_second;
    bool due;
  } cases[] = {
      {"one second before the window", make_local_time(2026, 6, 1, 9, 59, 59), "", 36000, false},
      {"window opens", make_local_time(2026, 6, 1, 10, 0, 0), "", 36000, true},
      {"last second of the window", make_local_time(2026, 6, 1, 16, 59, 59, 999999), "", 36000, true},
      {"window closed", make_local_time(2026, 6, 1, 17, 0, 0), "", 36000, false},
      {"attempted today", make_local_time(2026, 6, 1, 12, 0, 0), "2026-06-01", 36000, false},
      {"attempted yesterday", make_local_time(2026, 6, 1, 12, 0, 0), "2026-05-31", 36000, true},
      {"before the target's own second", make_local_time(2026, 6, 1, 11, 6, 39), "", 40000, false},
      {"at the target's own second", make_local_time(2026, 6, 1, 11, 6, 40), "", 40000, true},
      {"latest slot", make_local_time(2026, 6, 1, 16, 58, 59), "", 61139, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(automatic_report_is_due(c.now, c.last_date, c.report_second), c.due) << c.name;
}

// Today's slot is the next one only while now is strictly before it and no attempt is dated today;
// otherwise the answer moves one calendar day on. A report that is due but has not run therefore
// still yields tomorrow.
TEST(CounterSchedule, NextReportIsTodayUntilItPassesOrRan) {
  struct Case {
    const char* name;
    LocalDateTime now;
    const char* last_date;
    int report_second;
    const char* next;
  } cases[] = {
      {"morning", make_local_time(2026, 6, 1, 8, 0, 0), "", 40000, "2026-06-01T11:06:40"},
      {"exactly at the time", make_local_time(2026, 6, 1, 11, 6, 40), "", 40000, "2026-06-02T11:06:40"},
      {"already attempted today", make_local_time(2026, 6, 1, 8, 0, 0), "2026-06-01", 40000, "2026-06-02T11:06:40"},
      {"due but not yet run", make_local_time(2026, 6, 1, 12, 0, 0), "2026-05-31", 40000, "2026-06-02T11:06:40"},
      {"year change", make_local_time(2026, 12, 31, 23, 59, 59, 500000), "", 36000, "2027-01-01T10:00:00"},
      {"leap day", make_local_time(2028, 2, 28, 18, 0, 0), "", 36000, "2028-02-29T10:00:00"},
      {"month change after midnight", make_local_time(2026, 7, 1, 0, 0, 0), "2026-06-30", 61139, "2026-07-01T16:58:59"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(local_iso_text(next_scheduled_report(c.now, c.last_date, c.report_second)), c.next) << c.name;
}

// The report second is a wall-clock time: 11:06:40 in Berlin is 09:06:40 UTC in summer and
// 10:06:40 UTC in winter. Adding 24 hours to a UTC instant would land an hour off across either
// change.
TEST(CounterSchedule, WallClockArithmeticAcrossDaylightSavingChanges) {
  auto berlin = named_time_zone("Europe/Berlin");
  // Spring forward on 2026-03-29 at 01:00 UTC, fall back on 2026-10-25 at 01:00 UTC.
  struct Case {
    const char* name;
    SystemTime instant;
    const char* local;
    bool due_at_40000;
    const char* next_at_40000;
  } cases[] = {
      {"day before spring forward", utc(2026, 3, 28, 11, 0, 0), "2026-03-28T12:00:00", true, "2026-03-29T11:06:40"},
      {"spring forward instant", utc(2026, 3, 29, 1, 0, 0), "2026-03-29T03:00:00", false, "2026-03-29T11:06:40"},
      {"summer time, one second early", utc(2026, 3, 29, 9, 6, 39), "2026-03-29T11:06:39", false, "2026-03-29T11:06:40"},
      {"summer time, at the report time", utc(2026, 3, 29, 9, 6, 40), "2026-03-29T11:06:40", true, "2026-03-30T11:06:40"},
      {"fall back night", utc(2026, 10, 25, 0, 30, 0), "2026-10-25T02:30:00", false, "2026-10-25T11:06:40"},
      {"winter time, at the report time", utc(2026, 10, 25, 10, 6, 40), "2026-10-25T11:06:40", true, "2026-10-26T11:06:40"},
      {"window end in summer time", utc(2026, 7, 1, 15, 0, 0), "2026-07-01T17:00:00", false, "2026-07-02T11:06:40"},
  };
  for (const Case& c : cases) {
    LocalDateTime now = berlin->to_local(c.instant);
    EXPECT_EQ(local_iso_text(now), c.local) << c.name;
    EXPECT_EQ(automatic_report_is_due(now, "", 40000), c.due_at_40000) << c.name;
    EXPECT_EQ(local_iso_text(next_scheduled_report(now, "", 40000)), c.next_at_40000) << c.name;
  }
}

TEST(CounterSchedule, LocalTimeTexts) {
  EXPECT_EQ(local_iso_text(make_local_time(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05");
  // The fraction appears only when it is not zero, padded to six digits: 120 microseconds give
  // .000120.
  EXPECT_EQ(local_iso_text(make_local_time(2026, 1, 2, 3, 4, 5, 120)), "2026-01-02T03:04:05.000120");
  EXPECT_EQ(local_date_text(make_local_time(2026, 1, 2, 23, 59, 59)), "2026-01-02");
  EXPECT_EQ(second_of_day(make_local_time(2026, 1, 2, 16, 58, 59)), 61139);
  EXPECT_THROW(named_time_zone("Nowhere/Atlantis"), ValueError);
}

}  // namespace
}  // namespace quorvan
