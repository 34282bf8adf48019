/*
 * Drives the support window, its dialogs and the counter tab with fake services, then checks the
 * handover made by a second start. Work started by a click waits in the manual workers and the
 * manual UI thread until a test calls settle, so a test can look at the in-between state, such as
 * "Working...", before the result arrives. The handover test uses no fixture: it plays the running
 * instance itself, with a real lock, a real socket and a thread.
 */
#include "ui/support_tools_window.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextEdit>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mock_service_facade.h"
#include "support/manual_ui_thread.h"
#include "support/offscreen_app.h"
#include "support/temp_dir.h"
#include "desktop/support_tools_instance.h"
#include "ui/counter_status_tab.h"
#include "ui/quick_fix_dialogs.h"

namespace quorvan {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Answers at once with a refusal or an empty choice, so no test can block in a modal dialog that
// waits for a user.
class NoDialogs : public SupportDialogs {
 public:
  void show_info(const std::string&, const std::string&) override {}
  void show_error(const std::string&, const std::string&) override {}
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
  std::optional<std::string> choose_printer(const std::vector<std::string>&) override { return std::nullopt; }
  std::optional<std::string> choose_device(const std::vector<PrinterDevice>&) override { return std::nullopt; }
};

// Default reply of the mocked facade. The counters add up, 40000 + 12340 = 52340, and the total is
// what the first metric label must show as "52,340".
Json configured_status() {
  return Json{{"service_state", "running"}, {"configured", true}, {"reporting", false},
              {"printer_ip", "192.168.77.20"}, {"model", "RICOH IM C3000"}, {"serial_number", "3100R"},
              {"latest_counters", {{"total", 52340}, {"black_and_white", 40000}, {"color", 12340}}},
              {"reading_at", ""}, {"result_code", "success"}, {"message", ""}, {"next_scheduled_report", ""}};
}

class SupportToolsWindowTest : public ::testing::Test {
 protected:
  SupportToolsWindowTest() {
    // Qt needs its application object before the first widget is built, so this comes ahead of
    // everything a test creates.
    offscreen_application();
    // The default initialisers of the members declared below have already run when this body
    // starts, so the mock exists here.
    ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Return(configured_status()));
    services.ui = ui;
    services.workers = workers;
    services.dialogs = std::make_shared<NoDialogs>();
    services.tools.facade = facade;
    services.tools.request_repair = [](const std::string&, const std::string&) {
      return ActionResult{true, "ok", "Print Spooler restarted successfully."};
    };
    services.tools.ping = [](const std::string&) { return RepairOutcome{true, "Reachable."}; };
    services.tools.scan_network = [] { return std::vector<PrinterDevice>{}; };
    services.tools.list_printers = [] { return std::vector<InstalledPrinter>{}; };
    services.counter.facade = facade;
    services.counter.service_status = [](double) { return ServiceState::running; };
    services.counter.list_printers = [] {
      return std::vector<InstalledPrinter>{{"Office", "Ricoh PCL6", "socket://192.168.77.20:9100", ""}};
    };
    services.counter.printer_address = [](const InstalledPrinter& printer) { return printer_address(printer); };
    services.counter.start_service = [](double) { return ActionResult{true, "ok", "Started."}; };
  }
  // Runs worker jobs and UI callbacks until neither queue has anything left. A finished job may
  // post a callback and a callback may start another job, so one pass is not enough.
  void settle() {
    // The two calls in the sum may run in either order; a callback missed in one round is picked
    // up in the next. The limit of 50 keeps work that queues itself again from hanging the test.
    for (int round = 0; round < 50; ++round)
      if (workers->run_all() + ui->run_pending() == 0) return;
  }

  // The fixture keeps its own handles to these three objects, which the services share, so a test
  // can drive the queues while the window is using them.
  std::shared_ptr<NiceMock<MockServiceFacade>> facade = std::make_shared<NiceMock<MockServiceFacade>>();
  std::shared_ptr<ManualUiThread> ui = std::make_shared<ManualUiThread>();
  std::shared_ptr<ManualWorkers> workers = std::make_shared<ManualWorkers>();
  // Passed in when a window or tab is constructed, so a test that needs other behaviour changes it
  // before that point.
  SupportToolsWindowServices services;
};

TEST_F(SupportToolsWindowTest, OpensOnTheCounterTabWithItsActionBarInTheMainArea) {
  SupportToolsWindow window("counter", services);
  EXPECT_EQ(window.windowTitle(), "Quorvan Support Tools");
  EXPECT_EQ(window.minimumSize(), QSize(540, 520));
  ASSERT_NE(window.counter_tab(), nullptr);
  settle();
  CounterStatusTab* tab = window.counter_tab();
  EXPECT_EQ(tab->action_bar()->parentWidget(), window.actions_area());
  EXPECT_EQ(tab->state_label()->text(), "Counter reporting configured");
  EXPECT_EQ(tab->metric_label(0)->text(), "52,340");
  EXPECT_TRUE(tab->report_button()->isEnabled());
  EXPECT_EQ(tab->report_button()->text(), "Report now");

  // Leaving the tab closes it and takes its action bar away.
  QTest::mouseClick(window.tab_button("scan"), Qt::LeftButton);
  // Objects released with deleteLater die only when their deferred delete event is delivered. No
  // event loop runs here, so the events are sent by hand before looking for leftovers.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window.counter_tab(), nullptr);
  EXPECT_TRUE(window.actions_area()->findChildren<QPushButton*>().empty());
  EXPECT_EQ(window.controller().display().tab, "scan");
  EXPECT_NE(window.card_button("restart-wia"), nullptr);
  EXPECT_EQ(window.card_button("restart-spooler"), nullptr);
}

TEST_F(SupportToolsWindowTest, MinimisedWindowPausesTheCounterPolling) {
  SupportToolsWindow window("counter", services);
  window.show();
  settle();
  CounterStatusController& counter = window.counter_tab()->controller();
  // The generation tells current poll timers from outdated ones. Minimising must raise it, so that
  // a timer started earlier finds itself outdated when it fires and starts no poll.
  int generation = counter.poll_generation();
  window.setWindowState(Qt::WindowMinimized);
  EXPECT_GT(counter.poll_generation(), generation);
  ui->run_delayed();  // the pending poll timer belongs to the old generation
  EXPECT_FALSE(counter.poll_in_flight());
  window.setWindowState(Qt::WindowNoState);
  EXPECT_TRUE(counter.poll_in_flight());  // restored: refreshed at once
}

TEST_F(SupportToolsWindowTest, RepairCardShowsItsStatesAndLogsTheResult) {
  SupportToolsWindow window("print", services);
  QPushButton* button = window.card_button("restart-spooler");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Restart Service");
  QTest::mouseClick(button, Qt::LeftButton);
  // The job is only queued until settle runs, so the card still shows its busy state and cannot be
  // clicked a second time.
  EXPECT_EQ(button->text(), "Working...");
  EXPECT_FALSE(button->isEnabled());
  settle();
  EXPECT_EQ(button->text(), "✓ Completed");
  EXPECT_TRUE(button->isEnabled());
  QString log = window.log_text()->toPlainText();
  EXPECT_TRUE(log.startsWith("> Welcome to Quorvan Support Tools. Select a tab above to begin.\n"));
  EXPECT_TRUE(log.contains("> Restarting Print Spooler service...\n"));
  EXPECT_TRUE(log.contains("> Print Spooler restarted successfully.\n"));
  EXPECT_TRUE(window.log_text()->isReadOnly());
}

TEST_F(SupportToolsWindowTest, LogToggleAndPingEntry) {
  SupportToolsWindow window("print", services);
  // isVisible is true only if all ancestors are shown as well; without this call the log would
  // count as hidden even after the toggle.
  window.show();
  EXPECT_EQ(window.log_toggle()->text(), "▸  Activity log");
  EXPECT_FALSE(window.log_text()->isVisible());
  QTest::mouseClick(window.log_toggle(), Qt::LeftButton);
  EXPECT_EQ(window.log_toggle()->text(), "▾  Activity log");
  EXPECT_TRUE(window.log_text()->isVisible());

  // The address entry is still empty. The refusal must reach the log without a settle, so it
  // cannot depend on a queued job.
  QTest::mouseClick(window.ping_button(), Qt::LeftButton);
  EXPECT_TRUE(window.log_text()->toPlainText().contains("> Please enter an IP address.\n"));
  QTest::keyClicks(window.address_entry(), "192.168.77.20");
  QTest::mouseClick(window.ping_button(), Qt::LeftButton);
  EXPECT_EQ(window.ping_button()->text(), "Pinging...");
  settle();
  EXPECT_EQ(window.ping_button()->text(), "Ping IP");
  EXPECT_TRUE(window.log_text()->toPlainText().contains("> Reachable.\n"));
}

TEST_F(SupportToolsWindowTest, PrinterSelectionDialog) {
  offscreen_application();
  PrinterSelectDialog dialog({"Alpha", "Beta"});
  EXPECT_EQ(dialog.windowTitle(), "Select printer to fix");
  ASSERT_EQ(dialog.options().size(), 2u);
  // The first option starts out checked, so confirming without touching anything selects "Alpha".
  EXPECT_TRUE(dialog.options()[0]->isChecked());
  EXPECT_EQ(dialog.selected(), "Alpha");
  dialog.options()[1]->click();
  EXPECT_EQ(dialog.selected(), "Beta");
  EXPECT_EQ(dialog.fix_button()->text(), "Fix selected printer");
  EXPECT_EQ(dialog.cancel_button()->text(), "Cancel");
}

TEST_F(SupportToolsWindowTest, DevicePicker) {
  std::vector<PrinterDevice> devices = {{"192.168.77.20", "Canon", "iR-ADV", "SNMP", std::nullopt},
                                        {"192.168.77.21", "Ricoh", "IM C3000", "", std::nullopt}};
  SupportDevicePicker picker(devices);
  EXPECT_EQ(picker.windowTitle(), "Select Printer");
  EXPECT_EQ(picker.selected_index(), 0);
  EXPECT_EQ(picker.selected_address(), "192.168.77.20");
  EXPECT_EQ(picker.confirm_button()->text(), "✔  Use Selected Printer");
  QStringList texts;
  for (auto* label : picker.findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("2 device(s) found — select one to configure:"));
  // contains on a string list compares whole entries, so some label must consist of exactly this
  // separator and dash.
  EXPECT_TRUE(texts.contains("  ·  —"));
  picker.show();
  // Cards are counted from zero, so card 1 is the second device and the selected address changes
  // from .20 to .21.
  QTest::mouseClick(picker.card(1), Qt::LeftButton);
  EXPECT_EQ(picker.selected_address(), "192.168.77.21");
  struct Case {
    const char* brand;
    const char* colour;
  } colours[] = {{"Canon", "#CC0000"}, {"RICOH Company", "#00A0E9"}, {"HP", "#00ADEF"}, {"Acme", "#087FF5"}};
  // The second case carries an extra word after the brand and must still get that brand's colour.
  for (const Case& c : colours) EXPECT_EQ(device_brand_colour(c.brand), c.colour) << c.brand;
}

TEST_F(SupportToolsWindowTest, CounterTabWithSeveralPrintersShowsTheDropDown) {
  // Replaces the fixture's single printer before the tab is built; with two printers the drop-down
  // has to be visible.
  services.counter.list_printers = [] {
    return std::vector<InstalledPrinter>{{"Office", "Ricoh PCL6", "socket://192.168.77.20:9100", ""},
                                         {"Lobby", "Ricoh PCL6", "socket://192.168.77.30:9100", ""}};
  };
  QWidget parent;
  // No separate area for the action bar is given here, so the bar must end up inside the tab
  // itself, unlike in the window, where it sits in actions_area.
  CounterStatusTab tab(&parent, nullptr, services.counter, ui, workers);
  settle();
  parent.show();
  EXPECT_TRUE(tab.printer_box()->isVisible());
  EXPECT_EQ(tab.printer_box()->count(), 2);
  EXPECT_EQ(tab.printer_box()->currentText(), "Office — 192.168.77.20");
  EXPECT_EQ(tab.action_bar()->parentWidget(), &tab);

  tab.printer_box()->setCurrentIndex(1);
  // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the signal
  // is sent by hand to imitate one.
  emit tab.printer_box()->activated(1);
  // There is no settle after the choice, so these checks see the tab while the new printer's
  // refresh is still queued: nothing from the first printer may remain and reporting is blocked.
  EXPECT_EQ(tab.last_report_label()->text(), "Not Configured");
  EXPECT_FALSE(tab.report_button()->isEnabled());
  EXPECT_EQ(tab.refresh_button()->text(), "Refreshing...");
}

// A second start with "counter" while a window runs sends exactly {"tab":"counter"} and ends.
TEST(SupportToolsStartTest, SecondStartHandsOverTheCounterTab) {
  // Set before the endpoint is worked out and left in place for run_support_tools, so that both
  // sides arrive at the same lock and socket.
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  SupportToolsEndpoint endpoint = support_tools_endpoint(support_tools_session_key());
  std::filesystem::create_directories(endpoint.directory);
  // create_directories applies the umask, so the mode is set explicitly to 0700.
  std::filesystem::permissions(endpoint.directory, std::filesystem::perms::owner_all);
  int lock = ::open(endpoint.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // An flock lock belongs to the open file description, not to the process. Another open of the
  // same file therefore conflicts with it even inside this process, which lets one test play both
  // instances.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, endpoint.socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once the socket listens, a connection is queued by the kernel even if the thread has not
  // reached accept yet, so the start below needs no further synchronisation.
  ASSERT_EQ(::listen(listener, 5), 0);

  std::string received;
  // run_support_tools occupies the test's own thread, so the accepting side needs a second one.
  std::thread first([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    // Two seconds without data end the receive loop, so a peer that keeps its connection open
    // cannot block the join for good.
    timeval timeout{2, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[512];
    // A stream may deliver the message in pieces, so they are collected until the peer closes (0)
    // or the timeout strikes (-1).
    ssize_t got;
    while ((got = ::recv(connection, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(got));
    ::close(connection);
  });
  EXPECT_EQ(run_support_tools("counter"), 0);
  // The string is written by the other thread; only after the join may it be read here.
  first.join();
  EXPECT_EQ(received, "{\"tab\":\"counter\"}\n");
  ::close(listener);
  ::close(lock);
}

}  // namespace
}  // namespace quorvan
