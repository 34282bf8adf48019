/*
 * Exercises a counter-reporting runtime end to end, with the printer, the backend, the clock and
 * the spooler replaced by callbacks while the state files are real ones in a temporary directory.
 * A test stores a target and usually a report second, sets the scripted reading and answer, builds
 * a runtime over the same directory and calls it. Results are then checked in three places: the
 * returned JSON, the status files read back through a separate store, and the calls the fixture
 * recorded. Since runtime and test share state through files, whatever construction should find on
 * disk must be written before the runtime is built. The scripted clock moves only when a test sets
 * it, whereas deadlines run on real time, which is why remaining seconds are checked as ranges.
 */
#include "service/counter_reporting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/timeout_error.h"
#include "counter_test_support.h"
#include "log_capture.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

const std::string PRINTER = "192.168.77.20";

// A runtime over a temporary state root with scripted collaborators. The zone is UTC, so the
// clock's instant is also the local wall-clock time.
class CounterRuntimeTest : public ::testing::Test {
 protected:
  // One entry per call of the scripted reporter, copied out during the call because the client and
  // the string view are only parameters there.
  struct ReportCall {
    std::string machine_code;
    Json reading;
    std::string serial;
    std::string base_url;
    double remaining = 0;
  };

  // The callbacks capture the fixture, not its current values, so a test can change the clock,
  // reader, reporter, profile or installed list after building a runtime and the next call sees
  // the change. Tests that need a different collaborator edit the returned struct before handing
  // it over.
  CounterReportingCollaborators collaborators() {
    CounterReportingCollaborators c;
    c.read_counters = [this](const std::string& ip, double timeout, const std::string& community,
                             const std::optional<Deadline>& deadline) {
      // Recording comes before the scripted reader runs, so a read that throws or blocks still
      // leaves its entry.
      read_addresses.push_back(ip);
      read_communities.push_back(community);
      read_timeouts.push_back(timeout);
      // A call without a deadline is stored as -1.0, which keeps the four read vectors at equal
      // length.
      read_remaining.push_back(deadline ? deadline->remaining() : -1.0);
      return reader(ip);
    };
    // Builds a real client from the target's own URL and token. The scripted report callback sends
    // nothing through it and only asks for its base URL, which lets a test see which backend the
    // report was meant for.
    c.make_client = [](const CounterTarget& target) {
      MachineCenterClientOptions options;
      options.counter_token = target.counter_token;
      return std::make_unique<MachineCenterClient>(target.machine_center_base_url, options);
    };
    c.report = [this](MachineCenterClient& client, std::string_view machine_code, const Json& reading,
                      const std::string& serial, const std::optional<Deadline>& deadline) {
      calls.push_back({std::string(machine_code), reading, serial, client.base_url(),
                       deadline ? deadline->remaining() : -1.0});
      return reporter();
    };
    c.load_profile = [this] { return profile; };
    c.resolve_base_url = [] { return std::string("https://192.168.77.90"); };
    c.installed_printer_addresses = [this] { return installed; };
    // With this clock fixed at 2026-06-01 12:00:00 UTC, each stored time is a known string, and
    // moving to another day or past a due time takes one assignment.
    c.clock = [this] { return now.load(); };
    c.time_zone = named_time_zone("UTC");
    return c;
  }

  CounterStateStore root() const { return CounterStateStore(dir.path()); }
  // Each call builds a new runtime, and construction itself touches the state: it resets
  // interrupted attempts and moves a root-only target. Tests that need several calls on one
  // runtime keep it in a variable.
  CounterReportingRuntime runtime() { return CounterReportingRuntime(root(), collaborators()); }

  // Saves the target through the root store and fixes its report time.
  void configure(const CounterTarget& target, int report_second = 40000) {
    root().save_target(target);
    dir.write(fs::path(COUNTERS_DIRECTORY_NAME) / counter_target_key(target.machine_code) / SCHEDULE_FILE_NAME,
              R"({"second":)" + std::to_string(report_second) + "}");
  }
  // Reads the target's own status file instead of the root copy; the machine code alone is enough
  // to find it. A target without a stored status yields a default one, so this cannot tell "never
  // written" from "written with defaults". Use has_status_file for that.
  CounterStatus status_of(const std::string& machine_code) const {
    return root().for_target(make_target(machine_code, "")).load_status().value_or(CounterStatus{});
  }
  bool has_status_file(const std::string& machine_code) const {
    return fs::exists(root().for_target(make_target(machine_code, "")).status_path());
  }

  TempDir dir;
  // Atomic because a runtime can ask for the time on a std::async thread while the test's thread
  // uses the same clock.
  std::atomic<SystemTime> now{utc(2026, 6, 1, 12, 0, 0)};
  // The reader's names are not the stored ones: total_pages ends up as total and color_total as
  // color, while machine_serial is no counter and stays out of the stored status.
  std::function<Json(const std::string&)> reader = [](const std::string&) {
    return Json{{"total_pages", 120}, {"color_total", 20}, {"machine_serial", "E1"}};
  };
  std::function<CounterReportResult()> reporter = [] {
    CounterReportResult sent;
    sent.reported = true;
    return sent;
  };
  // These records have no lock. The concurrency test can still use them because a refused
  // operation never reaches the reader, so only one thread appends at a time.
  std::vector<std::string> read_addresses;
  std::vector<std::string> read_communities;
  std::vector<double> read_timeouts;
  std::vector<double> read_remaining;
  std::vector<ReportCall> calls;
  Json profile = Json::object();
  // Holds the default printer, so a target at that address passes the automatic pass's installed
  // check unless a test replaces the list.
  std::vector<std::string> installed{PRINTER};
};

// A finished report from the day before the fixture's clock. All its times, its date and its total
// of 10 differ from what a new run stores, so a comparison shows whether a field was kept or
// rewritten.
CounterStatus previous_status() {
  CounterStatus status;
  status.latest_counters = Json{{"total", 10}};
  status.reading_at = "2026-05-31T12:00:00";
  status.last_attempt_at = "2026-05-31T12:00:00";
  status.last_success_at = "2026-05-31T12:00:01";
  status.last_automatic_attempt_date = "2026-05-31";
  status.result_code = "success";
  status.message = "Printer counters were reported successfully.";
  return status;
}

// Runs one manual report per case over the same earlier status and checks which fields move. A
// failed read keeps the old counters and reading time; a good read replaces both even if the
// report is then refused. The attempt time changes in each case, the success time only when the
// report is accepted.
TEST_F(CounterRuntimeTest, ReportOutcomesKeepTheRightCountersAndTimes) {
  const std::string NOW = "2026-06-01T12:00:00";
  struct Case {
    const char* name;
    std::function<Json(const std::string&)> reading;
    std::function<CounterReportResult()> reporter;
    std::string base_url;
    // Clears the scripted make_client, so the runtime falls back to creating the client itself.
    bool default_client;
    // Seconds given to Deadline::after; nullopt passes no deadline at all, which must work like a
    // generous one. 0.0 is a spent deadline and ends as a failed read, not as a code of its own.
    std::optional<double> deadline;
    const char* code;
    const char* message;
    Json counters;
    std::string reading_at;
    std::string last_success_at;
    // Number of times the scripted reporter is reached. It separates a report the backend turned
    // down, which counts 1, from one that failed before sending, which counts 0 although both give
    // report_rejected.
    std::size_t reports_sent;
  };
  auto good = [](const std::string&) { return Json{{"total_pages", 120}, {"color_total", 20}, {"machine_serial", "E1"}}; };
  auto accepted = [] {
    CounterReportResult r;
    r.reported = true;
    return r;
  };
  auto refused = [] {
    CounterReportResult r;
    r.warning = "Machine Center is temporarily unavailable.";
    return r;
  };
  auto skipped = [] {
    CounterReportResult r;
    r.skipped_reason = "no_counters";
    return r;
  };
  // What remains of the good reading after conversion: 120 and 20 under the stored names, without
  // the serial.
  Json fresh{{"total", 120}, {"color", 20}};
  Json old{{"total", 10}};
  const std::string OLD_READING = "2026-05-31T12:00:00";
  const std::string OLD_SUCCESS = "2026-05-31T12:00:01";
  Case cases[] = {
      {"accepted", good, accepted, "https://192.168.77.90", false, 30.0, "success",
       "Printer counters were reported successfully.", fresh, NOW, NOW, 1},
      {"read fails", [](const std::string&) -> Json { throw RuntimeError("socket failed"); }, accepted,
       "https://192.168.77.90", false, 30.0, "printer_unreachable", "The printer counters could not be read.", old,
       OLD_READING, OLD_SUCCESS, 0},
      {"reading has only a serial", [](const std::string&) { return Json{{"machine_serial", "E1"}}; }, accepted,
       "https://192.168.77.90", false, 30.0, "printer_unreachable", "The printer counters could not be read.", old,
       OLD_READING, OLD_SUCCESS, 0},
      {"counters as text", [](const std::string&) { return Json{{"total_pages", "120"}, {"color", true}}; }, accepted,
       "https://192.168.77.90", false, 30.0, "printer_unreachable", "The printer counters could not be read.", old,
       OLD_READING, OLD_SUCCESS, 0},
      {"no time left to read", good, accepted, "https://192.168.77.90", false, 0.0, "printer_unreachable",
       "The printer counters could not be read.", old, OLD_READING, OLD_SUCCESS, 0},
      {"backend refuses", good, refused, "https://192.168.77.90", false, 30.0, "report_rejected",
       "Machine Center did not accept the counter report.", fresh, NOW, OLD_SUCCESS, 1},
      {"report skipped", good, skipped, "https://192.168.77.90", false, 30.0, "report_rejected",
       "Machine Center did not accept the counter report.", fresh, NOW, OLD_SUCCESS, 1},
      {"reporter throws", good, []() -> CounterReportResult { throw std::runtime_error("boom"); },
       "https://192.168.77.90", false, 30.0, "report_rejected", "Machine Center did not accept the counter report.",
       fresh, NOW, OLD_SUCCESS, 1},
      {"no base URL", good, accepted, "", true, 30.0, "report_rejected",
       "Machine Center did not accept the counter report.", fresh, NOW, OLD_SUCCESS, 0},
      {"no deadline", good, accepted, "https://192.168.77.90", false, std::nullopt, "success",
       "Printer counters were reported successfully.", fresh, NOW, NOW, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the per-target directories and both root files must go
    // first; otherwise a case could pass on the status left by the one before.
    fs::remove_all(dir.path() / COUNTERS_DIRECTORY_NAME);
    fs::remove(dir.path() / TARGET_FILE_NAME);
    fs::remove(dir.path() / STATUS_FILE_NAME);
    calls.clear();
    read_addresses.clear();
    configure(make_target("M-01", PRINTER, c.base_url));
    root().save_status(previous_status());
    reader = c.reading;
    reporter = c.reporter;
    // The runtime is built only after the target and the earlier status are on disk and the
    // optional change to the collaborators is made.
    CounterReportingCollaborators collab = collaborators();
    if (c.default_client) collab.make_client = nullptr;
    CounterReportingRuntime counters(root(), collab);

    LogCapture log;
    std::optional<Deadline> deadline;
    if (c.deadline) deadline = Deadline::after(*c.deadline);
    Json answer = counters.report("manual", deadline);
    EXPECT_EQ(answer, (Json{{"result_code", c.code}, {"message", c.message}}));

    CounterStatus stored = status_of("M-01");
    EXPECT_FALSE(stored.reporting);
    EXPECT_EQ(stored.result_code, c.code);
    EXPECT_EQ(stored.message, c.message);
    EXPECT_EQ(stored.latest_counters, c.counters);
    EXPECT_EQ(stored.reading_at, c.reading_at);
    EXPECT_EQ(stored.last_attempt_at, NOW);
    EXPECT_EQ(stored.last_success_at, c.last_success_at);
    EXPECT_EQ(stored.last_automatic_attempt_date, "2026-05-31") << "a manual report is not the automatic one";
    EXPECT_EQ(root().load_status(), stored) << "the root copy follows";
    // A fatal check, because the block below reads the first entry. A wrong count ends the whole
    // test, including the cases still to come.
    ASSERT_EQ(calls.size(), c.reports_sent);
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].machine_code, "M-01");
      // Calls the case's reader again to get the expected value, which works because these readers
      // return the same JSON each time. The report carries the serial and the reader's own names,
      // unlike the reduced counters in the status.
      EXPECT_EQ(calls[0].reading, reader(PRINTER)) << "the full reading is reported";
      EXPECT_EQ(calls[0].serial, "SN-M-01");
      EXPECT_EQ(calls[0].base_url, "https://192.168.77.90");
    }
    if (std::string(c.code) != "success") {
      EXPECT_TRUE(log.contains(std::string("ERROR Counter operation failed: ") + c.code)) << log.text();
    }
    // The log names only the result code. The text of a caught exception and the target's own
    // confidential values must not appear in it, since exception text comes from outside the
    // runtime.
    for (const char* secret : {"secret", "socket failed", "boom"})
      EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
  }
}

// The read timeout is the smaller of the time left and COUNTER_READ_SECONDS. With 1.5 s left it
// must be at most 1.5, and the lower bound of 1.0 allows for the time spent before the read. With
// 60 s left the constant applies exactly.
TEST_F(CounterRuntimeTest, ReadUsesTheTargetsCommunityAndAShortTimeout) {
  configure(make_target("M-01", PRINTER));
  CounterReportingRuntime counters = runtime();
  counters.report("manual", Deadline::after(1.5));
  counters.report("manual", Deadline::after(60));
  ASSERT_EQ(read_timeouts.size(), 2u);
  EXPECT_LE(read_timeouts[0], 1.5);
  EXPECT_GT(read_timeouts[0], 1.0);
  EXPECT_EQ(read_timeouts[1], COUNTER_READ_SECONDS);
  EXPECT_EQ(read_communities[0], "community-secret-M-01");
  EXPECT_EQ(read_addresses[0], PRINTER);
}

// The callbacks load the status file in the middle of the report, which shows the order of the
// writes: the attempt is marked before the printer is asked, and the new counters are saved before
// the backend is called. A process that dies in between therefore leaves the reporting flag set,
// and the next construction can detect it.
TEST_F(CounterRuntimeTest, StatusIsWrittenBeforeTheReadAndAfterAGoodRead) {
  configure(make_target("M-01", PRINTER));
  root().save_status(previous_status());
  CounterStatus during_read, during_report;
  reader = [&](const std::string&) {
    during_read = status_of("M-01");
    return Json{{"page_count", 77}};
  };
  reporter = [&] {
    during_report = status_of("M-01");
    return CounterReportResult{true, "", "", Json::object(), Json::object()};
  };
  EXPECT_EQ(runtime().report("manual", Deadline::after(30))["result_code"], "success");

  EXPECT_TRUE(during_read.reporting);
  EXPECT_EQ(during_read.last_attempt_at, "2026-06-01T12:00:00");
  EXPECT_EQ(during_read.latest_counters, (Json{{"total", 10}}));
  EXPECT_EQ(during_read.result_code, "success") << "the outcome changes only at the end";

  EXPECT_TRUE(during_report.reporting);
  // page_count is another name the runtime accepts for the total, so 77 replaces the earlier 10
  // before the backend has answered.
  EXPECT_EQ(during_report.latest_counters, (Json{{"total", 77}}));
  EXPECT_EQ(during_report.reading_at, "2026-06-01T12:00:00");
  EXPECT_EQ(during_report.last_success_at, "2026-05-31T12:00:01");
}

// These refusals come before any state change or printer access. Each case has its own directory,
// so the missing root status file proves that nothing was written, while the shared read record is
// never cleared and must stay empty throughout.
TEST_F(CounterRuntimeTest, RefusedReportsWriteNothing) {
  struct Case {
    const char* name;
    std::optional<CounterTarget> target;
    const char* trigger;
    const char* code;
  } cases[] = {
      {"unknown trigger", make_target("M-01", PRINTER), "daily", "invalid_request"},
      {"empty trigger", make_target("M-01", PRINTER), "", "invalid_request"},
      {"no target", std::nullopt, "manual", "not_configured"},
      {"disabled target", [] {
         CounterTarget t = make_target("M-01", PRINTER);
         t.enabled = false;
         return t;
       }(),
       "automatic", "disabled"},
  };
  for (const Case& c : cases) {
    TempDir fresh;
    if (c.target) CounterStateStore(fresh.path()).save_target(*c.target);
    CounterReportingRuntime counters(CounterStateStore(fresh.path()), collaborators());
    EXPECT_EQ(counters.report(c.trigger, Deadline::after(30))["result_code"], c.code) << c.name;
    EXPECT_FALSE(fs::exists(fresh.path() / STATUS_FILE_NAME)) << c.name;
    EXPECT_TRUE(read_addresses.empty()) << c.name;
  }
}

// A setup report counts for the day from the target's own second, inclusive, up to 17:00:00,
// exclusive: 11:06:39 leaves the old date, 11:06:40 and 16:59:59 store the new one. A manual
// report never counts here, and an automatic one records its day whatever the hour and even when
// the read fails.
TEST_F(CounterRuntimeTest, SetupReportInsideTheWindowCountsAsTheDaysAutomaticOne) {
  struct Case {
    const char* name;
    const char* trigger;
    SystemTime at;
    bool read_fails;
    const char* automatic_date;
  } cases[] = {
      {"setup before the window", "setup", utc(2026, 6, 1, 9, 0, 0), false, "2026-05-31"},
      {"setup before the target's time", "setup", utc(2026, 6, 1, 11, 6, 39), false, "2026-05-31"},
      {"setup at the target's time", "setup", utc(2026, 6, 1, 11, 6, 40), false, "2026-06-01"},
      {"setup at the end of the window", "setup", utc(2026, 6, 1, 16, 59, 59), false, "2026-06-01"},
      {"setup after the window", "setup", utc(2026, 6, 1, 17, 0, 0), false, "2026-05-31"},
      {"manual inside the window", "manual", utc(2026, 6, 1, 12, 0, 0), false, "2026-05-31"},
      {"automatic outside the window", "automatic", utc(2026, 6, 1, 9, 0, 0), false, "2026-06-01"},
      {"failed automatic", "automatic", utc(2026, 6, 1, 12, 0, 0), true, "2026-06-01"},
  };
  for (const Case& c : cases) {
    TempDir fresh;
    CounterStateStore store(fresh.path());
    store.save_target(make_target("M-01", PRINTER));
    fresh.write(fs::path(COUNTERS_DIRECTORY_NAME) / counter_target_key("M-01") / SCHEDULE_FILE_NAME, R"({"second":40000})");
    store.save_status(previous_status());
    now = c.at;
    reader = [&](const std::string&) -> Json {
      // Captures the current case by reference. That holds because the reader is replaced at the
      // start of each round, before the next runtime uses it.
      if (c.read_fails) throw RuntimeError("no answer");
      return Json{{"total_pages", 5}};
    };
    CounterReportingRuntime counters(store, collaborators());
    counters.report(c.trigger, Deadline::after(30));
    EXPECT_EQ(store.load_status()->last_automatic_attempt_date, c.automatic_date) << c.name;
  }
}

// A setup report at 09:00 lies before the target's time, so the automatic pass still has to run:
// nothing at 11:06:39, a report at 11:06:40. That makes two sent reports. On the next day the
// setup report at 12:00 is the third, and the pass at 15:00 adds none.
TEST_F(CounterRuntimeTest, AutomaticPassFollowsTheSetupReport) {
  configure(make_target("M-01", PRINTER), 40000);
  CounterReportingRuntime counters = runtime();

  now = utc(2026, 6, 1, 9, 0, 0);
  EXPECT_EQ(counters.report("setup", Deadline::after(30))["result_code"], "success");
  now = utc(2026, 6, 1, 11, 6, 39);
  EXPECT_EQ(counters.run_automatic_if_due(Deadline::after(900)), std::nullopt);
  now = utc(2026, 6, 1, 11, 6, 40);
  auto automatic = counters.run_automatic_if_due(Deadline::after(900));
  ASSERT_TRUE(automatic);
  EXPECT_EQ((*automatic)["result_code"], "success");
  EXPECT_EQ(calls.size(), 2u);

  // A setup report inside the window leaves nothing for the automatic pass that day.
  now = utc(2026, 6, 2, 12, 0, 0);
  EXPECT_EQ(counters.report("setup", Deadline::after(30))["result_code"], "success");
  now = utc(2026, 6, 2, 15, 0, 0);
  EXPECT_EQ(counters.run_automatic_if_due(Deadline::after(900)), std::nullopt);
  EXPECT_EQ(calls.size(), 3u);
}

// Four targets differ in one respect each, and only A qualifies at 12:00: B's address is not among
// the installed printers, C is disabled, and D's second 50000 means 13:53:20. Passing over a
// target must leave no status file behind.
TEST_F(CounterRuntimeTest, AutomaticPassRunsOnlyInstalledEnabledDueTargetsOncePerDay) {
  configure(make_target("A", PRINTER), 40000);
  configure(make_target("B", "192.168.77.21"), 40000);  // queue removed
  CounterTarget disabled = make_target("C", "192.168.77.22");
  disabled.enabled = false;
  configure(disabled, 40000);
  configure(make_target("D", "192.168.77.23"), 50000);  // due later today
  installed = {PRINTER, "192.168.77.22", "192.168.77.23"};
  CounterReportingRuntime counters = runtime();

  now = utc(2026, 6, 1, 12, 0, 0);
  auto result = counters.run_automatic_if_due(Deadline::after(900));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["result_code"], "success");
  EXPECT_EQ(read_addresses, (std::vector<std::string>{PRINTER}));
  EXPECT_EQ(status_of("A").last_automatic_attempt_date, "2026-06-01");
  EXPECT_FALSE(has_status_file("B"));
  EXPECT_FALSE(has_status_file("C"));
  EXPECT_FALSE(has_status_file("D"));
  ASSERT_EQ(read_remaining.size(), 1u);
  // The pass was given 900 s, but the single report gets its own budget of
  // AUTOMATIC_REPORT_SECONDS. The margin of 5 s covers the time used before the read.
  EXPECT_LE(read_remaining[0], AUTOMATIC_REPORT_SECONDS);
  EXPECT_GT(read_remaining[0], AUTOMATIC_REPORT_SECONDS - 5);

  EXPECT_EQ(counters.run_automatic_if_due(Deadline::after(900)), std::nullopt) << "one attempt per day";

  // 14:00 is past D's 13:53:20, while A already has today's date, so this pass can only take D.
  // The failing read records the day too, so a silent printer is not asked again until tomorrow.
  now = utc(2026, 6, 1, 14, 0, 0);
  reader = [](const std::string&) -> Json { throw RuntimeError("silent"); };
  result = counters.run_automatic_if_due(Deadline::after(900));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["result_code"], "printer_unreachable");
  EXPECT_EQ(status_of("D").last_automatic_attempt_date, "2026-06-01") << "a failed attempt still counts";
  EXPECT_EQ(counters.run_automatic_if_due(Deadline::after(900)), std::nullopt);

  now = utc(2026, 6, 2, 12, 0, 0);
  reader = [](const std::string&) { return Json{{"total_pages", 1}}; };
  EXPECT_TRUE(counters.run_automatic_if_due(Deadline::after(900))) << "the next day runs again";
}

// An outer deadline shorter than the report budget wins: with 2 s for the pass, the read timeout,
// the read deadline and the report deadline all stay within 2 s.
TEST_F(CounterRuntimeTest, AutomaticReportBudgetIsCutToTheOuterDeadline) {
  configure(make_target("A", PRINTER), 40000);
  CounterReportingRuntime counters = runtime();
  auto result = counters.run_automatic_if_due(Deadline::after(2));
  ASSERT_TRUE(result);
  ASSERT_EQ(read_remaining.size(), 1u);
  EXPECT_LE(read_remaining[0], 2.0);
  EXPECT_LE(read_timeouts[0], 2.0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_LE(calls[0].remaining, 2.0);

  // The new day makes the target due again, so an empty answer can only come from the deadline.
  // The spent pass records no attempt, which leaves the target due for the cancelled pass below.
  now = utc(2026, 6, 2, 12, 0, 0);
  EXPECT_EQ(counters.run_automatic_if_due(Deadline::after(0)), std::nullopt) << "a spent pass takes no target";
  EXPECT_EQ(read_remaining.size(), 1u);
  bool stop = true;
  // This deadline has 60 s left but its stop callback already returns true, so cancellation is
  // tested apart from expiry.
  EXPECT_EQ(counters.run_automatic_if_due(Deadline(monotonic_seconds() + 60, [&] { return stop; })), std::nullopt)
      << "a cancelled pass takes no target";
}

// When the installed printers cannot be listed, the pass logs the error and gives up without
// throwing. No target is tried or marked, so the day's report remains open for a later pass.
TEST_F(CounterRuntimeTest, AutomaticPassNeedsTheInstalledPrinters) {
  configure(make_target("A", PRINTER), 40000);
  CounterReportingCollaborators c = collaborators();
  c.installed_printer_addresses = []() -> std::vector<std::string> { throw RuntimeError("spooler down"); };
  CounterReportingRuntime counters(root(), c);
  LogCapture log;
  EXPECT_EQ(counters.run_automatic_if_due(Deadline::after(900)), std::nullopt);
  EXPECT_TRUE(log.contains(std::string("ERROR ") + INSTALLED_PRINTERS_FAILED_ERROR)) << log.text();
  EXPECT_TRUE(read_addresses.empty());
  EXPECT_FALSE(has_status_file("A"));
}

TEST_F(CounterRuntimeTest, AutomaticPassWithoutEnabledTargetLeavesTheSpoolerAlone) {
  CounterTarget disabled = make_target("A", PRINTER);
  disabled.enabled = false;
  // The order matters: the first round needs an empty directory, and the disabled target stored in
  // the second round stays there.
  for (bool with_disabled_target : {false, true}) {
    SCOPED_TRACE(with_disabled_target ? "only a disabled target" : "no target");
    if (with_disabled_target) configure(disabled, 40000);
    CounterReportingCollaborators c = collaborators();
    int asked = 0;
    // Throws as well as counts, so an unwanted lookup would also show up as a logged error.
    c.installed_printer_addresses = [&]() -> std::vector<std::string> {
      ++asked;
      throw RuntimeError("spooler down");
    };
    CounterReportingRuntime counters(root(), c);
    LogCapture log;
    EXPECT_EQ(counters.run_automatic_if_due(Deadline::after(900)), std::nullopt);
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(log.contains(INSTALLED_PRINTERS_FAILED_ERROR)) << log.text();
    EXPECT_TRUE(read_addresses.empty());
  }
}

// Construction repairs any status whose reporting flag is still set, since no attempt can outlive
// the process that ran it. Only the flag, code and message change; counters, times and the
// automatic date are kept. Both targets are covered, not just the one saved last.
TEST_F(CounterRuntimeTest, InterruptedAttemptsBecomeRejectedAtStart) {
  configure(make_target("A", PRINTER));
  configure(make_target("B", "192.168.77.21"));  // current
  CounterStatus stuck = previous_status();
  stuck.reporting = true;
  root().for_target(make_target("A", "")).save_status(stuck);
  root().save_status(stuck);  // B's own and the root copy
  CounterReportingRuntime counters = runtime();
  for (const char* code : {"A", "B"}) {
    CounterStatus expected = stuck;
    expected.reporting = false;
    expected.result_code = "report_rejected";
    expected.message = "The previous counter report was interrupted.";
    EXPECT_EQ(status_of(code), expected) << code;
  }
  EXPECT_EQ(counters.public_status()["message"], "The previous counter report was interrupted.");
  // Parses the root file itself, because the checks above read only the targets' own files.
  EXPECT_EQ(CounterStatus::from_json(read_strict_json(read_text(dir.path() / STATUS_FILE_NAME)))->reporting, false);
}

// A target stored only in the root, with no counter_token key, must load with an empty token and
// be copied into its own directory by the constructor. The loaders return optionals, and an empty
// optional never equals a value, so both checks also demand that a target and a status are really
// there.
TEST_F(CounterRuntimeTest, ConstructionMovesARootOnlyTargetIntoItsDirectory) {
  CounterTarget legacy = make_target("L", PRINTER);
  legacy.counter_token.clear();
  Json stored = legacy.to_json();
  stored.erase("counter_token");
  dir.write(TARGET_FILE_NAME, write_compact_json(stored));
  CounterReportingRuntime counters = runtime();
  EXPECT_EQ(root().for_target(legacy).load_target(), legacy);
  EXPECT_EQ(root().for_target(legacy).load_status(), CounterStatus{});
}

// Holds one report inside the printer read and tries the other operations meanwhile. They share
// one lock and are turned away at once instead of waiting: reports answer already_running, refresh
// throws.
TEST_F(CounterRuntimeTest, OneCounterOperationAtATime) {
  configure(make_target("M-01", PRINTER));
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> block_first{true};
  reader = [&](const std::string&) {
    // Only the first read signals and blocks. Later reads must pass straight through, because
    // setting the promise a second time would throw.
    if (block_first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return Json{{"total_pages", 9}};
  };
  CounterReportingRuntime counters = runtime();
  auto first = std::async(std::launch::async, [&] { return counters.report("manual", Deadline::after(30)); });
  // Waits until the first report is inside the reader, so it surely holds the lock when the next
  // calls are made.
  entered.get_future().wait();

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(counters.report("manual", Deadline::after(30)),
            (Json{{"result_code", "already_running"}, {"message", "A counter report is already running."}}));
  // The runtime for a single printer uses the same lock as the one it came from; with a lock of
  // its own, this report would start a second read.
  auto per_printer = counters.for_printer(PRINTER);
  ASSERT_TRUE(per_printer);
  EXPECT_EQ(per_printer->report("manual", Deadline::after(30))["result_code"], "already_running");
  try {
    counters.refresh(Deadline::after(30));
    ADD_FAILURE() << "a refresh during a report must fail";
  } catch (const CounterOperationError& error) {
    EXPECT_STREQ(error.what(), "A counter operation is already running.");
  }
  // The automatic pass meets the busy lock and does not record the day.
  auto automatic = counters.run_automatic_if_due(Deadline::after(900));
  ASSERT_TRUE(automatic);
  EXPECT_EQ((*automatic)["result_code"], "already_running");
  // The refused calls had deadlines of 30 s and more, so finishing within 2 s shows that they did
  // not queue for the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "nobody waited";
  EXPECT_TRUE(counters.public_status()["reporting"]) << "the status shows the attempt in progress";

  // The worker must be released before its result is collected, or get would wait forever.
  release.set_value();
  EXPECT_EQ(first.get()["result_code"], "success");
  EXPECT_EQ(status_of("M-01").last_automatic_attempt_date, "");
  // The clock has not moved, so this success shows that the refused pass left the day open.
  auto retried = counters.run_automatic_if_due(Deadline::after(900));
  ASSERT_TRUE(retried);
  EXPECT_EQ((*retried)["result_code"], "success");
}

// A refresh replaces only the counters and their reading time. The attempt, success and outcome
// fields belong to reports and stay as they were. The reading offers two names for the same
// counter, and black_white_total with 40 is taken over bw_total with 41.
TEST_F(CounterRuntimeTest, RefreshStoresANewReadingOnly) {
  configure(make_target("M-01", PRINTER));
  root().save_status(previous_status());
  CounterReportingRuntime counters = runtime();
  now = utc(2026, 6, 1, 13, 30, 0);
  reader = [](const std::string&) { return Json{{"black_white_total", 40}, {"bw_total", 41}}; };
  Json shown = counters.refresh(Deadline::after(30));
  CounterStatus expected = previous_status();
  expected.latest_counters = Json{{"black_and_white", 40}};
  expected.reading_at = "2026-06-01T13:30:00";
  EXPECT_EQ(status_of("M-01"), expected);
  EXPECT_EQ(shown["latest_counters"], expected.latest_counters);
  EXPECT_EQ(shown["reading_at"], "2026-06-01T13:30:00");
  EXPECT_TRUE(calls.empty()) << "a refresh reports nothing";
}

TEST_F(CounterRuntimeTest, RefreshFailures) {
  configure(make_target("M-01", PRINTER));
  root().save_status(previous_status());
  CounterReportingRuntime counters = runtime();

  // The inner catch checks the text and rethrows, so the outer macro still sees the exception and
  // fails if none was thrown.
  EXPECT_THROW(
      {
        try {
          counters.refresh(Deadline::after(0));
        } catch (const TimeoutError& error) {
          EXPECT_STREQ(error.what(), "Counter reporting timed out.");
          throw;
        }
      },
      TimeoutError);
  reader = [](const std::string&) { return Json{{"machine_serial", "E1"}}; };
  try {
    counters.refresh(Deadline::after(30));
    ADD_FAILURE() << "nothing was read";
  } catch (const CounterOperationError& error) {
    EXPECT_STREQ(error.what(), "The printer counters could not be read.");
  }
  // Unlike a report, which turns any read failure into printer_unreachable, a refresh lets the
  // reader's exception through. The reader's text differs from the runtime's own timeout text, so
  // the check shows which one arrived.
  reader = [](const std::string&) -> Json { throw TimeoutError("Printer counter operation timed out."); };
  try {
    counters.refresh(Deadline::after(30));
    ADD_FAILURE() << "the reader's failure propagates";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "Printer counter operation timed out.");
  }
  EXPECT_EQ(status_of("M-01"), previous_status()) << "failed refreshes change nothing";
}

// With nothing to read, a refresh is no error and returns the public status. A disabled target
// still counts as configured, but its printer is not contacted and no status is written.
TEST_F(CounterRuntimeTest, RefreshWithoutAnEnabledTargetAnswersTheStatus) {
  CounterReportingRuntime unconfigured = runtime();
  EXPECT_EQ(unconfigured.refresh(Deadline::after(30))["configured"], false);
  CounterTarget disabled = make_target("M-01", PRINTER);
  disabled.enabled = false;
  configure(disabled);
  EXPECT_EQ(runtime().refresh(Deadline::after(30))["configured"], true);
  EXPECT_TRUE(read_addresses.empty());
  EXPECT_FALSE(has_status_file("M-01"));
}

// The lookup goes by address and gives null for a disabled target, for an address shared by two
// enabled targets and for an unknown one. Callers must check for null before using the result.
TEST_F(CounterRuntimeTest, ForPrinterNeedsExactlyOneEnabledTarget) {
  configure(make_target("A", PRINTER));
  configure(make_target("B", "192.168.77.21"));
  CounterTarget disabled = make_target("C", "192.168.77.22");
  disabled.enabled = false;
  configure(disabled);
  // Two enabled targets on one address can only come from files written outside save_target.
  root().for_target(make_target("D", "")).save_target(make_target("D", "192.168.77.23"));
  root().for_target(make_target("E", "")).save_target(make_target("E", "192.168.77.23"));
  CounterReportingRuntime counters = runtime();

  auto a = counters.for_printer(PRINTER);
  ASSERT_TRUE(a);
  // C was the last target saved through the root store, so getting A here shows that the returned
  // runtime is bound to the looked-up target, not to the current one.
  EXPECT_EQ(a->public_status()["machine_code"], "A");
  EXPECT_EQ(a->report("manual", Deadline::after(30))["result_code"], "success");
  EXPECT_EQ(status_of("A").result_code, "success");
  EXPECT_EQ(status_of("B").result_code, "never") << "the per-target runtime writes only its own status";
  EXPECT_EQ(counters.for_printer("192.168.77.22"), nullptr);
  EXPECT_EQ(counters.for_printer("192.168.77.23"), nullptr);
  EXPECT_EQ(counters.for_printer("192.168.77.99"), nullptr);
}

// Checks where each target field comes from when a setup result is turned into a target. The
// setup's model goes before the profile's, but the profile's serial goes before the setup's. The
// profile counts only if its backend URL matches the target's: for the backend ending in .91 the
// serial is R-SERIAL, not P-SERIAL. Surrounding blanks are trimmed.
TEST_F(CounterRuntimeTest, ConfigureFromSetup) {
  Json matching_profile{{"machine_code", "M-01"},         {"backend_base_url", "https://192.168.77.90"},
                        {"machine_model", " IM C4500 "}, {"serial_number", " P-SERIAL "},
                        {"counter_token", "profile-token"}};
  Json job{{"printer_ip", PRINTER},
           {"report_counters", true},
           {"machine_code", " M-01 "},
           {"machine_center_base_url", "https://192.168.77.90"},
           {"snmp_community", "job-community"}};
  // Works on a copy of the job, so the cases stay independent. A null value removes the key
  // instead of storing null.
  auto with = [](Json base, const char* key, Json value) {
    if (value.is_null())
      base.erase(key);
    else
      base[key] = value;
    return base;
  };
  PrinterAutomationResult ok;
  ok.success = true;
  ok.details = Json{{"serial_number", "R-SERIAL"}};
  PrinterAutomationResult ok_with_model = ok;
  ok_with_model.model = "IM C3000";
  // A setup that failed can still yield a target, provided the details hold driver_installed as
  // the boolean true. The next result has the text "yes" there and must not count.
  PrinterAutomationResult failed_with_driver;
  failed_with_driver.details = Json{{"driver_installed", true}};
  PrinterAutomationResult failed;
  failed.details = Json{{"driver_installed", "yes"}};

  struct Case {
    const char* name;
    Json job;
    PrinterAutomationResult result;
    Json profile;
    bool saved;
    std::string model, serial, token, base_url;
  } cases[] = {
      {"matching profile", job, ok, matching_profile, true, "IM C4500", "P-SERIAL", "profile-token",
       "https://192.168.77.90"},
      {"model from the setup", job, ok_with_model, matching_profile, true, "IM C3000", "P-SERIAL", "profile-token",
       "https://192.168.77.90"},
      {"profile of another backend", with(job, "machine_center_base_url", "https://192.168.77.91"), ok,
       matching_profile, true, "", "R-SERIAL", "", "https://192.168.77.91"},
      {"machine code from the profile", with(job, "machine_code", ""), ok, matching_profile, true, "IM C4500",
       "P-SERIAL", "profile-token", "https://192.168.77.90"},
      {"base URL from the resolver", with(job, "machine_center_base_url", nullptr), ok, matching_profile, true,
       "IM C4500", "P-SERIAL", "profile-token", "https://192.168.77.90"},
      {"failed setup, driver installed", job, failed_with_driver, Json::object(), true, "", "", "",
       "https://192.168.77.90"},
      {"failed setup", job, failed, matching_profile, false, "", "", "", ""},
      {"counters not asked for", with(job, "report_counters", false), ok, matching_profile, false, "", "", "", ""},
      {"no machine code anywhere", with(job, "machine_code", nullptr), ok, Json::object(), false, "", "", "", ""},
      {"no printer address", with(job, "printer_ip", nullptr), ok, matching_profile, false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    profile = c.profile;
    CounterReportingRuntime counters(CounterStateStore(fresh.path()), collaborators());
    EXPECT_EQ(counters.configure_from_setup(c.job, c.result), c.saved);
    auto target = CounterStateStore(fresh.path()).load_target();
    // Fatal on a mismatch, because the checks below dereference the target. The cases that expect
    // no target are finished after this.
    ASSERT_EQ(target.has_value(), c.saved);
    if (!target) continue;
    EXPECT_EQ(target->printer_ip, PRINTER);
    EXPECT_EQ(target->machine_code, "M-01");
    EXPECT_EQ(target->model, c.model);
    EXPECT_EQ(target->serial_number, c.serial);
    EXPECT_EQ(target->counter_token, c.token);
    EXPECT_EQ(target->machine_center_base_url, c.base_url);
    // The community in the job is deliberately different, so this shows that setup does not carry
    // it into the target.
    EXPECT_EQ(target->snmp_community, "public");
    EXPECT_TRUE(target->enabled);
    EXPECT_EQ(counters.public_status()["configured"], true);
  }
}

// Compares the whole JSON object for an unconfigured runtime, so a field added to the public
// status makes this fail until it is listed here. Without a target, the root schedule applies:
// second 50000 is 13:53:20, still ahead at 12:00 and thus today.
TEST_F(CounterRuntimeTest, PublicStatusCarriesNoSecret) {
  dir.write(SCHEDULE_FILE_NAME, R"({"second":50000})");
  CounterReportingRuntime unconfigured = runtime();
  Json empty = unconfigured.public_status();
  EXPECT_EQ(empty, (Json{{"service_state", "running"},
                         {"configured", false},
                         {"printer_ip", ""},
                         {"model", ""},
                         {"serial_number", ""},
                         {"machine_code", ""},
                         {"reporting", false},
                         {"latest_counters", Json::object()},
                         {"reading_at", ""},
                         {"last_attempt_at", ""},
                         {"last_success_at", ""},
                         {"result_code", "never"},
                         {"message", "No counter report has run yet."},
                         {"next_scheduled_report", "2026-06-01T13:53:20"}}));

  CounterTarget disabled = make_target("M-01", PRINTER);
  disabled.enabled = false;
  configure(disabled, 40000);
  CounterStatus status = previous_status();
  status.latest_counters = Json{{"black_and_white", 3}, {"total", 10}};
  root().save_status(status);
  LogCapture log;
  Json shown = runtime().public_status();
  EXPECT_EQ(shown["configured"], true);
  EXPECT_EQ(shown["printer_ip"], PRINTER);
  EXPECT_EQ(shown["model"], "IM C3000");
  EXPECT_EQ(shown["serial_number"], "SN-M-01");
  EXPECT_EQ(shown["machine_code"], "M-01");
  EXPECT_EQ(shown["latest_counters"], (Json{{"total", 10}, {"black_and_white", 3}}));
  // The target's own second 40000 now replaces the root's 50000. 11:06:40 has passed by 12:00, so
  // the next report falls on the following day.
  EXPECT_EQ(shown["next_scheduled_report"], "2026-06-02T11:06:40");
  // Searches the answer and the log together, so one pass covers both ways a confidential value of
  // the target could get out.
  std::string text = shown.dump() + log.text();
  for (const char* secret : {"secret", "user-M-01"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// The report time is a local clock time, not a distance from midnight. On 29 March Berlin moves
// from UTC+1 to UTC+2, so 11:06:40 there is 09:06:40 UTC. Adding 40000 s to local midnight, 23:00
// UTC the evening before, would give 10:06:40 UTC, which is 12:06:40 on the wall and an hour late.
TEST_F(CounterRuntimeTest, NextReportFollowsTheLocalZoneAcrossDaylightSaving) {
  configure(make_target("M-01", PRINTER), 40000);
  CounterReportingCollaborators c = collaborators();
  c.time_zone = named_time_zone("Europe/Berlin");
  CounterReportingRuntime counters(root(), c);
  now = utc(2026, 3, 28, 11, 0, 0);  // 12:00 winter time, the day before the change
  EXPECT_EQ(counters.public_status()["next_scheduled_report"], "2026-03-29T11:06:40");
  installed = {PRINTER};
  now = utc(2026, 3, 29, 9, 6, 39);  // 11:06:39 summer time
  EXPECT_EQ(counters.run_automatic_if_due(Deadline::after(900)), std::nullopt);
  // One second after the empty pass the target is due, which pins the change of offset to the
  // exact second.
  now = utc(2026, 3, 29, 9, 6, 40);
  auto result = counters.run_automatic_if_due(Deadline::after(900));
  ASSERT_TRUE(result);
  EXPECT_EQ(status_of("M-01").last_attempt_at, "2026-03-29T11:06:40");
}

}  // namespace
}  // namespace quorvan
