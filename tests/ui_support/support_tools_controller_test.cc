/*
 * Exercises SupportToolsController the way a window uses it: tabs, repair cards, ping, network
 * scan, the guided quick fix and the log. Repairs, pings and scans run on the manual workers and
 * return through the UI thread, while quick-fix results wait in a queue that a 100 ms timer
 * drains, so settle() runs short timers as well. Each accepted tab request raises a generation
 * number, and a repair result from an earlier generation is not shown. The fake dialogs answer
 * from preset fields and the recording view keeps the logged lines, so tests compare texts,
 * colours and the order of prompts.
 */
#include "ui/support_tools_controller.h"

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

// Answers at once where a real dialog would wait for the user. Kind, title and text are joined
// into one string, so a test can compare a whole run of dialogs in order.
class FakeDialogs : public SupportDialogs {
 public:
  void show_info(const std::string& title, const std::string& message) override {
    shown.push_back("info|" + title + "|" + message);
  }
  void show_error(const std::string& title, const std::string& message) override {
    shown.push_back("error|" + title + "|" + message);
  }
  bool ask_yes_no(const std::string& title, const std::string& question) override {
    shown.push_back("question|" + title + "|" + question);
    // Answers are used up from the front, and no is given when none is left. With answers = {true}
    // the first question gets yes and a second one no. The check before the erase is needed
    // because erasing from an empty vector is undefined.
    bool answer = answers.empty() ? false : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  }
  // Keeps the offered names and gives the preset answer, which is not checked against them. An
  // empty optional stands for a cancelled selection.
  std::optional<std::string> choose_printer(const std::vector<std::string>& names) override {
    printer_choices.push_back(names);
    return printer_answer;
  }
  std::optional<std::string> choose_device(const std::vector<PrinterDevice>& devices) override {
    device_choices.push_back(devices);
    return device_answer;
  }

  // Shared by the information, error and question dialogs, so the order between the kinds is kept
  // too.
  std::vector<std::string> shown;
  std::vector<bool> answers;
  std::vector<std::vector<std::string>> printer_choices;
  std::optional<std::string> printer_answer;
  std::vector<std::vector<PrinterDevice>> device_choices;
  std::optional<std::string> device_answer;
};

// Lines are stored with their colour because the colour is what tells success, cancellation and
// failure apart.
class RecordingView : public SupportToolsView {
 public:
  void tab_changed() override { ++tab_changes; }
  void state_changed() override { ++state_changes; }
  void line_logged(const SupportLogLine& line) override { lines.push_back(line); }
  int tab_changes = 0;
  int state_changes = 0;
  std::vector<SupportLogLine> lines;
};

// Fails at launch, which the controller reports as "could not be started"; a task that ran and
// threw is reported as "could not be completed".
class FailingWorkers : public WorkerLauncher {
 public:
  void start(const std::string&, std::function<void()>) override { throw std::runtime_error("no thread"); }
};

// Sets only the two members these tests use and leaves the rest at their defaults.
PrinterAutomationResult repaired(bool success, const std::string& message) {
  PrinterAutomationResult result;
  result.success = success;
  result.message = message;
  return result;
}

// The callbacks capture the fixture and the controller gets a raw pointer to view, so both have to
// outlive it. Tests keep their controllers as locals, which are released before the fixture is
// destroyed.
class SupportToolsControllerTest : public ::testing::Test {
 protected:
  SupportToolsControllerTest() {
    services.facade = facade;
    services.request_repair = [this](const std::string& action, const std::string& argument) {
      // Recorded before the possible throw, so a failed request is listed as well.
      repairs.push_back(action + "|" + argument);
      if (repair_throws) throw std::runtime_error("launch");
      return repair_result;
    };
    services.ping = [this](const std::string& ip) {
      pinged.push_back(ip);
      if (ping_throws) throw std::runtime_error("ping");
      return ping_result;
    };
    services.scan_network = [this] {
      if (scan_throws) throw std::runtime_error("scan");
      return devices;
    };
    services.list_printers = [this] {
      if (list_throws) throw PrintSpoolerError("spooler");
      return printers;
    };
    services.default_printer = [this] { return default_printer; };
    // A name is recorded only when the call succeeds, so restored_default holds no failed
    // attempts.
    services.set_default_printer = [this](const std::string& name) {
      if (set_default_throws) throw std::runtime_error("lpoptions");
      restored_default.push_back(name);
    };
  }

  // Without a launcher the fixture's manual workers are used. The view is attached after
  // construction, so the welcome line is in display().log but not in view.lines, which lets tests
  // compare the logged lines exactly.
  std::shared_ptr<SupportToolsController> make(std::shared_ptr<WorkerLauncher> launcher = nullptr) {
    auto controller = std::make_shared<SupportToolsController>(services, ui, launcher ? launcher : workers, dialogs);
    controller->set_view(&view);
    return controller;
  }
  // Runs workers, posted results and timers of up to 100 ms until nothing is left.
  void settle() {
    // Ends with the first round in which nothing ran. The limit turns a timer that keeps arming
    // itself into a test failure instead of an endless loop.
    for (int round = 0; round < 100; ++round)
      if (workers->run_all() + ui->run_pending() + ui->run_delayed(std::chrono::milliseconds(100)) == 0) return;
    ADD_FAILURE() << "work never settled";
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& line : view.lines) out.push_back(line.text);
    return out;
  }
  // Checks presence and colour in one call, as a missing line gives "not logged". The first match
  // is returned, so a test that expects the same text again has to clear view.lines before.
  std::string colour_of(const std::string& text) const {
    for (const auto& line : view.lines)
      if (line.text == text) return line.colour;
    return "not logged";
  }

  std::shared_ptr<NiceMock<MockServiceFacade>> facade = std::make_shared<NiceMock<MockServiceFacade>>();
  std::shared_ptr<ManualUiThread> ui = std::make_shared<ManualUiThread>();
  std::shared_ptr<ManualWorkers> workers = std::make_shared<ManualWorkers>();
  FakeDialogs dialogs;
  RecordingView view;
  SupportToolsServices services;

  std::vector<std::string> repairs;
  // Given for every action, so the same spooler message also comes back from other repairs.
  ActionResult repair_result{true, "ok", "Print Spooler restarted successfully."};
  bool repair_throws = false;
  std::vector<std::string> pinged;
  RepairOutcome ping_result{true, "Printer reachable on port 9100."};
  bool ping_throws = false;
  std::vector<PrinterDevice> devices;
  bool scan_throws = false;
  std::vector<InstalledPrinter> printers;
  bool list_throws = false;
  std::string default_printer;
  bool set_default_throws = false;
  std::vector<std::string> restored_default;
};

// An unknown word falls back to the print tab, and so does "COUNTER", because case matters. Even a
// fallback counts as a tab request and raises the generation by one.
TEST_F(SupportToolsControllerTest, TabWords) {
  struct Case {
    const char* requested;
    const char* shown;
    bool quick_fix;
  } cases[] = {
      {"print", "print", false},    {"scan", "scan", false},         {"counter", "counter", false},
      {"fix-print", "print", true}, {"fix-scan", "scan", true},      {"settings", "print", false},
      {"", "print", false},         {"COUNTER", "print", false},
  };
  for (const Case& c : cases) {
    // A new window for each word, since a quick fix left busy by one case would block the next.
    auto window = make();
    int generation = window->generation();
    window->show_tab(c.requested);
    EXPECT_EQ(window->display().tab, c.shown) << c.requested;
    EXPECT_EQ(window->generation(), generation + 1) << c.requested;
    // The busy flag is set by the request itself, although the work starts only when a timer
    // fires.
    EXPECT_EQ(window->quick_fix_busy(), c.quick_fix) << c.requested;
  }
  // The "fix-" words are kept whole here; show_tab() is what splits them into a tab and a quick
  // fix.
  EXPECT_EQ(normalize_support_tab("fix-scan"), "fix-scan");
  EXPECT_EQ(normalize_support_tab("tray"), "print");
}

TEST_F(SupportToolsControllerTest, QuickFixRequestWhileBusyChangesNothing) {
  auto window = make();
  window->show_tab("fix-print");
  // The quick fix is put off by 100 ms, so it is still waiting when the next requests come in.
  EXPECT_EQ(ui->delayed_times(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
  int generation = window->generation();
  int tab_changes = view.tab_changes;
  // The request is ignored as a whole: it does not even switch to the scan tab, and repeating the
  // running quick fix changes nothing either.
  window->show_tab("fix-scan");
  window->show_tab("fix-print");
  EXPECT_EQ(window->display().tab, "print");
  EXPECT_EQ(window->generation(), generation);
  EXPECT_EQ(view.tab_changes, tab_changes);
  // A plain tab is still shown while the quick fix runs.
  window->show_tab("scan");
  EXPECT_EQ(window->display().tab, "scan");
}

TEST_F(SupportToolsControllerTest, ClosedWindowIgnoresEverything) {
  auto window = make();
  window->show_tab("scan");
  window->close();
  window->show_tab("counter");
  EXPECT_EQ(window->display().tab, "scan");
  window->run_repair("restart-wia");
  window->ping();
  window->discover();
  // None of the three calls may queue work once the window is closed.
  EXPECT_EQ(workers->waiting(), 0u);
}

// Only a success leaves the card on "Completed". After a declined prompt or a failure it returns
// to its normal text, so the user can try again. The result code "cancelled" is what makes a
// declined prompt orange and not red, though both have success set to false.
TEST_F(SupportToolsControllerTest, RepairOutcomes) {
  struct Case {
    const char* name;
    bool throws;
    ActionResult result;
    CardState::Mode mode;
    std::string card_text;
    std::string message;
    std::string colour;
  } cases[] = {
      {"success", false, {true, "ok", "Print Spooler restarted successfully."}, CardState::Mode::success,
       "✓ Completed", "Print Spooler restarted successfully.", SUPPORT_GREEN},
      {"declined prompt", false, {false, "cancelled", "The administrator request was cancelled."},
       CardState::Mode::normal, "Restart Service", "The administrator request was cancelled.", SUPPORT_ORANGE},
      {"failure", false, {false, "child_failed", "The Print Spooler could not be restarted."},
       CardState::Mode::normal, "Restart Service", "The Print Spooler could not be restarted.", SUPPORT_RED},
      {"call failed", true, {}, CardState::Mode::normal, "Restart Service",
       "The administrator request could not be completed.", SUPPORT_RED},
  };
  for (const Case& c : cases) {
    // The same start line is logged in every case, and colour_of() would otherwise find the one
    // from the case before.
    view.lines.clear();
    repair_throws = c.throws;
    repair_result = c.result;
    auto window = make();
    window->show_tab("print");
    window->run_repair("restart-spooler");
    EXPECT_EQ(colour_of("Restarting Print Spooler service..."), SUPPORT_BLUE) << c.name;
    EXPECT_EQ(window->display().cards.at("restart-spooler").mode, CardState::Mode::loading) << c.name;
    EXPECT_EQ(window->display().cards.at("restart-spooler").text, "Working...") << c.name;
    EXPECT_TRUE(window->repair_in_flight("restart-spooler")) << c.name;
    window->run_repair("restart-spooler");  // a second click while it runs is ignored
    EXPECT_EQ(workers->waiting(), 1u) << c.name;
    settle();
    EXPECT_FALSE(window->repair_in_flight("restart-spooler")) << c.name;
    EXPECT_EQ(window->display().cards.at("restart-spooler").mode, c.mode) << c.name;
    EXPECT_EQ(window->display().cards.at("restart-spooler").text, c.card_text) << c.name;
    EXPECT_EQ(colour_of(c.message), c.colour) << c.name;
  }
  // This repair takes no argument, so nothing follows the separator.
  EXPECT_EQ(repairs.front(), "restart-spooler|");
}

// Repairs are locked per action and not as a whole, so two different ones can wait at the same
// time. The unknown action is ignored: three calls leave two workers.
TEST_F(SupportToolsControllerTest, DifferentRepairsRunTogether) {
  auto window = make();
  window->show_tab("scan");
  window->run_repair("restart-wia");
  window->run_repair("repair-firewall");
  window->run_repair("not-an-action");
  EXPECT_EQ(workers->waiting(), 2u);
  settle();
  EXPECT_EQ(repairs, (std::vector<std::string>{"restart-wia|", "repair-firewall|"}));
}

TEST_F(SupportToolsControllerTest, ResultsOfAnEarlierTabAreDropped) {
  auto window = make();
  window->show_tab("print");
  window->run_repair("restart-spooler");
  // The switch comes while the repair is still queued. The repair itself is carried out all the
  // same; only the display of its result is dropped.
  window->show_tab("scan");
  settle();
  EXPECT_EQ(colour_of("Print Spooler restarted successfully."), "not logged");
  // The lock has to be released even for a dropped result, or this repair could not be started
  // again in the same window.
  EXPECT_FALSE(window->repair_in_flight("restart-spooler"));

  // Back on the print tab the restart can run again, and this time its result shows.
  window->show_tab("print");
  EXPECT_EQ(window->display().cards.at("restart-spooler").text, "Restart Service");
  window->run_repair("restart-spooler");
  settle();
  EXPECT_EQ(colour_of("Print Spooler restarted successfully."), SUPPORT_GREEN);

  // Leaving and coming back to the same tab also drops the result.
  view.lines.clear();
  window->run_repair("clear-print-queue");
  // The tab ends up the same but the generation is two higher, so the result is judged by
  // generation and not by the name of the tab.
  window->show_tab("scan");
  window->show_tab("print");
  settle();
  EXPECT_EQ(colour_of("Print Spooler restarted successfully."), "not logged");
}

TEST_F(SupportToolsControllerTest, WorkersThatCannotStart) {
  // There is no settle() in this test: a failed launch has to restore the button and log its line
  // before the call returns.
  auto window = make(std::make_shared<FailingWorkers>());
  window->show_tab("print");
  window->run_repair("clear-print-queue");
  EXPECT_FALSE(window->repair_in_flight("clear-print-queue"));
  EXPECT_EQ(window->display().cards.at("clear-print-queue").text, "Clear Queue");
  EXPECT_EQ(colour_of("The administrator request could not be started."), SUPPORT_RED);

  window->set_address("192.168.77.20");
  window->ping();
  EXPECT_EQ(colour_of("The printer ping could not be started."), SUPPORT_RED);
  EXPECT_EQ(window->display().ping_text, "Ping IP");
  EXPECT_TRUE(window->display().ping_enabled);

  window->discover();
  EXPECT_EQ(colour_of("The network scan could not be started."), SUPPORT_RED);
  EXPECT_TRUE(window->display().scan_enabled);

  window->show_tab("fix-print");
  // The quick fix launches its worker from the timer, so the failure appears only when that has
  // run, and the busy flag must be cleared there too.
  ui->run_delayed();
  EXPECT_EQ(colour_of("Could not start printer repair."), SUPPORT_RED);
  EXPECT_FALSE(window->quick_fix_busy());
}

TEST_F(SupportToolsControllerTest, Ping) {
  auto window = make();
  window->show_tab("print");
  // Spaces are trimmed before the check, so this counts as empty and gets a hint instead of a
  // worker.
  window->set_address("   ");
  window->ping();
  EXPECT_EQ(colour_of("Please enter an IP address."), SUPPORT_ORANGE);
  EXPECT_EQ(workers->waiting(), 0u);

  struct Case {
    const char* name;
    bool throws;
    RepairOutcome outcome;
    std::string message;
    std::string colour;
  } cases[] = {
      {"reachable", false, {true, "Printer reachable on port 9100."}, "Printer reachable on port 9100.", SUPPORT_GREEN},
      {"unreachable", false, {false, "Printer did not answer."}, "Printer did not answer.", SUPPORT_RED},
      {"call failed", true, {}, "The printer ping could not be completed.", SUPPORT_RED},
  };
  for (const Case& c : cases) {
    ping_throws = c.throws;
    ping_result = c.outcome;
    // The padding must be gone in the log line and in the address passed to the ping.
    window->set_address(" 192.168.77.20 ");
    window->ping();
    EXPECT_EQ(colour_of("Pinging 192.168.77.20..."), SUPPORT_BLUE) << c.name;
    EXPECT_EQ(window->display().ping_text, "Pinging...") << c.name;
    EXPECT_FALSE(window->display().ping_enabled) << c.name;
    // Ignored while the first ping is waiting, so there is still one worker.
    window->ping();  // one ping at a time
    EXPECT_EQ(workers->waiting(), 1u) << c.name;
    settle();
    EXPECT_EQ(colour_of(c.message), c.colour) << c.name;
    EXPECT_EQ(window->display().ping_text, "Ping IP") << c.name;
    EXPECT_TRUE(window->display().ping_enabled) << c.name;
  }
  EXPECT_EQ(pinged.front(), "192.168.77.20");
}

TEST_F(SupportToolsControllerTest, Discovery) {
  PrinterDevice ricoh{"192.168.77.20", "Ricoh", "IM C3000", "SNMP", std::nullopt};
  PrinterDevice canon{"192.168.77.21", "Canon", "iR-ADV", "Port 9100", std::nullopt};
  // Missing names get a substitute each, "Unknown" for the brand and "Unknown Model" for the
  // model, which gives "Unknown Unknown Model" in the log.
  PrinterDevice unnamed{"192.168.77.22", "", "", "none", std::nullopt};
  struct Case {
    const char* name;
    bool throws;
    std::vector<PrinterDevice> found;
    // Used only when several devices are found; an empty value then means the picker was cancelled
    // and the address stays empty. A single device is taken without asking.
    std::optional<std::string> picked;
    std::vector<std::string> lines;
    std::string address;
  } cases[] = {
      {"failed", true, {}, std::nullopt, {"The network scan could not be completed."}, ""},
      {"nothing", false, {}, std::nullopt, {"No printers detected automatically."}, ""},
      {"one", false, {canon}, std::nullopt, {"Auto-selected Canon iR-ADV at 192.168.77.21"}, "192.168.77.21"},
      {"one without names", false, {unnamed}, std::nullopt,
       {"Auto-selected Unknown Unknown Model at 192.168.77.22"}, "192.168.77.22"},
      {"several, picked", false, {ricoh, canon}, "192.168.77.21",
       {"Found 2 printers. Opening device picker...", "Selected IP: 192.168.77.21"}, "192.168.77.21"},
      {"several, cancelled", false, {ricoh, canon}, std::nullopt,
       {"Found 2 printers. Opening device picker...", "Scan selection cancelled."}, ""},
  };
  for (const Case& c : cases) {
    view.lines.clear();
    scan_throws = c.throws;
    devices = c.found;
    dialogs.device_answer = c.picked;
    // The dialogs are shared by all cases, so earlier calls are removed before the picker calls of
    // this case are counted.
    dialogs.device_choices.clear();
    auto window = make();
    window->show_tab("print");
    window->discover();
    EXPECT_EQ(window->display().scan_text, "Scanning...") << c.name;
    EXPECT_FALSE(window->display().scan_enabled) << c.name;
    // A second scan while the first is waiting starts no worker.
    window->discover();
    EXPECT_EQ(workers->waiting(), 1u) << c.name;
    settle();
    // Every scan logs this line first, and the lines of the case follow. Comparing the whole list
    // also catches an extra line.
    std::vector<std::string> expected = {"Scanning network for printers on Port 9100 / SNMP..."};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(logged(), expected) << c.name;
    EXPECT_EQ(window->display().address, c.address) << c.name;
    EXPECT_EQ(window->display().scan_text, "🔍 Scan Network") << c.name;
    EXPECT_TRUE(window->display().scan_enabled) << c.name;
    // Every device is offered to the picker, whatever its brand.
    EXPECT_EQ(dialogs.device_choices.size(), c.found.size() > 1 ? 1u : 0u) << c.name;
    if (!dialogs.device_choices.empty()) {
      EXPECT_EQ(dialogs.device_choices.front(), c.found) << c.name;
    }
  }
}

TEST_F(SupportToolsControllerTest, QuickFixWithOnePrinterRepairsWithoutAsking) {
  printers = {{"Office", "Ricoh PCL6", "socket://192.168.77.20", ""}};
  // One call only: no answers are preset, so the follow-up question gets no and the stronger
  // repair is not requested.
  EXPECT_CALL(*facade, repair_installed_printer("Office", "scan")).WillOnce(Return(repaired(true, "Scan checked.")));
  auto window = make();
  window->show_tab("fix-scan");
  EXPECT_EQ(window->display().tab, "scan");
  // Showing the tab leaves the log closed; it opens once the quick fix starts.
  EXPECT_FALSE(window->display().log_expanded);
  settle();
  EXPECT_TRUE(window->display().log_expanded);
  EXPECT_TRUE(dialogs.printer_choices.empty());
  EXPECT_EQ(colour_of("Loading installed printers..."), SUPPORT_BLUE);
  EXPECT_EQ(colour_of("Checking and repairing scan: Office..."), SUPPORT_BLUE);
  EXPECT_EQ(colour_of("Scan checked."), SUPPORT_GREEN);
  // A successful first repair brings up only the follow-up question, with the result as its
  // opening text, and no information dialog of its own.
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0],
            "question|Still not working?|Scan checked.\n\nTry a scan. If it still fails:\nSet up the scan account, folder "
            "and printer destination again using this printer's saved settings?");
  EXPECT_FALSE(window->quick_fix_busy());
}

TEST_F(SupportToolsControllerTest, QuickFixWithSeveralPrintersAsksWhichOne) {
  printers = {{"Alpha", "", "", ""}, {"Beta", "", "", ""}, {"Gamma", "", "", ""}};
  dialogs.printer_answer = "Beta";
  // Yes to the follow-up question leads to the second repair, "reinstall", for the printer picked
  // at the start; the user is not asked for a printer again.
  dialogs.answers = {true};
  EXPECT_CALL(*facade, repair_installed_printer("Beta", "print")).WillOnce(Return(repaired(true, "Queue repaired.")));
  EXPECT_CALL(*facade, repair_installed_printer("Beta", "reinstall"))
      .WillOnce(Return(repaired(true, "Printer reinstalled.")));
  auto window = make();
  window->show_tab("fix-print");
  settle();
  ASSERT_EQ(dialogs.printer_choices.size(), 1u);
  EXPECT_EQ(dialogs.printer_choices[0], (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[0],
            "question|Still not working?|Queue repaired.\n\nTry a print. If it still fails:\nRemove and reinstall this "
            "printer and its driver? Shared or Windows-managed drivers will be kept.");
  // The second repair ends with a plain information dialog, so no further question follows.
  EXPECT_EQ(dialogs.shown[1], "info|Printer repair|Printer reinstalled.");
  EXPECT_FALSE(window->quick_fix_busy());
}

// None of these endings asks the follow-up question. Having no printers is shown as information,
// while a failed listing or repair is an error, and a cancelled selection ends without a dialog.
TEST_F(SupportToolsControllerTest, QuickFixEndings) {
  struct Case {
    const char* name;
    std::vector<InstalledPrinter> printers;
    bool list_throws;
    std::optional<std::string> picked;
    bool repair_throws;
    PrinterAutomationResult result;
    std::vector<std::string> shown;
  } cases[] = {
      {"no printers", {}, false, std::nullopt, false, {},
       {"info|Printer repair|No local printers are installed. Set up a printer in the Deskwright first."}},
      {"listing fails", {}, true, std::nullopt, false, {}, {"error|Printer repair|" + std::string(PRINTER_SERVICE_UNREACHABLE_MESSAGE)}},
      {"selection cancelled", {{"A", "", "", ""}, {"B", "", "", ""}}, false, std::nullopt, false, {}, {}},
      {"repair fails", {{"A", "", "", ""}}, false, std::nullopt, false, repaired(false, "Queue not repaired."),
       {"error|Printer repair|Queue not repaired."}},
      {"repair call fails", {{"A", "", "", ""}}, false, std::nullopt, true, {},
       {"error|Printer repair|" + std::string(PRINTER_SERVICE_UNREACHABLE_MESSAGE)}},
  };
  for (const Case& c : cases) {
    printers = c.printers;
    list_throws = c.list_throws;
    dialogs.printer_answer = c.picked;
    dialogs.shown.clear();
    // The defaults are set anew in each case, and the latest ON_CALL that matches wins over those
    // of earlier cases.
    if (c.repair_throws) {
      ON_CALL(*facade, repair_installed_printer(_, _)).WillByDefault(Throw(ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE)));
    } else {
      ON_CALL(*facade, repair_installed_printer(_, _)).WillByDefault(Return(c.result));
    }
    auto window = make();
    window->show_tab("fix-print");
    settle();
    EXPECT_EQ(dialogs.shown, c.shown) << c.name;
    EXPECT_FALSE(window->quick_fix_busy()) << c.name;
    // Another quick fix can start afterwards.
    window->show_tab("fix-scan");
    // Leaves a timer behind in the shared UI thread, which the next case's settle() runs after
    // this window has been released. As that case compares its dialogs exactly, the old timer must
    // not show one.
    EXPECT_TRUE(window->quick_fix_busy()) << c.name;
  }
}

TEST_F(SupportToolsControllerTest, DefaultPrinterIsRestoredAfterARepair) {
  printers = {{"Office", "", "", ""}};
  // Only a printer that was the default when the repair ran is made the default again, so the name
  // must match the repaired one.
  default_printer = "Office";
  ON_CALL(*facade, repair_installed_printer("Office", "print")).WillByDefault(Return(repaired(true, "Queue repaired.")));
  auto window = make();
  window->show_tab("fix-print");
  settle();
  EXPECT_EQ(restored_default, std::vector<std::string>{"Office"});
  EXPECT_EQ(colour_of("Queue repaired."), SUPPORT_GREEN);

  // When making it the default again fails, the message says what to do.
  set_default_throws = true;
  // "Queue repaired." and its start line are already logged from the first run.
  view.lines.clear();
  window->show_tab("fix-print");
  settle();
  // Still green, because the repair itself succeeded and only the step after it failed; the hint
  // is added to the repair's message.
  EXPECT_EQ(colour_of("Queue repaired. Select your default printer again in Windows Settings."), SUPPORT_GREEN);

  // Another printer as default, or a scan repair, leaves the default alone.
  restored_default.clear();
  set_default_throws = false;
  // Read through the callback, so the same window sees the new default in its next quick fix.
  default_printer = "Lobby";
  window->show_tab("fix-print");
  settle();
  EXPECT_TRUE(restored_default.empty());
}

TEST_F(SupportToolsControllerTest, QuickFixResultsArriveThroughThePolledQueue) {
  printers = {{"Office", "", "", ""}};
  ON_CALL(*facade, repair_installed_printer(_, _)).WillByDefault(Return(repaired(true, "Done.")));
  auto window = make();
  window->show_tab("fix-scan");
  ui->run_delayed(std::chrono::milliseconds(100));  // the quick fix starts
  workers->run_all();                               // the printers are listed
  // Enough for an ordinary result to arrive, but the printer list only waits in the queue, so the
  // repair has not started yet.
  ui->run_pending();
  EXPECT_EQ(colour_of("Checking and repairing scan: Office..."), "not logged");
  ui->run_delayed(std::chrono::milliseconds(100));  // the queue is drained
  EXPECT_EQ(colour_of("Checking and repairing scan: Office..."), SUPPORT_BLUE);

  // After close nothing more is taken from the queue.
  window->close();
  workers->run_all();
  ui->run_delayed();
  EXPECT_EQ(colour_of("Done."), "not logged");
}

TEST_F(SupportToolsControllerTest, LogToggleAndLines) {
  auto window = make();
  // The window's own log starts with this line, even though the view was attached too late to be
  // told about it.
  EXPECT_EQ(window->display().log.front().text, "Welcome to Quorvan Support Tools. Select a tab above to begin.");
  EXPECT_FALSE(window->display().log_expanded);
  window->toggle_log();
  EXPECT_TRUE(window->display().log_expanded);
  // A line goes both into the display, for a view that draws everything again, and to the attached
  // view as a single event.
  window->log("Hello", SUPPORT_RED);
  EXPECT_EQ(window->display().log.back().text, "Hello");
  EXPECT_EQ(view.lines.back().colour, SUPPORT_RED);
}

}  // namespace
}  // namespace quorvan
