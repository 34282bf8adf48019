// Offscreen widget tests: the duplicate dialog's choices, the version dialog and an installed
// printer card.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "setup_run_fakes.h"
#include "ui/address_book_dialogs_qt.h"
#include "ui/health_panel_actions.h"
#include "ui/health_panel_review_dialog.h"
#include "ui/installed_printers_page.h"
#include "ui/setup_run_duplicate_dialog.h"

namespace quorvan {
namespace {

using testing::FakeHost;
using testing::FakeInstallation;
using testing::MockFacade;
using testing::ScriptedDialogs;
using testing::settle;

// Gives the widget tests a single QApplication, which Qt needs before any widget is created and
// allows only once per process. An instance that already exists is reused.
class WidgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QApplication::instance() == nullptr) {
      // Qt picks its platform while the application object is constructed, so the variable has to
      // be set first; without a display the constructor would otherwise abort.
      qputenv("QT_QPA_PLATFORM", "offscreen");
      // QApplication keeps a reference to argc and the argv pointer for its whole life, so these
      // must outlast this function.
      static int argc = 1;
      static char name[] = "test_ui_setup_run";
      static char* argv[] = {name, nullptr};
      // Deliberately has no owner here and lives until the process ends, so later suites can share
      // it.
      new QApplication(argc, argv);
    }
  }
};

TEST_F(WidgetTest, DuplicateDialogChoices) {
  struct Row {
    const char* name;
    // A pointer to a member function lets a row name its button before any dialog exists; each
    // pass then applies it to a fresh dialog.
    QPushButton* (DuplicateDialog::*button)() const;
    DuplicateChoice expected;
    int result;
  };
  for (const Row& row : {Row{"cancel", &DuplicateDialog::cancel_button, DuplicateChoice::cancel, QDialog::Rejected},
                         Row{"add anyway", &DuplicateDialog::add_anyway_button, DuplicateChoice::add_anyway,
                             QDialog::Accepted},
                         Row{"replace", &DuplicateDialog::replace_button, DuplicateChoice::replace, QDialog::Accepted}}) {
    SCOPED_TRACE(row.name);
    DuplicateDialog dialog("Alice");
    EXPECT_EQ(dialog.windowTitle(), "Duplicate Name Detected");
    dialog.show();
    QTest::mouseClick((dialog.*row.button)(), Qt::LeftButton);
    EXPECT_EQ(dialog.choice(), row.expected);
    // Both ways of adding the entry count as accepted, so the dialog's result alone cannot tell
    // them apart and choice() has to be read.
    EXPECT_EQ(dialog.result(), row.result);
  }
}

TEST_F(WidgetTest, ClosingTheDuplicateDialogCancels) {
  DuplicateDialog dialog("Alice");
  dialog.show();
  // Escape rejects a QDialog without any button being clicked, so this covers the path where no
  // click handler sets the choice.
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.choice(), DuplicateChoice::cancel);
  bool named = false;
  for (QLabel* label : dialog.findChildren<QLabel*>())
    named = named || label->text() == "The name 'Alice' already exists in the printer's address book.";
  EXPECT_TRUE(named);
}

TEST_F(WidgetTest, VersionDialogSelectsAndYieldsAVersion) {
  // The older version comes first in the input, so the button order checked below shows that the
  // dialog sorts by newest upload and does not keep the input order.
  AddressBookVersionSelection selection(Json::array({{{"id", 1}, {"original_filename", "old.csv"}, {"uploaded_at", "2026-03-01T10:00:00Z"}},
                                                     {{"id", 2}, {"original_filename", "new.csv"}, {"uploaded_at", "2026-03-02T10:00:00Z"}}}));
  AddressBookVersionDialog dialog(selection);
  dialog.show();
  ASSERT_EQ(dialog.version_buttons().size(), 2u);
  EXPECT_EQ(dialog.version_buttons()[0]->text(), QString("Latest \u00B7 new.csv\n2026-03-02T10:00:00Z"));
  // Index 1 is the older entry, id 1, because the newest upload, id 2, takes index 0.
  QTest::mouseClick(dialog.version_buttons()[1], Qt::LeftButton);
  EXPECT_EQ(dialog.selection().selected(), 1);
  QTest::mouseClick(dialog.restore_button(), Qt::LeftButton);
  EXPECT_EQ(dialog.chosen(), 1);

  AddressBookVersionDialog empty{AddressBookVersionSelection(Json::array())};
  // With no versions there is nothing to restore, so only cancelling remains, and it leaves
  // chosen() empty.
  EXPECT_FALSE(empty.restore_button()->isEnabled());
  QTest::mouseClick(empty.cancel_button(), Qt::LeftButton);
  EXPECT_FALSE(empty.chosen());
}

TEST_F(WidgetTest, ReviewDialogStaysOpenUntilSaved) {
  int saves = 0;
  bool succeed = false;
  // Reads succeed by reference, so the first click gets false and the second gets true from the
  // same callback.
  MigrationReviewDialog dialog({"- No public issue details are available."}, [&] {
    ++saves;
    return succeed;
  });
  dialog.show();
  QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
  EXPECT_TRUE(dialog.isVisible());
  // A failed save must leave the button usable, or the user could not try again from the open
  // dialog.
  EXPECT_TRUE(dialog.save_button()->isEnabled());
  succeed = true;
  QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(saves, 2);
}

// Builds the installed printers page over real controllers and fake collaborators. Members are
// constructed in the order written, so the host, dialogs and installation exist before the
// controllers that refer to them, and the page comes last.
class CardTest : public WidgetTest {
 protected:
  FakeHost host;
  ScriptedDialogs dialogs;
  FakeInstallation installation;
  // A strict mock fails the test on any call without an expectation, so tests that show or refresh
  // cards also prove that the facade is left alone.
  std::shared_ptr<::testing::StrictMock<MockFacade>> facade = std::make_shared<::testing::StrictMock<MockFacade>>();
  std::shared_ptr<ManualUiThread> ui = std::make_shared<ManualUiThread>();
  std::shared_ptr<ManualWorkers> workers = std::make_shared<ManualWorkers>();
  InstalledPrintersController printers{host, ui, workers, installation.environment()};
  AddressBookController address_book{host, printers, dialogs, facade, ui, workers};
  int added = 0;
  InstalledPrintersPage page{printers, address_book, [this] { return host.running_flag; }, [this] { ++added; }};

  void SetUp() override {
    // The listeners go in before the refresh, so the page draws itself again when the list
    // arrives.
    printers.set_listener([this] { page.render(); });
    address_book.set_listener([this] { page.render(); });
    // USB001 is a local port, which leads to the "Not applicable" address line on the card.
    installation.printers = std::vector<InstalledPrinter>{{"Front desk", "Ricoh PCL6", "USB001", ""}};
    page.show();
    printers.refresh();
    settle(*workers, *ui);
  }
};

TEST_F(CardTest, CardShowsThePrinterAndItsAddressBookButton) {
  EXPECT_FALSE(page.message_label()->isVisible());
  QPushButton* button = page.address_book_button("Front desk");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->isEnabled());
  bool address = false;
  for (QLabel* label : page.findChildren<QLabel*>())
    address = address || label->text() == "Address: Not applicable \u2014 local or virtual printer";
  EXPECT_TRUE(address);
  // The status line stays hidden until an address book action has something to report for this
  // printer.
  EXPECT_FALSE(page.status_label("Front desk")->isVisible());
  QTest::mouseClick(page.add_button(), Qt::LeftButton);
  EXPECT_EQ(added, 1);
}

TEST_F(CardTest, UploadLocksTheButtonAndShowsTheStatusLine) {
  // Answers the action dialog that the click opens; without it the scripted dialogs would report a
  // failure.
  dialogs.action_answers = {std::string("upload")};
  EXPECT_CALL(*facade, installed_address_book("Front desk", "upload", "", "", ::testing::_, ::testing::_))
      .WillOnce(::testing::Return(Json{{"result_code", "uploaded"}, {"message", "Uploaded."}, {"original_filename", "a.csv"}}));
  QTest::mouseClick(page.address_book_button("Front desk"), Qt::LeftButton);
  // The upload is still waiting in the worker queue here, so the locked button and the progress
  // text can be seen before settle runs it.
  EXPECT_FALSE(page.address_book_button("Front desk")->isEnabled());
  EXPECT_TRUE(page.status_label("Front desk")->isVisible());
  EXPECT_EQ(page.status_label("Front desk")->text(), "Uploading address book for Front desk...");
  settle(*workers, *ui);
  // The button must be released once the result is in, and the final text puts the printer's name
  // before the service's message.
  EXPECT_TRUE(page.address_book_button("Front desk")->isEnabled());
  EXPECT_EQ(page.status_label("Front desk")->text(), "Front desk: Uploaded.");
}

TEST_F(CardTest, EmptyListShowsTheMessage) {
  // The environment reads this field on each listing, so the refresh sees the empty list without a
  // new environment.
  installation.printers = std::vector<InstalledPrinter>{};
  printers.refresh();
  settle(*workers, *ui);
  EXPECT_TRUE(page.message_label()->isVisible());
  EXPECT_EQ(page.message_label()->text(), NO_PRINTERS_MESSAGE);
  // A null button means that no card with that name is left.
  EXPECT_EQ(page.address_book_button("Front desk"), nullptr);
}

TEST_F(WidgetTest, InstallationActionsShowOnlyEnabledOnesInSimpleMode) {
  FakeHost host;
  ScriptedDialogs dialogs;
  FakeInstallation installation;
  auto ui = std::make_shared<ManualUiThread>();
  auto workers = std::make_shared<ManualWorkers>();
  auto environment = installation.environment();
  InstalledPrintersController printers{host, ui, workers, environment};
  SetupRunController controller{host, dialogs, printers, std::make_shared<MockFacade>(), ui, workers, environment};
  InstallationActionsRow row(controller);
  row.show();
  InstallationHealth stopped = testing::healthy();
  stopped.service_state = "stopped";
  // The health is handed over directly, so no probe has to run before the row is drawn.
  controller.refresh_installation_health(stopped);
  row.render(true);
  // In simple mode an action that does not apply is hidden. Only the service is stopped here, so
  // only its start button remains.
  EXPECT_FALSE(row.repair_button()->isVisible());
  EXPECT_TRUE(row.start_service_button()->isVisible());
  EXPECT_FALSE(row.start_tray_button()->isVisible());
  row.render(false);
  // With simple mode off the same action is shown but greyed out, so both visibility and the
  // enabled state need checking.
  EXPECT_TRUE(row.repair_button()->isVisible());
  EXPECT_FALSE(row.repair_button()->isEnabled());
}

}  // namespace
}  // namespace quorvan
