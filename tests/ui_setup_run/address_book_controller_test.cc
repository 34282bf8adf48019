/*
 * Drives the address-book controller by hand, through the printer card and through the advanced
 * panel. A test scripts the dialog answers and the facade calls it expects, then calls a handler,
 * which shows its first status at once and leaves the service call to a queued worker. Calling
 * settle lets that work and its UI follow-ups run, so checks before it see the operation in
 * progress and checks after it see the result. The running flag on the host is shared state: it is
 * raised for the length of an operation and refuses a second one.
 */
#include "ui/address_book_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup_run_fakes.h"

namespace quorvan {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::Return;
using ::testing::Throw;
using testing::FakeHost;
using testing::FakeInstallation;
using testing::MockFacade;
using testing::ScriptedDialogs;
using testing::settle;

const std::string PRINTER = "Front desk";

// The upload time is left to the caller because the order of the offered versions depends on it;
// an empty string gives a version without a time.
Json version(int id, const char* uploaded) {
  return {{"id", id}, {"original_filename", "book" + std::to_string(id) + ".csv"}, {"uploaded_at", uploaded},
          {"sha256", std::string(64, 'a')}, {"size_bytes", 10}, {"active", false}};
}

// A string cursor makes the controller ask for another page, and a null cursor ends the listing.
Json page(Json items, Json cursor) { return {{"items", std::move(items)}, {"next_cursor", std::move(cursor)}}; }

// This answer takes the place of a normal result: the controller prompts for a code, puts the
// message at the top of the prompt and runs the same request again with what was entered.
Json needs_code(const char* message = "Enter the setup code of this printer.") {
  return {{"result_code", "needs_setup_code"}, {"message", message}};
}

// Members are built in the order they are declared, so the host, dialogs, facade and both manual
// queues must stay above the two controllers, and the cards above the controller that receives
// them.
class AddressBookTest : public ::testing::Test {
 protected:
  FakeHost host;
  ScriptedDialogs dialogs;
  FakeInstallation installation;
  // The strict mock turns a call without an expectation into a failure. Tests that expect silence
  // from the service rely on this and need no explicit check.
  std::shared_ptr<::testing::StrictMock<MockFacade>> facade = std::make_shared<::testing::StrictMock<MockFacade>>();
  std::shared_ptr<ManualUiThread> ui = std::make_shared<ManualUiThread>();
  std::shared_ptr<ManualWorkers> workers = std::make_shared<ManualWorkers>();
  InstalledPrintersController cards{host, ui, workers, installation.environment()};
  AddressBookController controller{host, cards, dialogs, facade, ui, workers};

  // Reads the card's message back from the cards controller, where the address-book controller
  // posts it. The result is empty if nothing was posted for this printer.
  std::optional<CardStatus> status() const { return cards.card_status(PRINTER); }

  // Expects one list request with exactly this code and cursor. The fixed empty string is the
  // version id, which a list request does not have, and a missing cursor asks for the first page.
  void expect_list(const std::string& code, std::optional<std::string> cursor, Json answer) {
    EXPECT_CALL(*facade, installed_address_book(PRINTER, "list", code, "", Eq(cursor), ADDRESS_BOOK_SECONDS))
        .WillOnce(Return(std::move(answer)));
  }
};

// ---------------------------------------------------------------- card operations

TEST_F(AddressBookTest, BusyWindowRefusesOnTheCard) {
  // Pointers to members let one body try both flags, with one of them raised per round. The host
  // and controllers are new in each round, so a status left by the first flag cannot satisfy the
  // check for the second.
  for (auto busy : {&FakeHost::running_flag, &FakeHost::fetching_flag}) {
    FakeHost fresh;
    fresh.*busy = true;
    InstalledPrintersController fresh_cards{fresh, ui, workers, installation.environment()};
    AddressBookController subject{fresh, fresh_cards, dialogs, facade, ui, workers};
    subject.on_installed_address_book(PRINTER);
    EXPECT_EQ(fresh_cards.card_status(PRINTER),
              (CardStatus{"Wait for the current printer operation to finish.", Tone::orange}));
    // The worker queue is shared by both rounds, so zero here shows that the refusal came before
    // any work was queued.
    EXPECT_EQ(workers->waiting(), 0u);
  }
}

TEST_F(AddressBookTest, CancelledActionDialogDoesNothing) {
  // An empty answer stands for closing the dialog without choosing an action.
  dialogs.action_answers = {std::nullopt};
  controller.on_installed_address_book(PRINTER);
  // Cancelling here leaves the card without a message, unlike cancelling the setup code prompt,
  // which reports the cancellation.
  EXPECT_FALSE(status());
  EXPECT_EQ(workers->waiting(), 0u);
}

TEST_F(AddressBookTest, UploadHoldsTheLockAndReportsTheServiceMessage) {
  dialogs.action_answers = {std::string("upload")};
  EXPECT_CALL(*facade, installed_address_book(PRINTER, "upload", "", "", Eq(std::nullopt), ADDRESS_BOOK_SECONDS))
      .WillOnce(Return(Json{{"result_code", "uploaded"}, {"message", "Address book uploaded."}, {"original_filename", "a.csv"}}));
  controller.on_installed_address_book(PRINTER);
  // Nothing has run on the worker yet. The lock must already be held at this point, or a second
  // click before the worker starts could begin another operation.
  EXPECT_TRUE(host.running_flag);
  EXPECT_FALSE(controller.maintenance_enabled());
  EXPECT_EQ(status(), (CardStatus{"Uploading address book for Front desk...", Tone::typing}));
  settle(*workers, *ui);
  EXPECT_FALSE(host.running_flag);
  EXPECT_TRUE(controller.maintenance_enabled());
  // The card puts the printer name before the service's message; the file name in the answer is
  // not shown here.
  EXPECT_EQ(status(), (CardStatus{"Front desk: Address book uploaded.", Tone::green}));
}

TEST_F(AddressBookTest, AnyFailureShowsTheFixedCardText) {
  dialogs.action_answers = {std::string("upload")};
  // The thrown text differs from the expected card text, which shows that the card hides the
  // service's own error detail. The lock must be released on this path too, or maintenance would
  // stay disabled.
  EXPECT_CALL(*facade, installed_address_book(_, _, _, _, _, _))
      .WillOnce(Throw(ServiceIpcError("Printer address-book backup failed at the device.")));
  controller.on_installed_address_book(PRINTER);
  settle(*workers, *ui);
  EXPECT_EQ(status(), (CardStatus{ADDRESS_BOOK_OPERATION_FAILED, Tone::red}));
  EXPECT_FALSE(host.running_flag);
  EXPECT_TRUE(controller.maintenance_enabled());
}

TEST_F(AddressBookTest, ListGathersPagesThenRestoresTheChosenVersion) {
  dialogs.action_answers = {std::string("list")};
  ::testing::InSequence order;
  // The three answers form a chain: no cursor leads to c1, c1 to c2, and c2 to null. The sequence
  // object also requires the restore to come after the last page.
  expect_list("", std::nullopt, page(Json::array({version(1, "2026-03-01T10:00:00Z")}), "c1"));
  expect_list("", std::string("c1"), page(Json::array({version(2, "2026-03-02T10:00:00Z")}), "c2"));
  expect_list("", std::string("c2"), page(Json::array({version(3, "")}), nullptr));
  EXPECT_CALL(*facade, installed_address_book(PRINTER, "restore", "", "2", Eq(std::nullopt), ADDRESS_BOOK_SECONDS))
      .WillOnce(Return(Json{{"result_code", "restored"}, {"message", "Address book restored."}}));
  // The dialog answers with the number 2, while the facade expects the version id as the text "2".
  dialogs.version_answers = {2};
  dialogs.yes_no_answers = {true};
  controller.on_installed_address_book(PRINTER);
  settle(*workers, *ui);
  // One dialog receives all three pages merged. Version 2 is from 2 March, version 1 from 1 March,
  // and version 3 has no time and goes last, although it arrived on the last page.
  EXPECT_EQ(dialogs.version_lists, (std::vector<std::vector<std::int64_t>>{{2, 1, 3}}));
  ASSERT_EQ(dialogs.yes_no_questions.size(), 1u);
  EXPECT_EQ(dialogs.yes_no_questions[0],
            std::make_pair(std::string("Restore address book"),
                           std::string("Restore backup 2 to Front desk?\n\nThis will replace the printer's current address book.")));
  EXPECT_EQ(status(), (CardStatus{"Front desk: Address book restored.", Tone::green}));
}

TEST_F(AddressBookTest, DecliningTheRestoreSendsNothingMore) {
  dialogs.action_answers = {std::string("list")};
  expect_list("", std::nullopt, page(Json::array({version(1, "")}), nullptr));
  dialogs.version_answers = {1};
  dialogs.yes_no_answers = {false};
  controller.on_installed_address_book(PRINTER);
  settle(*workers, *ui);
  // Declining leaves the loading text on the card. A restore request would fail the test through
  // the strict mock.
  EXPECT_EQ(status(), (CardStatus{"Loading web backups for Front desk...", Tone::typing}));
}

TEST_F(AddressBookTest, EmptyListSaysThereAreNoBackups) {
  dialogs.action_answers = {std::string("list")};
  expect_list("", std::nullopt, page(Json::array(), nullptr));
  controller.on_installed_address_book(PRINTER);
  settle(*workers, *ui);
  EXPECT_EQ(status(), (CardStatus{"No address-book backups are available on the web for this printer.", Tone::orange}));
  // With nothing to choose from, the card path skips the version dialog. The advanced panel
  // differs: it opens the dialog with an empty list.
  EXPECT_TRUE(dialogs.version_lists.empty());
}

TEST_F(AddressBookTest, RepeatedCursorFailsTheOperation) {
  dialogs.action_answers = {std::string("list")};
  // The page fetched with c1 names c1 again. Following it would fetch the same page forever, so
  // the whole operation fails and the versions already gathered are not offered.
  expect_list("", std::nullopt, page(Json::array({version(1, "")}), "c1"));
  expect_list("", std::string("c1"), page(Json::array({version(2, "")}), "c1"));
  controller.on_installed_address_book(PRINTER);
  settle(*workers, *ui);
  EXPECT_EQ(status(), (CardStatus{ADDRESS_BOOK_OPERATION_FAILED, Tone::red}));
}

// Checks both sides of the cursor limit: a chain with 100 cursors is gathered in full, and one
// with 101 fails. The first page is passed in by the caller and already carries cursor c1, so the
// mock serves the pages after it.
TEST(GatherInstalledVersions, TheHundredFirstCursorIsRefused) {
  for (int pages_with_cursor : {100, 101}) {
    SCOPED_TRACE(pages_with_cursor);
    ::testing::StrictMock<MockFacade> facade;
    int asked = 0;
    EXPECT_CALL(facade, installed_address_book(PRINTER, "list", "", "", _, _))
        .WillRepeatedly([&](auto&&...) {
          // Counting before building the answer makes the first call return version 2 and name c2.
          // With 100 cursors, call 99 names c100 and call 100 returns null; with 101, call 100
          // still names c101.
          ++asked;
          // Page `asked` names the next cursor until `pages_with_cursor` cursors were handed out.
          return page(Json::array({version(asked + 1, "")}),
                      asked < pages_with_cursor ? Json("c" + std::to_string(asked + 1)) : Json(nullptr));
        });
    const Json first = page(Json::array({version(1, "")}), "c1");
    if (pages_with_cursor == 100) {
      const Json all = gather_installed_versions(facade, PRINTER, "", first);
      // The page passed in adds one item and the 100 fetched pages add one each, which makes 101.
      EXPECT_EQ(all["items"].size(), 101u);
      EXPECT_TRUE(all["next_cursor"].is_null());
      EXPECT_EQ(asked, 100);
    } else {
      // The outer check sees just the exception type, so the inner handler compares the message
      // and rethrows; without the rethrow the outer check would fail.
      EXPECT_THROW(
          {
            try {
              gather_installed_versions(facade, PRINTER, "", first);
            } catch (const RuntimeError& error) {
              EXPECT_STREQ(error.what(), INVALID_BACKUP_CURSOR_MESSAGE);
              throw;
            }
          },
          RuntimeError);
      // The count stays at 100 because cursor c101 is refused when it is read, before a request is
      // made with it.
      EXPECT_EQ(asked, 100);
    }
  }
}

TEST_F(AddressBookTest, LaterPageAskingForACodeBecomesTheAnswer) {
  dialogs.action_answers = {std::string("list")};
  expect_list("", std::nullopt, page(Json::array({version(1, "")}), "c1"));
  // A code request in the middle of the listing replaces the page already gathered: the user gets
  // the code prompt instead of a version dialog with part of the list.
  expect_list("", std::string("c1"), needs_code());
  dialogs.text_answers = {std::nullopt};
  controller.on_installed_address_book(PRINTER);
  settle(*workers, *ui);
  EXPECT_EQ(dialogs.text_questions.size(), 1u);
  EXPECT_EQ(status(), (CardStatus{"Address-book operation cancelled.", Tone::secondary}));
}

TEST_F(AddressBookTest, SetupCodePromptRetriesUntilSixDigitsThenReruns) {
  dialogs.action_answers = {std::string("upload")};
  ::testing::InSequence order;
  // The first request goes out without a code, and the second must repeat the same action with the
  // trimmed code.
  EXPECT_CALL(*facade, installed_address_book(PRINTER, "upload", "", "", _, _)).WillOnce(Return(needs_code()));
  EXPECT_CALL(*facade, installed_address_book(PRINTER, "upload", "123456", "", _, _))
      .WillOnce(Return(Json{{"result_code", "uploaded"}, {"message", "Uploaded."}, {"original_filename", "a.csv"}}));
  // The first three answers are refused: a space inside the code, five digits, and six
  // Arabic-Indic digits, which are digits in Unicode but not ASCII. The fourth passes because
  // spaces around the code are stripped, leaving 123456.
  dialogs.text_answers = {std::string("123 456"), std::string("12345"), std::string("\u0661\u0662\u0663\u0664\u0665\u0666"),
                          std::string("  123456 ")};
  controller.on_installed_address_book(PRINTER);
  settle(*workers, *ui);
  const std::string retry = "Enter a 6-digit setup code.\n\nPrinter: Front desk";
  // Four answers take four prompts. The service's message heads the first, and the refused entries
  // are followed by the retry text without another service call.
  ASSERT_EQ(dialogs.text_questions.size(), 4u);
  EXPECT_EQ(dialogs.text_questions[0],
            std::make_pair(std::string("Address book setup code"),
                           std::string("Enter the setup code of this printer.\n\nPrinter: Front desk")));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(dialogs.text_questions[i].second, retry);
  EXPECT_EQ(status(), (CardStatus{"Front desk: Uploaded.", Tone::green}));
}

TEST_F(AddressBookTest, CodeIsKeptForTheFollowUpRestore) {
  dialogs.action_answers = {std::string("list")};
  ::testing::InSequence order;
  // The code entered for the list must travel on to the restore. A single text answer is scripted,
  // and the restore expectation demands 654321, so dropping the code between the two steps would
  // fail here.
  expect_list("", std::nullopt, needs_code());
  expect_list("654321", std::nullopt, page(Json::array({version(5, "")}), nullptr));
  EXPECT_CALL(*facade, installed_address_book(PRINTER, "restore", "654321", "5", _, _))
      .WillOnce(Return(Json{{"result_code", "restored"}, {"message", "Restored."}}));
  dialogs.text_answers = {std::string("654321")};
  dialogs.version_answers = {5};
  dialogs.yes_no_answers = {true};
  controller.on_installed_address_book(PRINTER);
  settle(*workers, *ui);
  EXPECT_EQ(status(), (CardStatus{"Front desk: Restored.", Tone::green}));
}

// ---------------------------------------------------------------- advanced panel

TEST_F(AddressBookTest, AdvancedActionsNeedProfileIdentifiersAndAddress) {
  const std::string message = "Load a valid machine profile and enter the printer IP before address-book maintenance.";
  struct Row {
    const char* name;
    void (*change)(FakeHost&);
  };
  // Each row spoils one requirement of an otherwise usable host. The machine code row uses a
  // single space, so a value of blanks has to count as missing.
  for (const Row& row : {Row{"no printer id", [](FakeHost& h) { h.profile.erase("printer_id"); }},
                         Row{"blank machine code", [](FakeHost& h) { h.profile["machine_code"] = " "; }},
                         Row{"no address", [](FakeHost& h) { h.address = ""; }}}) {
    SCOPED_TRACE(row.name);
    FakeHost fresh;
    row.change(fresh);
    AddressBookController subject{fresh, cards, dialogs, facade, ui, workers};
    subject.on_backup_address_book();
    EXPECT_EQ(fresh.statuses.back(), (testing::Shown{message, Tone::orange}));
    subject.on_restore_address_book();
    EXPECT_EQ(fresh.statuses.back(), (testing::Shown{message, Tone::orange}));
    // Both handlers refuse before queueing work, so the service is not asked with incomplete
    // identifiers.
    EXPECT_EQ(workers->waiting(), 0u);
  }
}

TEST_F(AddressBookTest, BackupReportsTheUploadedFile) {
  host.advanced = true;
  // The printer id and machine code come from the host's machine profile, whereas the card
  // operations identify the printer by its name.
  EXPECT_CALL(*facade, backup_address_book("P-7", "MC-100", ADDRESS_BOOK_SECONDS))
      .WillOnce(Return(Json{{"result_code", "uploaded"}, {"message", "Uploaded."}, {"original_filename", "book.csv"}}));
  controller.on_backup_address_book();
  EXPECT_TRUE(host.running_flag);
  EXPECT_FALSE(controller.maintenance_enabled());
  EXPECT_EQ(host.last_status(), "Backing up the address book from 192.168.1.50...");
  settle(*workers, *ui);
  // The same sentence goes to the panel's own address-book line and to the general status. It is
  // built from the returned file name, not from the service's message.
  EXPECT_EQ(host.address_book_status, "Address book: book.csv uploaded to Machine Center.");
  EXPECT_EQ(host.statuses.back(), (testing::Shown{"Address book: book.csv uploaded to Machine Center.", Tone::green}));
  EXPECT_EQ(host.bubbles.back().first, BubbleKind::success);
  EXPECT_FALSE(host.running_flag);
  EXPECT_TRUE(controller.maintenance_enabled());
}

TEST_F(AddressBookTest, BackupFailureAndBusyWindow) {
  // The advanced panel appends the service's error text to its message, while the card replaces it
  // with a fixed one.
  EXPECT_CALL(*facade, backup_address_book(_, _, _)).WillOnce(Throw(ServiceIpcError("Quorvan service is unavailable.")));
  controller.on_backup_address_book();
  settle(*workers, *ui);
  EXPECT_EQ(host.statuses.back(),
            (testing::Shown{"Address-book backup failed: Quorvan service is unavailable.", Tone::red}));
  // The first backup has finished, so the flag is raised by hand to imitate another operation. The
  // facade expects one backup, and a second request would fail the test.
  host.running_flag = true;
  controller.on_backup_address_book();
  EXPECT_EQ(host.statuses.back(),
            (testing::Shown{"Another printer operation is already running. Wait for it to finish before backing up.",
                            Tone::orange}));
}

TEST_F(AddressBookTest, AdvancedRestoreNeedsTheExactMachineCode) {
  // The handler runs twice and loads the list afresh both times, hence two list calls but a single
  // restore.
  EXPECT_CALL(*facade, list_address_book_versions("P-7", Eq(std::nullopt), VERSION_PAGE_ITEMS, VERSION_PAGE_SECONDS))
      .Times(2)
      .WillRepeatedly(Return(page(Json::array({version(3, "2026-01-01T00:00:00Z"), version(4, "")}), nullptr)));
  EXPECT_CALL(*facade, restore_address_book_version("P-7", "MC-100", "3", ADDRESS_BOOK_SECONDS))
      .WillOnce(Return(Json{{"result_code", "restored"}, {"message", "Restored."}}));
  dialogs.version_answers = {3, 3};
  // The first entry differs from MC-100 in letter case alone and must not start a restore; the
  // second matches exactly.
  dialogs.text_answers = {std::string("mc-100"), std::string("MC-100")};
  controller.on_restore_address_book();
  settle(*workers, *ui);
  ASSERT_EQ(dialogs.text_questions.size(), 1u);
  EXPECT_EQ(dialogs.text_questions[0],
            std::make_pair(std::string("Confirm Restore"), std::string("Type MC-100 to restore to 192.168.1.50:")));
  // A mismatch ends the attempt without asking again and releases the lock, which the second
  // attempt below depends on.
  EXPECT_FALSE(host.running_flag);
  controller.on_restore_address_book();
  settle(*workers, *ui);
  EXPECT_EQ(host.address_book_status, "Address book: restored version 3.");
  EXPECT_EQ(host.statuses.back(), (testing::Shown{"Address book: restored version 3.", Tone::green}));
  // This progress text has already been replaced by the result, so the check searches the earlier
  // statuses instead of the last one.
  EXPECT_TRUE(host.showed("Restoring address book version 3 to 192.168.1.50..."));
  EXPECT_TRUE(controller.maintenance_enabled());
}

TEST_F(AddressBookTest, AdvancedRestoreLoadingFailures) {
  struct Row {
    const char* name;
    std::vector<Json> pages;
    std::string message;
  };
  const Json one = Json::array({version(1, "")});
  // The cursors are all different, so the repeated-cursor check cannot fire first. The last
  // allowed page still names a cursor, and that is what triggers the page limit.
  std::vector<Json> hundred;
  for (int i = 0; i < MAX_VERSION_PAGES; ++i) hundred.push_back(page(one, "c" + std::to_string(i)));
  const std::vector<Row> rows = {
      {"extra key", {Json{{"items", one}, {"next_cursor", nullptr}, {"more", 1}}}, INVALID_BACKUP_LIST_MESSAGE},
      {"items not a list", {page(Json::object(), nullptr)}, INVALID_BACKUP_LIST_MESSAGE},
      {"item not a mapping", {page(Json::array({1}), nullptr)}, INVALID_BACKUP_LIST_MESSAGE},
      {"empty cursor", {page(one, "")}, INVALID_BACKUP_CURSOR_MESSAGE},
      {"number cursor", {page(one, 7)}, INVALID_BACKUP_CURSOR_MESSAGE},
      {"long cursor", {page(one, std::string(513, 'c'))}, INVALID_BACKUP_CURSOR_MESSAGE},
      {"repeated cursor", {page(one, "a"), page(one, "a")}, INVALID_BACKUP_CURSOR_MESSAGE},
      {"too many pages", hundred, TOO_MANY_BACKUP_PAGES_MESSAGE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHost fresh;
    auto strict = std::make_shared<::testing::StrictMock<MockFacade>>();
    // The mock's action may be copied, so the queue sits behind a shared pointer and the copies
    // keep one common position in the list of pages.
    auto queue = std::make_shared<std::deque<Json>>(row.pages.begin(), row.pages.end());
    EXPECT_CALL(*strict, list_address_book_versions(_, _, _, _))
        .Times(static_cast<int>(row.pages.size()))
        .WillRepeatedly([queue](auto&&...) {
          Json next = queue->front();
          queue->pop_front();
          return next;
        });
    AddressBookController subject{fresh, cards, dialogs, strict, ui, workers};
    subject.on_restore_address_book();
    settle(*workers, *ui);
    EXPECT_EQ(fresh.statuses.back(), (testing::Shown{"Could not load backups: " + row.message, Tone::red}));
    EXPECT_TRUE(subject.maintenance_enabled());
  }
  // The dialogs are shared by all rows, so this one check covers them together: no failed load may
  // offer a partial list.
  EXPECT_TRUE(dialogs.version_lists.empty());
}

TEST_F(AddressBookTest, AdvancedRestoreWithoutVersionsOffersNothingToRestore) {
  EXPECT_CALL(*facade, list_address_book_versions(_, _, _, _)).WillOnce(Return(page(Json::array(), nullptr)));
  dialogs.version_answers = {std::nullopt};
  controller.on_restore_address_book();
  settle(*workers, *ui);
  // The expected value is one dialog call holding an empty list, not zero calls. Closing that
  // dialog must end the operation before the machine code is asked for.
  EXPECT_EQ(dialogs.version_lists, (std::vector<std::vector<std::int64_t>>{{}}));
  EXPECT_TRUE(dialogs.text_questions.empty());
}

}  // namespace
}  // namespace quorvan
