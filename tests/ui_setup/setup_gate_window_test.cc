/*
 * Drives the setup window offscreen with synthetic clicks and key presses, and checks both what is
 * visible and the model behind it. The fixture replaces the window's surroundings: a fake facade
 * supplies profiles, while the scanner, the local address and the device picker are lambdas over
 * test data. Work waits on hand-run worker and UI queues, so a test can inspect the busy state
 * right after a click and then call settle() to finish the job. The window tests all start with
 * open(), which builds the window that the other helpers rely on. The picker dialog has its own
 * test, because the fixture's lambda bypasses it.
 */
#include "ui/setup_window.h"

#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/automation/printer_config_schema.h"
#include "setup_gate_fakes.h"
#include "support/offscreen_app.h"
#include "ui/device_picker_dialog.h"
#include "ui/setup_window_advanced.h"

namespace quorvan {
namespace {

class SetupGateWindowTest : public ::testing::Test {
 protected:
  // Qt needs an application object before the first widget is constructed, so this runs ahead of
  // open().
  void SetUp() override { offscreen_application(); }

  // Builds and shows a window over the given stored profile; the default empty object means
  // nothing is stored, which opens the code page. The fixture owns the window, so the reference
  // lasts until the test ends or open() is called again.
  SetupWindow& open(Json stored = Json::object()) {
    // Captured by value because the facade keeps the lambda after this parameter is gone.
    facade->read_profile = [stored] { return stored; };
    SetupWindowOptions options;
    options.facade = facade;
    options.ui = &ui;
    options.workers = &workers;
    options.logger = &log;
    options.scan_destination_name = "alice";
    // Reads scan_result when the scan runs, not now, so a test may fill it after open().
    options.scanner = [this](const std::string&, double) { return scan_result; };
    options.local_address = [] { return std::optional<std::string>("192.168.50.7"); };
    // Stands in for the dialog: records the devices offered and answers with picked. Left unset,
    // picked gives nullopt, the same value the real dialog yields on Cancel.
    options.pick_device = [this](const std::vector<PrinterDevice>& devices) {
      offered = devices;
      return picked;
    };
    window = std::make_unique<SetupWindow>(std::move(options));
    // Setup is only counted, never run, so tests report its outcome themselves through
    // set_result().
    window->controller().set_start_setup([this] { ++setups_started; });
    window->start();
    window->show();
    ui.run_pending();
    return *window;
  }

  // The order matters: worker jobs run first, then the UI queue takes the results they posted,
  // then Qt handles its own events. With the UI queue first, a finished job's result would stay
  // pending.
  void settle() {
    workers.run_all();
    ui.run_pending();
    QCoreApplication::processEvents();
  }

  // isVisibleTo() asks whether the widget would be visible if the window were, so the answer
  // depends on hidden pages and panels and not on the state of the window itself.
  bool showing(QWidget* widget) const { return widget->isVisibleTo(window.get()); }

  ManualUiThread ui;
  ManualWorkers workers;
  UILogger log;
  std::shared_ptr<FakeFacade> facade = std::make_shared<FakeFacade>();
  std::vector<PrinterDevice> scan_result;
  std::vector<PrinterDevice> offered;
  std::optional<std::string> picked;
  int setups_started = 0;
  // Declared last so that it is destroyed first: it was given raw pointers to ui, workers and log,
  // and its callbacks capture this fixture.
  std::unique_ptr<SetupWindow> window;
};

// Walks from code to profile to ready and back again. In the simple flow the confirm click also
// starts the setup, unlike the advanced layout, where starting takes a click of its own.
TEST_F(SetupGateWindowTest, ClickingThroughTheSimpleFlowReachesTheReadyPage) {
  facade->sync_profile = [](const std::string&) { return sample_profile(); };
  SetupWindow& w = open();
  EXPECT_EQ(w.windowTitle(), "Quorvan AI Printer Deskwright");
  EXPECT_TRUE(showing(w.page(GateStage::code)));
  EXPECT_FALSE(showing(w.page(GateStage::profile)));
  EXPECT_FALSE(showing(w.navigation_bar())) << "no navigation on the code page";
  EXPECT_EQ(w.tabs().names(), (QStringList{"Setup", "Installed printers"}));

  QTest::keyClicks(w.setup_code_entry(), "123456");
  QTest::mouseClick(w.fetch_button(), Qt::LeftButton);
  // The click has only queued the fetch; nothing runs before settle(), so the disabled button and
  // its busy text can be seen here.
  EXPECT_FALSE(w.fetch_button()->isEnabled());
  EXPECT_EQ(w.fetch_button()->text(), "Loading...");
  settle();
  EXPECT_EQ(facade->synced_codes, std::vector<std::string>{"123456"});
  EXPECT_TRUE(w.fetch_button()->isEnabled());
  EXPECT_EQ(w.fetch_button()->text(), "Next: confirm printer");
  EXPECT_TRUE(showing(w.page(GateStage::profile)));
  EXPECT_FALSE(showing(w.page(GateStage::code)));
  EXPECT_TRUE(showing(w.navigation_bar()));
  EXPECT_EQ(w.printer_ip_entry()->text(), "192.168.50.20");
  EXPECT_EQ(w.printer_name_entry()->text(), "Quorvan IM C3000 - MC-100");
  EXPECT_EQ(w.scan_name_entry()->text(), "alice");
  EXPECT_TRUE(w.machine_summary_label()->text().startsWith("Customer / Name: Acme Office"));
  EXPECT_TRUE(showing(w.restore_box()));
  // Circles count from zero, so this is the second step.
  EXPECT_TRUE(w.step_header()->circle(1)->property("current").toBool());

  QTest::mouseClick(w.confirm_button(), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_TRUE(showing(w.page(GateStage::ready)));
  EXPECT_EQ(w.status_label()->text(), "Machine profile confirmed. Printer setup is ready.");
  EXPECT_EQ(w.footer_label()->text(), "Machine profile confirmed. Printer setup is ready.");
  EXPECT_EQ(setups_started, 1);

  QTest::mouseClick(w.back_to_details_button(), Qt::LeftButton);
  EXPECT_TRUE(showing(w.page(GateStage::profile)));
  // Going back withdraws the confirmation as well as changing the page.
  EXPECT_FALSE(w.controller().model().profile_confirmed);
}

TEST_F(SetupGateWindowTest, EditsOnTheProfilePageReachTheModelAndFailuresShowInTheFooter) {
  facade->sync_profile = [](const std::string&) { return sample_profile(); };
  SetupWindow& w = open();
  // Five digits are one short. Return is refused with a message, and the empty synced_codes shows
  // that the facade was never asked.
  QTest::keyClicks(w.setup_code_entry(), "12345");
  QTest::keyClick(w.setup_code_entry(), Qt::Key_Return);
  EXPECT_EQ(w.footer_label()->text(), "Setup code must be exactly 6 digits.");
  EXPECT_TRUE(facade->synced_codes.empty());

  // The rejected text is still in the field, so this one digit completes 123456.
  QTest::keyClicks(w.setup_code_entry(), "6");
  QTest::mouseClick(w.fetch_button(), Qt::LeftButton);
  settle();
  // End puts the cursor behind the last character, so the space becomes a trailing one. That alone
  // makes the name invalid and keeps the profile page open.
  QTest::keyClick(w.printer_name_entry(), Qt::Key_End);
  QTest::keyClick(w.printer_name_entry(), Qt::Key_Space);
  QTest::mouseClick(w.confirm_button(), Qt::LeftButton);
  EXPECT_EQ(w.footer_label()->text().toStdString(), std::string(PRINTER_NAME_MESSAGE));
  EXPECT_TRUE(showing(w.page(GateStage::profile)));

  QTest::mouseClick(w.back_button(), Qt::LeftButton);
  EXPECT_TRUE(showing(w.page(GateStage::code)));
  EXPECT_TRUE(w.controller().model().has_profile()) << "Back keeps the profile";
  // Shortens 123456 to 12345, which is no longer the code the profile was fetched with.
  QTest::keyClick(w.setup_code_entry(), Qt::Key_Backspace);
  EXPECT_FALSE(w.controller().model().has_profile()) << "editing the code discards it";
}

// A stored profile skips the code page without a fetch, so sync_profile is not set here. The first
// digit typed discards that profile, which shows in the emptied address field.
TEST_F(SetupGateWindowTest, StoredProfileOpensOnTheProfilePageAndTypingReturnsToTheCode) {
  SetupWindow& w = open(sample_profile());
  EXPECT_TRUE(showing(w.page(GateStage::profile)));
  EXPECT_EQ(w.setup_code_entry()->text(), "");
  QTest::mouseClick(w.back_button(), Qt::LeftButton);
  QTest::keyClicks(w.setup_code_entry(), "1");
  EXPECT_TRUE(showing(w.page(GateStage::code)));
  EXPECT_EQ(w.printer_ip_entry()->text(), "");
}

TEST_F(SetupGateWindowTest, ScanButtonFillsTheAddressAndComesBack) {
  facade->sync_profile = [](const std::string&) { return sample_profile(); };
  SetupWindow& w = open();
  QTest::keyClicks(w.setup_code_entry(), "123456");
  QTest::mouseClick(w.fetch_button(), Qt::LeftButton);
  settle();
  scan_result = {{"192.168.50.40", "Ricoh", "IM 430", "SNMP", std::nullopt},
                 {"192.168.50.41", "Canon", "MF743", "HTTP", std::nullopt}};
  picked = "192.168.50.40";
  QTest::mouseClick(w.scan_button(), Qt::LeftButton);
  EXPECT_FALSE(w.scan_button()->isEnabled());
  EXPECT_EQ(w.scan_button()->text(), "\u23f3 Scanning\u2026");
  settle();
  // Both devices reach the picker, so the list is not narrowed to supported ones beforehand.
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_TRUE(w.scan_button()->isEnabled());
  EXPECT_EQ(w.scan_button()->text(), "Scan network");
  EXPECT_EQ(w.printer_ip_entry()->text(), "192.168.50.40");
  EXPECT_EQ(w.footer_label()->text(), "Selected supported device: Ricoh IM 430 at 192.168.50.40");
}

TEST_F(SetupGateWindowTest, AnotherPrinterAndTabs) {
  facade->sync_profile = [](const std::string&) { return sample_profile(); };
  SetupWindow& w = open();
  std::vector<std::string> selected;
  w.controller().set_tab_selected([&](const std::string& name) { selected.push_back(name); });
  QTest::keyClicks(w.setup_code_entry(), "123456");
  QTest::mouseClick(w.fetch_button(), Qt::LeftButton);
  settle();
  QTest::mouseClick(w.confirm_button(), Qt::LeftButton);
  // No real setup runs in this test, so the result is handed to the controller directly to reach
  // the finished state.
  w.controller().set_result("\u2713  Printer ready", setup_colours::ACCENT_GREEN, "Entry: alice");
  EXPECT_EQ(w.finish_heading()->text(), "Setup complete");
  EXPECT_TRUE(showing(w.summary_box()));
  QTest::mouseClick(w.another_printer_button(), Qt::LeftButton);
  EXPECT_TRUE(showing(w.page(GateStage::code)));
  EXPECT_EQ(w.setup_code_entry()->text(), "");
  EXPECT_FALSE(showing(w.summary_box()));
  // Checked before show_installed_printers() is called, so the list holds only what the flow up to
  // here reported.
  EXPECT_EQ(selected, std::vector<std::string>{"Setup"});
  w.controller().show_installed_printers();
  EXPECT_EQ(w.tabs().get(), "Installed printers");
  EXPECT_TRUE(showing(&w.installed_printers_frame()));
  EXPECT_FALSE(showing(w.page(GateStage::code)));
}

TEST_F(SetupGateWindowTest, NarrowWindowStacksTheStepHeader) {
  SetupWindow& w = open();
  // Here width is the room for the header, so 330 becomes a 370 pixel window. The order is wide,
  // narrow, middle, which makes the header change form while shrinking and while growing.
  struct Case {
    int width;
    StepHeaderForm form;
  } cases[] = {{900, StepHeaderForm::regular}, {330, StepHeaderForm::stacked}, {460, StepHeaderForm::compact}};
  for (const Case& c : cases) {
    // Qt never resizes a window below its minimum size, which could otherwise keep the narrow
    // cases from being reached.
    w.setMinimumSize(0, 0);
    w.resize(c.width + 40, 700);  // the window's side margins are 20 pixels each
    QCoreApplication::processEvents();
    EXPECT_EQ(w.step_header()->form(), c.form) << c.width;
  }
  // The last case was 460, so this is the circle size in the compact form.
  EXPECT_EQ(w.step_header()->circle(0)->width(), 24);
}

TEST_F(SetupGateWindowTest, CtrlDOpensTheAdvancedLayoutWhoseScanPanelWaitsForTheReadyStage) {
  facade->sync_profile = [](const std::string&) { return sample_profile(); };
  SetupWindow& w = open();
  // A window shortcut only fires in the active window; without the wait the key press could be
  // lost and everything after it would fail.
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  QTest::keyClick(&w, Qt::Key_D, Qt::ControlModifier);
  SetupAdvancedLayout& advanced = w.advanced_layout();
  EXPECT_TRUE(showing(&advanced));
  EXPECT_EQ(advanced.badge()->text(), "ADV SCAN");
  ASSERT_FALSE(advanced.bubble_texts().empty());
  EXPECT_EQ(advanced.bubble_texts().back()->text(),
            "Advanced scan settings will be available after the machine profile is confirmed.");
  EXPECT_FALSE(showing(advanced.scan_panel()));
  EXPECT_FALSE(showing(advanced.profile_panel()));

  QTest::keyClicks(advanced.setup_code_entry(), "123456");
  EXPECT_EQ(w.setup_code_entry()->text(), "123456") << "both layouts share the field";
  QTest::mouseClick(advanced.load_button(), Qt::LeftButton);
  EXPECT_EQ(advanced.load_button()->text(), "Loading...");
  settle();
  EXPECT_EQ(advanced.load_button()->text(), "Load");
  EXPECT_TRUE(showing(advanced.profile_panel()));
  EXPECT_FALSE(showing(advanced.setup_panel()));
  QTest::mouseClick(advanced.confirm_profile_button(), Qt::LeftButton);
  EXPECT_TRUE(showing(advanced.setup_panel()));
  EXPECT_TRUE(showing(advanced.scan_panel()));
  EXPECT_TRUE(showing(advanced.progress_panel()));
  EXPECT_EQ(advanced.printer_ip_entry()->text(), "192.168.50.20");
  EXPECT_EQ(advanced.typing_line()->text(), "  \u231b Machine profile confirmed. Printer setup is ready.");
  EXPECT_EQ(setups_started, 0) << "confirming the profile alone starts nothing";
  QTest::mouseClick(advanced.start_button(), Qt::LeftButton);
  EXPECT_EQ(setups_started, 1);

  // set_step() counts from one and step_dot() from zero: step 1 fills dot 0, and dot 1 stays
  // hollow.
  w.controller().set_step(1, "active");
  ui.run_pending();
  EXPECT_EQ(advanced.step_dot(0)->text(), "\u25CF");
  EXPECT_EQ(advanced.step_dot(1)->text(), "\u25CB");

  // The model's chat and the drawn bubbles match one to one before Clear removes them.
  std::size_t bubbles = w.controller().model().chat.size();
  EXPECT_EQ(advanced.bubble_texts().size(), bubbles);
  QTest::mouseClick(advanced.clear_button(), Qt::LeftButton);
  EXPECT_TRUE(advanced.bubble_texts().empty());
  // Both layouts show the same model, so leaving the advanced one lands on the ready page reached
  // there.
  QTest::mouseClick(advanced.simple_button(), Qt::LeftButton);
  EXPECT_FALSE(showing(&advanced));
  EXPECT_TRUE(showing(w.page(GateStage::ready)));
}

TEST_F(SetupGateWindowTest, ChatBubblesWrapAtTheChatWidthAndFollowItsResizes) {
  SetupWindow& w = open();
  w.controller().enter_advanced_mode();
  // One unbroken word of 400 letters is wider than the wrap width at each tested size and has no
  // space to break at.
  const std::string long_text(400, 'w');
  w.controller().post_message("short", "info");
  w.controller().post_message(long_text, "shout");
  SetupAdvancedLayout& advanced = w.advanced_layout();
  struct Case {
    int window_width;
  } cases[] = {{1200}, {800}, {1000}};
  for (const Case& c : cases) {
    w.resize(c.window_width, 700);
    QCoreApplication::processEvents();
    const int chat_width = advanced.chat_area()->viewport()->width();
    // Bubbles leave 100 pixels of the viewport free but never wrap below 80: a 900 pixel viewport
    // gives 800, and one of 150 gives 80 instead of 50.
    EXPECT_EQ(advanced.wrap_width(), std::max(80, chat_width - 100)) << c.window_width;
    // Asserted, since the lines below index both entries. Entering advanced mode through the
    // controller adds no bubble of its own.
    ASSERT_EQ(advanced.bubble_texts().size(), 2u);
    EXPECT_LT(advanced.bubble_texts()[0]->width(), 100) << "a short bubble stays narrow";
    EXPECT_EQ(advanced.bubble_texts()[1]->width(), advanced.wrap_width()) << c.window_width;
  }
  EXPECT_EQ(advanced.bubble_texts()[1]->palette().color(QPalette::WindowText).name(QColor::HexRgb).toUpper(),
            QString(setup_colours::TEXT_PRIMARY).toUpper())
      << "an unknown kind is drawn like info";
}

// The Canon at index 0 is passed over and the Pantum at index 1 is preselected, with radio button,
// card and index agreeing.
TEST(DevicePickerDialogTest, PreselectsTheFirstSupportedDeviceAndYieldsTheChoice) {
  offscreen_application();
  std::vector<PrinterDevice> devices = {{"192.168.50.50", "Canon", "MF743", "HTTP", std::nullopt},
                                        {"192.168.50.51", "Pantum", "CM230", "SNMP", std::nullopt},
                                        {"192.168.50.52", "", "", "Port 9100", std::nullopt}};
  DevicePickerDialog dialog(devices);
  EXPECT_EQ(dialog.windowTitle(), "Select Printer");
  EXPECT_EQ(dialog.selected_index(), 1u);
  EXPECT_TRUE(dialog.device_radio(1)->isChecked());
  EXPECT_TRUE(dialog.device_card(1)->property("selected").toBool());
  EXPECT_FALSE(dialog.device_card(0)->property("selected").toBool());

  dialog.show();
  // The click goes to the card, not to its radio button, and must still move the selection. This
  // device has no vendor or model, yet the user may choose it.
  QTest::mouseClick(dialog.device_card(2), Qt::LeftButton, {}, QPoint(200, 10));
  EXPECT_EQ(dialog.selected_index(), 2u);
  EXPECT_TRUE(dialog.device_radio(2)->isChecked());
  QTest::mouseClick(dialog.configure_button(), Qt::LeftButton);
  EXPECT_EQ(dialog.chosen_address(), "192.168.50.52");

  // A device is preselected here too, but without Configure it does not count as chosen.
  DevicePickerDialog cancelled(devices);
  cancelled.show();
  QTest::mouseClick(cancelled.cancel_button(), Qt::LeftButton);
  EXPECT_EQ(cancelled.chosen_address(), std::nullopt);

  DevicePickerDialog closed(devices);
  closed.show();
  closed.close();
  EXPECT_EQ(closed.chosen_address(), std::nullopt) << "closing counts as Cancel";
}

}  // namespace
}  // namespace quorvan
