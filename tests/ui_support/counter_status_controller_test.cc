/*
 * Drives a CounterStatusController through loading, refreshing, printer selection, reporting,
 * service start and close, without real threads, timers or clock. The fixture's callbacks read its
 * own fields when they are called, so a test changes a field and the next load sees the new value,
 * while the facade mock answers status and report calls. Queued work waits in the manual workers
 * and its results in the manual UI thread; settle() pumps both until neither has anything left.
 * Tests can therefore check the busy state right after a call and the final state after settle().
 * Poll timers stay apart from this and run when a test calls run_delayed().
 */
#include "ui/counter_status_controller.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mock_service_facade.h"
#include "support/manual_ui_thread.h"

namespace quorvan {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::Throw;

// Shared by the status and the fixture's installed printer. This match by address is what makes
// "Office" the configured printer; the two names are never compared.
constexpr const char* CONFIGURED_IP = "192.168.77.20";

// A status with nothing standing in the way of a report: running, configured and not reporting.
// The reading time is in UTC and the next report carries no zone, so both ways of reading a time
// are covered. The counter_token member is there to be filtered out before last_status() hands the
// status on.
Json configured_status() {
  return Json{{"service_state", "running"},
              {"configured", true},
              {"reporting", false},
              {"printer_ip", CONFIGURED_IP},
              {"model", "RICOH IM C3000"},
              {"serial_number", "3100R"},
              {"machine_code", "M-1"},
              {"latest_counters", {{"total_pages", 1234}, {"bw_total", 1000}, {"color", 234}}},
              {"reading_at", "2026-03-05T08:30:00Z"},
              {"last_attempt_at", ""},
              {"last_success_at", ""},
              {"result_code", "success"},
              {"message", "Counters reported."},
              {"next_scheduled_report", "2026-03-06T09:00:00"},
              {"toner_percent", {{"black", 40}}},
              {"counter_token", "never shown"}};
}

// The address goes in only as part of the socket URI, so a caption that shows it also shows that
// printer_address() got it back out.
InstalledPrinter installed(const std::string& name, const std::string& ip) {
  return InstalledPrinter{name, "Ricoh PCL6", "socket://" + ip + ":9100", ""};
}

// Throws from start() itself, before a task has run, so the controller meets the failure on the
// calling thread and not as a worker's result.
class FailingWorkers : public WorkerLauncher {
 public:
  void start(const std::string&, std::function<void()>) override { throw std::runtime_error("no thread"); }
};

// The members are initialised before the constructor body runs, so the callbacks can safely be
// built there. They capture this, which means a controller must not use them after the fixture is
// gone; the tests keep their controllers as locals for that reason.
class CounterStatusControllerTest : public ::testing::Test {
 protected:
  CounterStatusControllerTest() {
    services.facade = facade;
    // The failure flag is looked at first, so with it set the value of service_state has no
    // influence.
    services.service_status = [this](double) {
      if (service_state_fails) throw std::runtime_error("manager");
      return service_state;
    };
    services.list_printers = [this] {
      if (printers_fail) throw PrintSpoolerError("spooler");
      return printers;
    };
    services.printer_address = [](const InstalledPrinter& printer) { return printer_address(printer); };
    // Keeps the timeout it was given so that a test can check what the controller passed.
    services.start_service = [this](double timeout) {
      start_timeout = timeout;
      return start_result;
    };
    // Fixed at 11:00 UTC, which is 12:00 in Berlin in winter. Expected texts such as "Today" and
    // "Tomorrow" depend on this instant and on the zone set below it.
    services.now = [] { return SystemTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours(11)); };
    services.zone = named_time_zone("Europe/Berlin");
    // A default and not an expectation, so a test may poll as often as it likes. Once a test sets
    // an EXPECT_CALL on the same method, calls that match no expectation fail, so the arguments of
    // later polls matter from then on.
    ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Return(configured_status()));
  }

  // create() starts the first poll itself, so fields and expectations for that poll have to be set
  // before this is called. The last argument counts change notifications.
  std::shared_ptr<CounterStatusController> make() {
    return CounterStatusController::create(services, ui, workers, [this] { ++changes; });
  }
  // Lets every started worker finish and the UI thread take their results.
  void settle() {
    // Loops because a result taken on the UI thread can start another worker. The operands of +
    // may be evaluated in either order; a result left over from one round is taken in the next.
    // Delayed timers are left out, since each finished poll arms a new one and the loop would not
    // end.
    while (workers->run_all() + ui->run_pending() > 0) {
    }
  }

  std::shared_ptr<NiceMock<MockServiceFacade>> facade = std::make_shared<NiceMock<MockServiceFacade>>();
  std::shared_ptr<ManualUiThread> ui = std::make_shared<ManualUiThread>();
  std::shared_ptr<ManualWorkers> workers = std::make_shared<ManualWorkers>();
  CounterTabServices services;
  ServiceState service_state = ServiceState::running;
  bool service_state_fails = false;
  // One installed printer at the configured address gives the plain view: no drop-down, and
  // "Office" selected after the first load.
  std::vector<InstalledPrinter> printers = {installed("Office", CONFIGURED_IP)};
  bool printers_fail = false;
  ActionResult start_result{true, "ok", "The service was started."};
  double start_timeout = 0;
  int changes = 0;
};

TEST_F(CounterStatusControllerTest, FirstLoadIsCachedAndShowsTheConfiguredPrinter) {
  // Set before make() because the first poll starts there. It is not live, and the name is empty
  // because no printer is selected until the list has been loaded.
  EXPECT_CALL(*facade, get_counter_status(false, "", 2.0)).WillOnce(Return(configured_status()));
  auto tab = make();
  // Nothing has run yet, so these checks see the state between starting the poll and its result.
  EXPECT_TRUE(tab->poll_in_flight());
  EXPECT_EQ(tab->display().refresh_text, "Refreshing...");
  EXPECT_FALSE(tab->display().refresh_enabled);
  EXPECT_EQ(tab->display().state_caption, "Checking counter reporting");
  settle();

  const CounterTabDisplay& shown = tab->display();
  EXPECT_EQ(shown.refresh_text, "Refresh");
  EXPECT_TRUE(shown.refresh_enabled);
  EXPECT_EQ(shown.state_caption, "Counter reporting configured");
  EXPECT_EQ(shown.dot_colour, "#74DB5D");
  EXPECT_FALSE(shown.message_visible);  // configured, running and reported
  EXPECT_EQ(shown.model_text, "RICOH IM C3000");
  EXPECT_EQ(shown.serial_caption, "Serial: 3100R");
  // The order is total, black and white, colour, with a comma between thousands.
  EXPECT_EQ(shown.metrics, (std::array<std::string, 3>{"1,234", "1,000", "234"}));
  // 08:30 in UTC becomes 09:30 in Berlin, while the next report has no zone and is taken as local
  // time, so its 09:00 stays 09:00.
  EXPECT_EQ(shown.last_reading, "Today, 09:30");
  EXPECT_EQ(shown.next_report, "Tomorrow, 09:00");
  EXPECT_EQ(shown.last_report, "Successful");
  EXPECT_EQ(shown.last_report_colour, "#74DB5D");
  // The status holds no device_faults, so the toner level alone is enough to show the health part.
  EXPECT_TRUE(shown.health_visible);
  EXPECT_EQ(shown.toner_text, "Black: 40%");
  EXPECT_TRUE(shown.report_enabled);
  EXPECT_FALSE(shown.start_visible);
  EXPECT_FALSE(shown.show_dropdown);
  EXPECT_EQ(shown.single_caption, "Office — 192.168.77.20");
  EXPECT_EQ(tab->selected_printer(), "Office");
  EXPECT_FALSE(tab->last_status().contains("counter_token"));
  // One finished poll leaves exactly one timer waiting.
  EXPECT_EQ(ui->delayed_times(), std::vector<std::chrono::milliseconds>{COUNTER_POLL_PERIOD});
  EXPECT_GT(changes, 0);
}

// When a cached load fails, the service manager's answer picks the caption. Only "stopped" gets
// its own text; another state, or a manager that fails as well, ends in "unavailable". Starting
// the service is offered in all three cases.
TEST_F(CounterStatusControllerTest, UnreachableServiceOnCachedLoadAsksTheServiceManager) {
  struct Case {
    const char* name;
    ServiceState state;
    // The third case pairs this with a stopped state, so a caption of "unavailable" proves that
    // the state was not used.
    bool manager_fails;
    std::string caption;
  } cases[] = {
      {"stopped", ServiceState::stopped, false, "Counter service stopped"},
      {"starting", ServiceState::starting, false, "Counter service unavailable"},
      {"manager fails", ServiceState::stopped, true, "Counter service unavailable"},
  };
  for (const Case& c : cases) {
    service_state = c.state;
    service_state_fails = c.manager_fails;
    // Each case adds a newer expectation, which is matched before the used-up one of the case
    // before it, so every new controller gets its own failure.
    EXPECT_CALL(*facade, get_counter_status(false, "", 2.0))
        .WillOnce(Throw(ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE)));
    auto tab = make();
    settle();
    EXPECT_EQ(tab->display().state_caption, c.caption) << c.name;
    EXPECT_EQ(tab->display().dot_colour, "#F0AD55") << c.name;
    EXPECT_TRUE(tab->display().start_visible) << c.name;
    EXPECT_TRUE(tab->display().message_visible) << c.name;
    EXPECT_FALSE(tab->display().report_enabled) << c.name;
    // The selected printer's view keeps the service state and is not configured.
    EXPECT_EQ(tab->display().last_report, "Not Configured") << c.name;
  }
}

// Only service_state differs from a fully configured status, so it alone overrides the caption and
// replaces the status's own message with the general one.
TEST_F(CounterStatusControllerTest, MigrationReviewCountsAsUnavailableAndOffersStart) {
  Json status = configured_status();
  status["service_state"] = "migration_review_required";
  ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Return(status));
  auto tab = make();
  settle();
  EXPECT_EQ(tab->display().state_caption, "Counter service unavailable");
  EXPECT_TRUE(tab->display().start_visible);
  EXPECT_EQ(tab->display().message_text, "Counter service status is unavailable. Try Refresh or Start Service.");
}

// An array is a successful answer of the wrong shape, and runtime_error is not the IPC error type.
// Both have to end as a finished poll, with the Refresh button usable again.
TEST_F(CounterStatusControllerTest, NonMappingResultOrOtherFailureShowsUnavailable) {
  ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Return(Json::array()));
  auto tab = make();
  settle();
  EXPECT_EQ(tab->display().state_caption, "Counter service unavailable");

  ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Throw(std::runtime_error("boom")));
  // The argument false asks for a cached load; calling refresh() without one makes a live read.
  tab->refresh(false);
  settle();
  EXPECT_EQ(tab->display().state_caption, "Counter service unavailable");
  EXPECT_EQ(tab->display().refresh_text, "Refresh");
}

TEST_F(CounterStatusControllerTest, FailedLiveRefreshKeepsTheLastStatus) {
  auto tab = make();
  settle();
  // Set after the first load has settled, because that load passes false and an empty name and
  // would not match.
  EXPECT_CALL(*facade, get_counter_status(true, "Office", 20.0))
      .WillOnce(Throw(ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE)));
  tab->refresh();
  settle();
  // In contrast to a failed cached load, only the message changes here: the caption and the
  // counters of the last good status stay.
  EXPECT_EQ(tab->display().state_caption, "Counter reporting configured");
  EXPECT_EQ(tab->display().metrics[0], "1,234");
  EXPECT_TRUE(tab->display().message_visible);
  EXPECT_EQ(tab->display().message_text, COUNTER_REFRESH_FAILED_MESSAGE);
}

// counter_status_continuity() is called directly with a fresh status, the last one shown and the
// selected printer's address, so no controller or worker takes part.
TEST_F(CounterStatusControllerTest, ContinuityOfCachedLoads) {
  Json last = configured_status();
  Json same_printer = configured_status();
  same_printer.erase("toner_percent");
  // An empty fault list is still a present member, so it must survive when the missing toner level
  // is filled in from the last status.
  same_printer["device_faults"] = Json::array();
  Json other_printer = configured_status();
  other_printer["printer_ip"] = "192.168.77.30";
  other_printer.erase("toner_percent");
  Json other_stopped = other_printer;
  other_stopped["service_state"] = "stopped";
  // The member is present but empty, which has to count the same as having no counters to keep.
  Json no_counters = last;
  no_counters["latest_counters"] = Json::object();

  // There are two ways of keeping. If fresh and last share an address, only health members missing
  // from fresh are filled in. If fresh is for another address but last belongs to the selected
  // one, last is returned whole. The second way also needs counters in last and a service that is
  // not stopped; otherwise fresh comes back unchanged, even without a toner level.
  struct Case {
    const char* name;
    Json fresh;
    Json last;
    std::string selected_address;
    Json expected;
  } cases[] = {
      {"same address keeps missing health", same_printer, last, CONFIGURED_IP,
       [&] {
         Json expected = same_printer;
         expected["toner_percent"] = last["toner_percent"];
         return expected;
       }()},
      {"selected printer's counters kept", other_printer, last, CONFIGURED_IP, last},
      {"not kept while the service is stopped", other_stopped, last, CONFIGURED_IP, other_stopped},
      {"not kept without counters", other_printer, no_counters, CONFIGURED_IP, other_printer},
      {"not kept when the last status is another printer's", other_printer, last, "192.168.77.40", other_printer},
      {"first load", other_printer, Json::object(), "", other_printer},
  };
  for (const Case& c : cases)
    EXPECT_EQ(counter_status_continuity(c.fresh, c.last, c.selected_address), c.expected) << c.name;
}

TEST_F(CounterStatusControllerTest, ChoicesAddTheConfiguredPrinterAndSelectByAddress) {
  // Neither choice has the configured address, and Beta has none at all, so the configured printer
  // has to be added as a third choice.
  std::vector<CounterPrinterChoice> installed_choices = {{"Alpha", "192.168.77.10", "d", ""},
                                                         {"Beta", "", "d", "usb://x"}};
  auto choices = counter_printer_choices(installed_choices, configured_status());
  ASSERT_EQ(choices.size(), 3u);
  // The added choice takes its name from the address and its description from the status's model.
  EXPECT_EQ(choices[2], (CounterPrinterChoice{"Configured printer (192.168.77.20)", CONFIGURED_IP, "RICOH IM C3000", ""}));
  EXPECT_EQ(choices[0].caption(), "Alpha — 192.168.77.10");
  EXPECT_EQ(choices[1].caption(), "Beta");
  // An empty status names no address, so nothing is added and the two installed printers remain.
  EXPECT_EQ(counter_printer_choices(installed_choices, Json::object()).size(), 2u);

  // The same situation through the controller: the configured printer comes last in the list, yet
  // it is the one selected, because its address matches the status.
  printers = {installed("Alpha", "192.168.77.10"), installed("Beta", "192.168.77.11")};
  auto tab = make();
  settle();
  EXPECT_TRUE(tab->display().show_dropdown);
  EXPECT_EQ(tab->display().printer_captions,
            (std::vector<std::string>{"Alpha — 192.168.77.10", "Beta — 192.168.77.11",
                                      "Configured printer (192.168.77.20) — 192.168.77.20"}));
  EXPECT_EQ(tab->selected_printer(), "Configured printer (192.168.77.20)");
  EXPECT_EQ(tab->display().state_caption, "Counter reporting configured");

  // A failed printer listing keeps the previous list.
  printers_fail = true;
  tab->refresh(false);
  settle();
  EXPECT_EQ(tab->display().printer_captions.size(), 3u);
}

TEST_F(CounterStatusControllerTest, NoPrintersAtAll) {
  printers.clear();
  // This status has no printer_ip either; with one, a configured printer would be added and the
  // list would not be empty.
  ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Return(Json{{"service_state", "running"}, {"configured", false}}));
  auto tab = make();
  settle();
  EXPECT_FALSE(tab->display().show_dropdown);
  EXPECT_EQ(tab->display().single_caption, "No printers installed");
  EXPECT_EQ(tab->display().printer_captions, std::vector<std::string>{"No printers"});
  EXPECT_EQ(tab->display().state_caption, "Counter reporting needs a setup code");
}

TEST_F(CounterStatusControllerTest, SelectingAnotherPrinterShowsItNotConfiguredAndReadsLive) {
  printers = {installed("Office", CONFIGURED_IP), installed("Lobby", "192.168.77.30")};
  auto tab = make();
  settle();
  EXPECT_TRUE(tab->display().report_enabled);

  // The answer still carries Office's address, as the service stays configured for that printer.
  // Lobby must therefore remain "Not Configured" after the live read too.
  EXPECT_CALL(*facade, get_counter_status(true, "Lobby", 20.0)).WillOnce(Return(configured_status()));
  // The pick takes effect before a worker has run: the checks up to settle() see Lobby's own view,
  // with the driver as its model and dashes for counters.
  tab->select_caption("Lobby — 192.168.77.30");
  EXPECT_EQ(tab->selected_printer(), "Lobby");
  EXPECT_EQ(tab->display().last_report, "Not Configured");
  EXPECT_EQ(tab->display().state_caption, "Counter reporting needs a setup code");
  EXPECT_FALSE(tab->display().report_enabled);
  EXPECT_EQ(tab->display().model_text, "Ricoh PCL6");
  EXPECT_EQ(tab->display().metrics[0], "—");
  EXPECT_TRUE(tab->poll_in_flight());
  settle();
  EXPECT_EQ(tab->selected_printer(), "Lobby");
  EXPECT_EQ(tab->display().last_report, "Not Configured");

  // Unknown captions and picks during a poll are ignored.
  tab->select_caption("Nowhere");
  EXPECT_EQ(tab->selected_printer(), "Lobby");
  // This poll's worker is never run, so the poll is still in flight when the next pick is made.
  tab->refresh(false);
  tab->select_caption("Office — 192.168.77.20");
  EXPECT_EQ(tab->selected_printer(), "Lobby");
}

TEST_F(CounterStatusControllerTest, ReportResults) {
  // Here refreshes tells whether a new poll follows the report, which only a success causes. An
  // empty message or an unusable answer falls back to the general failure text, while an unknown
  // code keeps its own message and only its label becomes "Unavailable".
  struct Case {
    const char* name;
    bool throws;
    Json answer;
    std::string label;
    std::string message;
    bool refreshes;
  } cases[] = {
      {"success", false, Json{{"result_code", "success"}, {"message", "Reported."}}, "Successful", "Reported.", true},
      {"rejected", false, Json{{"result_code", "report_rejected"}, {"message", ""}}, "Report Rejected",
       COUNTER_REPORT_FAILED_MESSAGE, false},
      {"unknown code", false, Json{{"result_code", "strange"}, {"message", "Odd."}}, "Unavailable", "Odd.", false},
      {"not a mapping", false, Json("x"), "Unavailable", COUNTER_REPORT_FAILED_MESSAGE, false},
      {"call failed", true, Json(), "Unavailable", COUNTER_REPORT_FAILED_MESSAGE, false},
  };
  for (const Case& c : cases) {
    auto tab = make();
    settle();
    if (c.throws)
      EXPECT_CALL(*facade, report_counters_now("Office", _)).WillOnce(Throw(ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE)));
    else
      EXPECT_CALL(*facade, report_counters_now("Office", _)).WillOnce(Return(c.answer));
    tab->report_now();
    EXPECT_TRUE(tab->report_in_flight()) << c.name;
    EXPECT_EQ(tab->display().report_text, "Reporting...") << c.name;
    EXPECT_FALSE(tab->display().report_enabled) << c.name;
    EXPECT_FALSE(tab->display().dropdown_enabled) << c.name;
    tab->report_now();  // one report at a time
    // One waiting worker proves that the second call started nothing.
    EXPECT_EQ(workers->waiting(), 1u) << c.name;
    // A single pass in place of settle(), because the poll that follows a success has to be still
    // in flight for the check on poll_in_flight() below.
    workers->run_all();
    ui->run_pending();
    EXPECT_EQ(tab->display().last_report, c.label) << c.name;
    EXPECT_EQ(tab->display().message_text, c.message) << c.name;
    EXPECT_TRUE(tab->display().message_visible) << c.name;
    EXPECT_EQ(tab->display().report_text, "Report Now") << c.name;
    EXPECT_TRUE(tab->display().report_enabled) << c.name;
    EXPECT_TRUE(tab->display().dropdown_enabled) << c.name;
    EXPECT_EQ(tab->poll_in_flight(), c.refreshes) << c.name;
    settle();
    ::testing::Mock::VerifyAndClearExpectations(facade.get());
    ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Return(configured_status()));
  }
}

TEST_F(CounterStatusControllerTest, ReportIsRefusedWhenNotAllowed) {
  Json reporting = configured_status();
  reporting["reporting"] = true;
  ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Return(reporting));
  EXPECT_CALL(*facade, report_counters_now(_, _)).Times(0);
  auto tab = make();
  settle();
  EXPECT_FALSE(tab->display().report_enabled);
  // Called although the button is disabled, to show that the method refuses by itself and does not
  // rely on the view.
  tab->report_now();
  EXPECT_FALSE(tab->report_in_flight());
}

TEST_F(CounterStatusControllerTest, SelectionWhileAReportRuns) {
  printers = {installed("Office", CONFIGURED_IP), installed("Lobby", "192.168.77.30")};
  auto tab = make();
  settle();
  Json rejected = {{"result_code", "report_rejected"}, {"message", "Rejected by the machine center."}};
  EXPECT_CALL(*facade, report_counters_now("Office", _)).WillRepeatedly(Return(rejected));
  // The report's worker stays queued, so the report is in flight for the pick and the refresh that
  // follow.
  tab->report_now();

  // The drop-down is locked: a pick is ignored and the caption stays.
  tab->select_caption("Lobby — 192.168.77.30");
  EXPECT_EQ(tab->selected_printer(), "Office");
  EXPECT_EQ(tab->display().selected_caption, "Office — 192.168.77.20");

  // A refresh during the report is never live.
  EXPECT_CALL(*facade, get_counter_status(false, "Office", 2.0)).WillOnce(Return(configured_status()));
  // Asks for a live read on purpose; the expectation above accepts only the cached form.
  tab->refresh(true);
  settle();
  ::testing::Mock::VerifyAndClearExpectations(facade.get());

  // A report that finishes after the selection moved shows nothing of its result.
  EXPECT_CALL(*facade, report_counters_now("Office", _)).WillOnce(Return(rejected));
  // The poll has to be queued before the report. Its result moves the selection away from Office
  // first; in the reverse order the report would finish with Office still selected and show its
  // rejection.
  tab->refresh(false);
  tab->report_now();
  ASSERT_TRUE(tab->report_in_flight());
  // Changed after both calls were queued, which works because the printer list is read only when
  // the poll's worker runs.
  printers = {installed("Lobby", "192.168.77.30")};  // the selected printer was removed
  workers->run_all();  // the poll's worker, then the report's
  ui->run_pending();
  EXPECT_NE(tab->selected_printer(), "Office");
  // The result is dropped but the busy state is not: the report still ends, and its button and the
  // drop-down become usable again.
  EXPECT_FALSE(tab->report_in_flight());
  EXPECT_EQ(tab->display().report_text, "Report Now");
  EXPECT_NE(tab->display().message_text, "Rejected by the machine center.");
  EXPECT_NE(tab->display().last_report, "Report Rejected");
  EXPECT_TRUE(tab->display().dropdown_enabled);
}

TEST_F(CounterStatusControllerTest, PollGenerationsVisibilityAndClose) {
  auto tab = make();
  settle();
  ASSERT_EQ(ui->delayed_times().size(), 1u);

  // The timer makes a cached refresh and the next poll arms the next timer.
  EXPECT_CALL(*facade, get_counter_status(false, "Office", 2.0)).WillOnce(Return(configured_status()));
  ui->run_delayed();
  EXPECT_TRUE(tab->poll_in_flight());
  settle();
  // The timer that fired is gone and its poll armed one new timer, so the count stays at one.
  EXPECT_EQ(ui->delayed_times().size(), 1u);
  ::testing::Mock::VerifyAndClearExpectations(facade.get());

  // A live refresh within the same generation arms no second timer.
  ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Return(configured_status()));
  tab->refresh();
  settle();
  EXPECT_EQ(ui->delayed_times().size(), 1u);

  // Hiding disarms the pending timer; showing refreshes at once without a live read.
  tab->set_visible(false);
  ui->run_delayed();
  EXPECT_FALSE(tab->poll_in_flight());
  EXPECT_CALL(*facade, get_counter_status(false, _, _)).WillOnce(Return(configured_status()));
  tab->set_visible(true);
  EXPECT_TRUE(tab->poll_in_flight());
  settle();
  EXPECT_EQ(ui->delayed_times().size(), 1u);
  ::testing::Mock::VerifyAndClearExpectations(facade.get());

  // After close, results are dropped and no timer is armed.
  tab->refresh(false);
  int generation = tab->poll_generation();
  tab->close();
  EXPECT_GT(tab->poll_generation(), generation);
  // Taken after close(), so a notification made by close() itself would not count.
  int before = changes;
  settle();
  EXPECT_EQ(changes, before);
  // Runs a timer left from before the close, which must neither poll nor arm another.
  ui->run_delayed();
  EXPECT_TRUE(ui->delayed_times().empty());
  tab->refresh();
  EXPECT_FALSE(tab->poll_in_flight());
}

TEST_F(CounterStatusControllerTest, StartService) {
  // Both settings are needed: the load has to fail before the manager is asked, and the manager
  // has to answer "stopped".
  service_state = ServiceState::stopped;
  ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Throw(ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE)));
  auto tab = make();
  settle();
  ASSERT_TRUE(tab->display().start_visible);
  tab->start_service();
  EXPECT_EQ(tab->display().start_text, "Starting...");
  EXPECT_FALSE(tab->display().start_enabled);
  settle();
  EXPECT_DOUBLE_EQ(start_timeout, 30.0);
  // The text comes from the start result and takes the place of the message about the unavailable
  // service.
  EXPECT_EQ(tab->display().message_text, "The service was started.");
  EXPECT_EQ(tab->display().start_text, "Start Service");
  EXPECT_TRUE(tab->display().start_enabled);

  // Replaced before the second controller is made, so that one is created with the throwing
  // callback.
  services.start_service = [](double) -> ActionResult { throw std::runtime_error("x"); };
  auto failing = make();
  settle();
  failing->start_service();
  settle();
  EXPECT_EQ(failing->display().message_text, "The administrator request could not be completed.");

  // A running service offers no start.
  ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Return(configured_status()));
  // The field service_state still says stopped here, but the load succeeds and reports running,
  // and that decides.
  auto running = make();
  settle();
  running->start_service();
  EXPECT_FALSE(running->start_in_flight());
}

TEST_F(CounterStatusControllerTest, WorkersThatCannotStartFinishAsFailures) {
  auto none = std::make_shared<FailingWorkers>();
  // The first poll's launch throws inside create(), which has to catch it. There is no settle(),
  // as the poll must already be finished as a failure when create() returns.
  auto tab = CounterStatusController::create(services, ui, none, [] {});
  EXPECT_FALSE(tab->poll_in_flight());
  EXPECT_EQ(tab->display().state_caption, "Counter service unavailable");
  EXPECT_EQ(tab->display().refresh_text, "Refresh");
  EXPECT_TRUE(tab->display().refresh_enabled);
}

}  // namespace
}  // namespace quorvan
