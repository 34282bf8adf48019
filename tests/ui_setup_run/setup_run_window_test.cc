// The setup run inside the real setup window (offscreen).

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "setup_run_window_rig.h"
#include "support/offscreen_app.h"
#include "ui/health_panel_actions.h"
#include "ui/installed_printers_page.h"
#include "ui/setup_window_advanced.h"

namespace quorvan {
namespace {

using testing::job_failed;
using testing::job_succeeded;

// The rig is a member and so is constructed before SetUp creates the application. This works
// because the rig builds its widgets in open() and not in its own initializers.
class SetupRunWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { offscreen_application(); }
  testing::SetupRunWindowRig rig;
};

TEST_F(SetupRunWindowTest, ConfirmingRunsTheJobAndTheFinishPageShowsTheOutcome) {
  // The name joins the profile's model and machine code, and the port carries its address, so the
  // finish page has a card for the printer just set up.
  rig.installation.printers = std::vector<InstalledPrinter>{{"Quorvan IM C3000 - MC-100", "", "IP_192.168.50.20", ""}};
  SetupWindow& window = rig.open({job_succeeded()});
  window.show();
  rig.confirm_and_set_up();
  // Ends the test if no job was sent, since indexing an empty vector below would be undefined.
  ASSERT_EQ(rig.sent.size(), 1u);
  // The address comes from the synced profile, while the destination name comes from the window's
  // options.
  EXPECT_EQ(rig.sent[0]["printer_ip"], "192.168.50.20");
  EXPECT_EQ(rig.sent[0]["address_book_name"], "alice");
  EXPECT_EQ(rig.sent[0]["machine_code"], "MC-100");
  EXPECT_EQ(window.finish_heading()->text(), "Setup complete");
  EXPECT_EQ(window.result_label()->text(), "\u2713  'alice' saved to printer. Copyable setup summary:");
  EXPECT_EQ(window.retry_button()->text(), "Setup complete");
  // After a success the button only reports the state, so the same setup cannot be started twice
  // from it.
  EXPECT_FALSE(window.retry_button()->isEnabled());
  EXPECT_NE(rig.wiring->printers_page().address_book_button("Quorvan IM C3000 - MC-100"), nullptr);
}

TEST_F(SetupRunWindowTest, FailedJobNeedsAttentionAndRetryStaysAvailable) {
  SetupWindow& window = rig.open({job_failed("The printer did not answer.")});
  window.show();
  rig.confirm_and_set_up();
  EXPECT_EQ(window.finish_heading()->text(), "Setup needs attention");
  EXPECT_EQ(window.result_label()->text(), "\u2717  The printer did not answer.");
  // Unlike after a success, the button goes back to its starting label and can be pressed again.
  EXPECT_EQ(window.retry_button()->text(), "\u25B6  Set Up My Printer");
  EXPECT_TRUE(window.retry_button()->isEnabled());
}

TEST_F(SetupRunWindowTest, AddAnywayFromTheDuplicateDialogResendsWithoutAHealthCheck) {
  PrinterAutomationResult duplicate = job_failed("The name 'alice' already exists.");
  // The code in the details, not the message text, makes this failure a question for the user.
  duplicate.details = Json{{"result_code", "duplicate_address_book_name"}};
  rig.dialogs->duplicate_answers = {DuplicateChoice::add_anyway};
  SetupWindow& window = rig.open({duplicate, job_succeeded()});
  window.show();
  // Read after open() so that checks made while starting are left out of the count.
  const int checks_before = rig.installation.health_checks;
  rig.confirm_and_set_up();
  ASSERT_EQ(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[1]["force_add_duplicate"], true);
  // The first job accounts for the one extra check; the resend after the dialog must add none.
  EXPECT_EQ(rig.installation.health_checks, checks_before + 1);
  EXPECT_EQ(window.finish_heading()->text(), "Setup complete");
}

TEST_F(SetupRunWindowTest, StoppedServiceBlocksSetupAndOffersOnlyStartService) {
  InstallationHealth stopped = testing::healthy();
  stopped.service_state = "stopped";
  // Set before open() so that the window meets the stopped service from its first check.
  rig.installation.health = stopped;
  SetupWindow& window = rig.open();
  window.show();
  rig.confirm_and_set_up();
  // The block has to come before the job is submitted, so not even a failed attempt may be
  // recorded.
  EXPECT_TRUE(rig.sent.empty());
  InstallationActionsRow& row = rig.wiring->actions_row();
  // isVisibleTo asks whether the button would show whenever the window does, so the answer does
  // not depend on the window itself being on screen.
  EXPECT_TRUE(row.start_service_button()->isVisibleTo(&window));
  EXPECT_FALSE(row.repair_button()->isVisibleTo(&window));
  EXPECT_FALSE(row.start_tray_button()->isVisibleTo(&window));
  // Setup can be started from two places, the finish page and the advanced layout, and both must
  // be locked.
  EXPECT_FALSE(window.retry_button()->isEnabled());
  EXPECT_FALSE(window.advanced_layout().start_button()->isEnabled());
}

TEST_F(SetupRunWindowTest, SelectingTheInstalledPrintersTabRefreshesTheCards) {
  SetupWindow& window = rig.open();
  window.show();
  EXPECT_EQ(rig.wiring->printers_page().message_label()->text(), NO_PRINTERS_MESSAGE);
  // Changing the list alone does not alter the page; selecting the tab queues the refresh that
  // reads it.
  rig.installation.printers = std::vector<InstalledPrinter>{{"Front desk", "", "USB001", ""}};
  window.tabs().set(INSTALLED_PRINTERS_TAB);
  rig.settle();
  EXPECT_NE(rig.wiring->printers_page().address_book_button("Front desk"), nullptr);
}

}  // namespace
}  // namespace quorvan

namespace quorvan {
namespace {

TEST_F(SetupRunWindowTest, TickedRestoreRunsBeforeTheJobAndUnticksTheBox) {
  SetupWindow& window = rig.open({testing::job_succeeded()});
  window.show();
  ::testing::InSequence order;
  // The printer id, the machine code and version 7 as text all come from window_profile().
  EXPECT_CALL(*rig.facade, restore_address_book_version("p-1", "MC-100", "7", 30.0))
      .WillOnce(::testing::Return(Json{{"result_code", "restored"}, {"message", "Restored."}}));
  // No action is given, so the default from open() still answers with the queued success. The
  // sequence makes the test fail if the job is sent before the restore.
  EXPECT_CALL(*rig.facade, submit_printer_configuration(::testing::_, ::testing::_));
  SetupGateController& gate = window.controller();
  // These steps are written out instead of using confirm_and_set_up(), because the box has to be
  // ticked after the profile loads and before it is confirmed.
  gate.edit_setup_code("482913");
  gate.fetch_profile();
  rig.settle();
  ASSERT_TRUE(window.restore_box()->isVisibleTo(&window));
  // Clicks 8 pixels from the left edge at half height, on the box itself. The default is the
  // widget's centre, which can miss the indicator and its label when the box is stretched wide.
  QTest::mouseClick(window.restore_box(), Qt::LeftButton, {}, QPoint(8, window.restore_box()->height() / 2));
  // Proves that the click landed; otherwise the cleared state checked at the end would hold for
  // the wrong reason.
  ASSERT_TRUE(gate.model().restore_requested);
  gate.confirm_and_set_up();
  rig.settle();
  // The request is used up by one run, and the model and the visible box must both show that, so a
  // retry does not restore again.
  EXPECT_FALSE(gate.model().restore_requested);
  EXPECT_FALSE(window.restore_box()->isChecked());
  EXPECT_EQ(window.finish_heading()->text(), "Setup complete");
}

}  // namespace
}  // namespace quorvan
