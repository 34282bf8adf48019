/*
 * Drives the setup controller from start button to final result, against fakes for the window,
 * dialogs and installation and a strict mock of the service. A start passes the window checks,
 * then a health check on a worker, then an optional address-book restore, and finally the job that
 * submits the configuration; results come back through the UI thread. Nothing queued runs until a
 * test drains it, which lets tests look at the states in between. Tests that need a differently
 * prepared window or service build their own controller beside the fixture's.
 */
#include "ui/setup_run_controller.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/automation/printer_config_schema.h"
#include "setup_run_fakes.h"

namespace quorvan {
namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::Throw;
using testing::FakeHost;
using testing::FakeInstallation;
using testing::healthy;
using testing::MockFacade;
using testing::ScriptedDialogs;
using testing::settle;

// Expected whenever the service call fails with an IPC error, whatever the cause: the unreachable
// service, the refused address and the failed connection all end in this text.
const std::string IPC_TEXT =
    "The setup request could not be completed. Open Support Tools to check the service status, then retry setup.";

// The default share path makes the summary list the entry details. Passing an empty path gives a
// success with just the message.
PrinterAutomationResult succeeded(const std::string& smb_path = "\\\\DESK\\Scans") {
  PrinterAutomationResult result;
  result.success = true;
  result.message = "Ricoh scan destination saved.";
  result.smb_path = smb_path;
  return result;
}

// success is left at its default, so this is a failed result. The code in details sets it apart
// from an ordinary failure, which carries a message and no details.
PrinterAutomationResult duplicate() {
  PrinterAutomationResult result;
  result.message = "The name 'Alice' already exists.";
  result.details = Json{{"result_code", "duplicate_address_book_name"}};
  return result;
}

// Member order matters: printers is initialized from host, ui, workers and environment, and the
// constructor then hands all of them to the controller. The strict mock turns a service call
// without an expectation into a test failure, so tests that expect no submit need not say so.
class SetupRunTest : public ::testing::Test {
 protected:
  FakeHost host;
  ScriptedDialogs dialogs;
  FakeInstallation installation;
  std::shared_ptr<::testing::StrictMock<MockFacade>> facade = std::make_shared<::testing::StrictMock<MockFacade>>();
  std::shared_ptr<ManualUiThread> ui = std::make_shared<ManualUiThread>();
  std::shared_ptr<ManualWorkers> workers = std::make_shared<ManualWorkers>();
  std::shared_ptr<const SetupRunEnvironment> environment = installation.environment();
  InstalledPrintersController printers{host, ui, workers, environment};
  std::unique_ptr<SetupRunController> controller;
  std::vector<Json> sent;

  SetupRunTest() { make_controller(facade); }

  // Also called by a test body to swap in a controller that talks to a real client. The previous
  // controller is destroyed by the assignment, along with the health it had been told.
  void make_controller(std::shared_ptr<const ServiceFacade> with) {
    controller = std::make_unique<SetupRunController>(host, dialogs, printers, std::move(with), ui, workers, environment);
  }

  // The health the window knows before the user presses start.
  void known_health(const InstallationHealth& health) { controller->refresh_installation_health(health); }

  void expect_submits(std::vector<PrinterAutomationResult> results) {
    // The action outlives this function and may be copied by gmock, so the queue is held through a
    // shared pointer; copies then keep taking from the same list of answers.
    auto queue = std::make_shared<std::deque<PrinterAutomationResult>>(results.begin(), results.end());
    // Times equals the number of answers, so each permitted call finds an entry in the queue. With
    // two results, the first submit gets results[0] and the second results[1]; one submit too few
    // or too many fails the test. The timeout is matched as well.
    EXPECT_CALL(*facade, submit_printer_configuration(_, PRINTER_CONFIGURATION_TIMEOUT_SECONDS))
        .Times(static_cast<int>(results.size()))
        .WillRepeatedly([this, queue](const Json& payload, double) {
          sent.push_back(payload);
          PrinterAutomationResult next = queue->front();
          queue->pop_front();
          return next;
        });
  }

  // A full run takes more than one round: the health check finishes on the UI thread, which then
  // queues the job. settle() carries on through such follow-up work, whereas run_all() plus
  // run_pending() stops after one round.
  void start_and_settle() {
    controller->on_start_setup();
    settle(*workers, *ui);
  }
};

// ---------------------------------------------------------------- health refresh and actions

TEST_F(SetupRunTest, FirstRefreshEnsuresTheTrayAndLaterOnesDoNot) {
  controller->refresh_installation_health();
  EXPECT_TRUE(controller->health_refreshing());
  controller->refresh_installation_health();  // ignored while one runs
  EXPECT_EQ(workers->waiting(), 1u);
  settle(*workers, *ui);
  EXPECT_FALSE(controller->health_refreshing());
  EXPECT_EQ(installation.health_checks, 1);
  EXPECT_EQ(installation.tray_ensured, 1);
  EXPECT_EQ(host.last_status(), "Quorvan is ready.");
  EXPECT_EQ(host.statuses.back().tone, Tone::green);
  EXPECT_TRUE(controller->setup_buttons().simple.enabled);

  // The second refresh raises the check count to 2 but leaves the tray count at 1, so ensuring the
  // tray belongs to the first refresh of a controller.
  controller->refresh_installation_health();
  settle(*workers, *ui);
  EXPECT_EQ(installation.health_checks, 2);
  EXPECT_EQ(installation.tray_ensured, 1);
}

TEST_F(SetupRunTest, FailedRefreshKeepsTheLastHealth) {
  known_health(healthy());
  // An empty health stands for a check that gave no answer. The earlier healthy value has to
  // survive it, and the refreshing flag has to clear, because a refresh is ignored while that flag
  // is set.
  installation.health.reset();
  controller->refresh_installation_health();
  settle(*workers, *ui);
  EXPECT_EQ(host.last_status(), "Installation health is unavailable. Refresh shortly.");
  EXPECT_EQ(host.statuses.back().tone, Tone::orange);
  ASSERT_TRUE(controller->installation_health());
  EXPECT_TRUE(controller->installation_health()->ready());
  EXPECT_FALSE(controller->health_refreshing());
}

TEST_F(SetupRunTest, StoppedServiceOffersOnlyStartServiceAndBlocksSetup) {
  InstallationHealth stopped = healthy();
  stopped.service_state = "stopped";
  known_health(stopped);
  // Comparing the whole struct also proves that the other two actions are off, not just that
  // starting the service is on.
  EXPECT_EQ(controller->installation_actions(), (InstallationActions{false, true, false}));
  EXPECT_FALSE(controller->setup_buttons().simple.enabled);
  EXPECT_FALSE(controller->setup_buttons().advanced.enabled);
}

TEST_F(SetupRunTest, StartServiceShowsItsOutcomeThenRechecks) {
  installation.service_start = ActionResult{true, "ok", "Service started."};
  controller->start_service();
  // Both lines appear before anything is drained: the service start reports at once, and the
  // recheck is merely queued. The outcome must come first, or the green line would hide the note
  // that a check is under way.
  ASSERT_GE(host.statuses.size(), 2u);
  EXPECT_EQ(host.statuses[0], (testing::Shown{"Service started.", Tone::green}));
  EXPECT_EQ(host.statuses[1],
            (testing::Shown{"Service start requested; checking installation health\u2026", Tone::blue}));
  settle(*workers, *ui);
  EXPECT_EQ(installation.health_checks, 1);
}

TEST_F(SetupRunTest, FailedActionsShowTheirTextsWithoutRecheck) {
  struct Row {
    const char* name;
    void (SetupRunController::*action)();
    std::string text;
    bool on_worker;  // the repair waits for the prompt away from the window's thread
  };
  // The tray has to be told to fail; repair and service start already fail with the fake's
  // defaults.
  installation.tray_start_fails = true;
  for (const Row& row : {Row{"repair", &SetupRunController::repair_installation,
                             "Repair could not be started. See the installer log.", true},
                         Row{"service", &SetupRunController::start_service,
                             "The service could not be started. See the service log.", false},
                         Row{"tray", &SetupRunController::start_tray, "The tray could not be started. See the tray log.",
                             false}}) {
    SCOPED_TRACE(row.name);
    ((*controller).*row.action)();
    // Just one round is run here, enough for the repair to report back. An empty worker queue
    // afterwards shows that a failed action starts no health check.
    if (row.on_worker) {
      workers->run_all();
      ui->run_pending();
    }
    EXPECT_EQ(host.statuses.back(), (testing::Shown{row.text, Tone::red}));
    EXPECT_EQ(workers->waiting(), 0u);
  }
}

TEST_F(SetupRunTest, StartTrayRechecks) {
  controller->start_tray();
  EXPECT_EQ(installation.tray_starts, 1);
  EXPECT_EQ(host.last_status(), "Tray start requested; checking installation health\u2026");
  // Left undrained on purpose: the waiting item is the recheck, and running it would replace the
  // status line checked above.
  EXPECT_EQ(workers->waiting(), 1u);
}

TEST_F(SetupRunTest, RepairShowsTheInstallerOutcome) {
  InstallerActionResult started;
  started.result_code = "started";
  started.log_path = "/var/log/quorvan/repair-1.log";
  installation.repair = started;
  controller->repair_installation();
  // The request waits for the elevated process, away from the window's thread.
  EXPECT_EQ(host.last_status(), "MSI repair requested; waiting for the administrator prompt\u2026");
  // A second press while the first request is outstanding must not queue another repair, so the
  // worker count stays at 1.
  controller->repair_installation();
  EXPECT_EQ(workers->waiting(), 1u) << "one repair at a time";
  workers->run_all();
  ui->run_pending();
  // Searched for anywhere in the list, so the test does not depend on whether further status lines
  // follow the outcome.
  EXPECT_NE(std::find(host.statuses.begin(), host.statuses.end(),
                      testing::Shown{"MSI repair started. Log: /var/log/quorvan/repair-1.log", Tone::blue}),
            host.statuses.end());
}

// ---------------------------------------------------------------- starting setup

TEST_F(SetupRunTest, StartChecksTheWindowBeforeAnythingRuns) {
  struct Row {
    const char* name;
    void (*change)(FakeHost&);
    std::string message;
  };
  // Each row spoils one thing in an otherwise valid window. A machine code of two spaces counts as
  // missing, a host name is not accepted as an address, and 33 characters is one more than the
  // limit of 32.
  const std::vector<Row> rows = {
      {"unconfirmed", [](FakeHost& h) { h.confirmed = false; },
       "Load and confirm the Machine Center profile before starting setup."},
      {"no machine code", [](FakeHost& h) { h.profile["machine_code"] = "  "; },
       "Load a machine profile with a machine code before starting setup."},
      {"bad address", [](FakeHost& h) { h.address = "printer.local"; },
       "Enter a valid printer IP address, for example 192.168.1.100."},
      {"empty name", [](FakeHost& h) { h.destination = ""; },
       "Enter the address book name to save on the Ricoh printer."},
      {"long name", [](FakeHost& h) { h.destination = std::string(33, 'n'); },
       "Use an address book name of 32 characters or fewer."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHost fresh;
    row.change(fresh);
    // Advanced mode makes the warning show up as a bubble as well as a status line, so both
    // outputs can be compared.
    fresh.advanced = true;
    // A new controller and window for each row keep statuses and bubbles from adding up. This
    // controller has been told no health, so the warning comes from the window's values alone.
    SetupRunController subject(fresh, dialogs, printers, facade, ui, workers, environment);
    subject.on_start_setup();
    EXPECT_EQ(fresh.statuses.back(), (testing::Shown{row.message, Tone::orange}));
    ASSERT_EQ(fresh.bubbles.size(), 1u);
    EXPECT_EQ(fresh.bubbles[0], std::make_pair(BubbleKind::warn, row.message));
    EXPECT_FALSE(fresh.running_flag);
    EXPECT_EQ(workers->waiting(), 0u);
  }
}

TEST_F(SetupRunTest, IgnoredWhileRunning) {
  // The running flag lives in the window, not in the controller, so setting it there is enough to
  // make a start do nothing, not even write a status.
  host.running_flag = true;
  controller->on_start_setup();
  EXPECT_EQ(workers->waiting(), 0u);
  EXPECT_TRUE(host.statuses.empty());
}

TEST_F(SetupRunTest, HealthCheckHoldsTheButtonsThenRunsTheJob) {
  known_health(healthy());
  // The loaded profile's line gives the finish page a verdict heading of its own.
  host.set_result("Loaded Machine Center profile: X", Tone::green, "");
  ASSERT_EQ(host.heading, "Setup needs attention");
  controller->on_start_setup();
  EXPECT_TRUE(host.running_flag);
  EXPECT_EQ(controller->setup_buttons().simple, (ButtonView{"Checking installation health...", false}));
  EXPECT_EQ(host.result, "");
  EXPECT_EQ(host.heading, "Set up printer") << "no stale verdict while the checks run";
  // Set after the press, so a submit made directly by on_start_setup() would already have failed
  // on the strict mock. No call has reached the mock yet, which is what allows an expectation to
  // be added this late.
  expect_submits({succeeded()});
  // One round completes the health check and lets its UI callback queue the job. The job itself is
  // still waiting, which makes the state between the two visible.
  workers->run_all();
  ui->run_pending();
  // The job has started: its own button state while the job worker waits.
  EXPECT_TRUE(host.running_flag);
  EXPECT_EQ(controller->setup_buttons().simple, (ButtonView{"\u23F3  Setting up\u2026", false}));
  EXPECT_EQ(controller->setup_buttons().advanced, (ButtonView{"\u23F3  Running\u2026", false}));
  EXPECT_EQ(host.heading, "Setting up printer\u2026");
  settle(*workers, *ui);
  EXPECT_FALSE(host.running_flag);
}

TEST_F(SetupRunTest, UnavailableHealthBeforeSetupReturnsToIdle) {
  known_health(healthy());
  // The health known beforehand stays healthy, but the check made by the start finds nothing. The
  // run is given up, yet the button returns enabled because the last known health still allows
  // setup.
  installation.health.reset();
  start_and_settle();
  EXPECT_FALSE(host.running_flag);
  EXPECT_EQ(host.statuses.back(),
            (testing::Shown{"Installation health is unavailable. Reinstall the latest MSI if this continues.", Tone::red}));
  EXPECT_EQ(controller->setup_buttons().simple, (ButtonView{"\u25B6  Set Up My Printer", true}));
}

TEST_F(SetupRunTest, UnreadyHealthBeforeSetupSendsNothing) {
  InstallationHealth stopped = healthy();
  stopped.service_state = "stopped";
  // The controller is told nothing in advance, so it learns of the stopped service from the check
  // made by the start. That result both ends the run and leaves the button disabled.
  installation.health = stopped;
  start_and_settle();
  EXPECT_FALSE(host.running_flag);
  EXPECT_EQ(controller->setup_buttons().simple, (ButtonView{"\u25B6  Set Up My Printer", false}));
}

TEST_F(SetupRunTest, PendingReviewShowsTheDialogAndSavingRefreshesHealth) {
  InstallationHealth pending = healthy();
  pending.migration_review_required = true;
  installation.health = pending;
  installation.review_issues = {{"service_config.json", "invalid_json"}};
  // The scripted dialog presses save once while it is open, so the confirmation is stored within
  // the same round that showed the dialog.
  dialogs.review_save_presses = 1;
  controller->on_start_setup();
  workers->run_all();
  ui->run_pending();
  ASSERT_EQ(dialogs.review_lines.size(), 1u);
  EXPECT_EQ(dialogs.review_lines[0], std::vector<std::string>{"- service_config.json: invalid_json"});
  EXPECT_EQ(dialogs.review_save_results, std::vector<bool>{true});
  EXPECT_EQ(installation.review_saves, 1);
  EXPECT_FALSE(controller->migration_review_required());
  EXPECT_TRUE(host.showed("Migration review confirmation saved; checking installation health."));
  EXPECT_FALSE(host.running_flag);
  // Saving does not reopen setup by itself: the text is back to idle, but the button stays
  // disabled until a new check reports healthy.
  EXPECT_EQ(controller->setup_buttons().simple, (ButtonView{"\u25B6  Set Up My Printer", false}));
  // The save started a health refresh.
  installation.health = healthy();
  // The queued refresh reads the fake when it runs, so it finds the healthy value set just above.
  // The count of 2 is the check before setup plus this one.
  settle(*workers, *ui);
  EXPECT_EQ(installation.health_checks, 2);
  EXPECT_TRUE(controller->setup_buttons().simple.enabled);
}

TEST_F(SetupRunTest, FailedReviewSaveKeepsSetupBlocked) {
  installation.review_save_fails = true;
  // With the issue list unreadable the dialog still opens, showing a fallback line in place of the
  // details, so the user can still try to confirm.
  installation.review_read_fails = true;
  dialogs.review_save_presses = 2;
  controller->show_migration_review();
  ASSERT_EQ(dialogs.review_lines.size(), 1u);
  EXPECT_EQ(dialogs.review_lines[0], std::vector<std::string>{"- No public issue details are available."});
  // Both presses reach the save and both fail. The review flag stays set and no recheck is queued,
  // because nothing has changed.
  EXPECT_EQ(dialogs.review_save_results, (std::vector<bool>{false, false}));
  EXPECT_TRUE(controller->migration_review_required());
  EXPECT_EQ(host.statuses.back(),
            (testing::Shown{"The review confirmation could not be saved. Setup remains blocked.", Tone::red}));
  EXPECT_EQ(workers->waiting(), 0u);
}

// ---------------------------------------------------------------- the job

TEST_F(SetupRunTest, SuccessfulJobShowsTheSummaryAndSettlesTheButton) {
  known_health(healthy());
  expect_submits({succeeded()});
  start_and_settle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["printer_ip"], "192.168.1.50");
  EXPECT_EQ(sent[0]["address_book_name"], "Alice");
  EXPECT_EQ(sent[0]["machine_code"], "MC-100");
  // The first submit carries no duplicate flag; it is added after the user has answered the
  // duplicate dialog.
  EXPECT_FALSE(sent[0].contains("force_add_duplicate"));
  EXPECT_EQ(host.result, "\u2713  'Alice' saved to printer. Copyable setup summary:");
  EXPECT_EQ(host.result_tone, Tone::green);
  EXPECT_EQ(host.summary,
            "Ricoh scan destination saved.\n\nEntry: Alice\nPrinter IP: 192.168.1.50\nSMB path: \\\\DESK\\Scans\n"
            "Scan user: scan");
  EXPECT_EQ(host.heading, "Setup complete");
  EXPECT_TRUE(host.showed("Setup complete. Ricoh scan destination is ready."));
  EXPECT_EQ(host.steps, std::vector<RunStepState>(PROGRESS_STEP_COUNT, RunStepState::done));
  // After a success in the simple view the button stays disabled with its own text instead of
  // returning to the start label.
  EXPECT_EQ(controller->setup_buttons().simple, (ButtonView{"Setup complete", false}));
  EXPECT_FALSE(host.running_flag);
  // The new printer shows up in the installed-printers tab.
  EXPECT_EQ(installation.health_checks, 1);
  // Before a first refresh this message would still be the checking text, so the empty-list text
  // proves that the finished job refreshed the printer list.
  EXPECT_EQ(printers.message(), NO_PRINTERS_MESSAGE);
}

TEST_F(SetupRunTest, SuccessWithoutShareShowsOnlyTheMessage) {
  known_health(healthy());
  expect_submits({succeeded("")});
  start_and_settle();
  // Without a share path the whole block of entry details is left out, not just the SMB line.
  EXPECT_EQ(host.summary, "Ricoh scan destination saved.");
}

TEST_F(SetupRunTest, AdvancedModeReportsInBubbles) {
  host.advanced = true;
  known_health(healthy());
  expect_submits({succeeded("")});
  start_and_settle();
  ASSERT_GE(host.bubbles.size(), 3u);
  // The first three bubbles are checked by position because their order tells the story: what is
  // starting, the hand-over to the service, then the outcome. The result line of the simple view
  // stays empty, and the advanced button becomes usable again instead of settling on a completed
  // text.
  EXPECT_EQ(host.bubbles[0],
            std::make_pair(BubbleKind::info, std::string("Starting Ricoh configuration for 192.168.1.50 via Windows "
                                                         "Service - address book entry 'Alice'.")));
  EXPECT_EQ(host.bubbles[1],
            std::make_pair(BubbleKind::step, std::string("Submitting privileged setup work to the Windows Service.")));
  EXPECT_EQ(host.bubbles[2], std::make_pair(BubbleKind::success, std::string("Setup complete.\nRicoh scan destination saved.")));
  EXPECT_EQ(host.result, "");
  EXPECT_EQ(controller->setup_buttons().advanced, (ButtonView{"\u25B6  Start Configuration", true}));
  EXPECT_GE(host.typing_hidden, 1);
}

TEST_F(SetupRunTest, ResultLineIsSetBeforeTheButtonsReturnToIdle) {
  known_health(healthy());
  PrinterAutomationResult failed;
  failed.message = "Printer did not answer.";
  expect_submits({failed});
  std::vector<std::string> order;
  // Records the result line at each notification where the button shows its idle text. If the
  // buttons were released before the result was written, the first entry would be a bare "idle:"
  // and the check on order.front() would fail. It is attached after known_health() so that an
  // earlier idle state cannot be recorded.
  controller->set_listener([&] {
    if (controller->setup_buttons().simple.text == "\u25B6  Set Up My Printer") order.push_back("idle:" + host.result);
  });
  start_and_settle();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "idle:\u2717  Printer did not answer.");
  EXPECT_EQ(host.result_tone, Tone::red);
  EXPECT_EQ(host.heading, "Setup needs attention");
  EXPECT_EQ(host.steps[0], RunStepState::error);
  EXPECT_EQ(host.statuses.back(), (testing::Shown{"Printer did not answer.", Tone::red}));
}

TEST_F(SetupRunTest, DuplicateAddAnywayResendsWithTheFlagWithoutAHealthCheck) {
  known_health(healthy());
  dialogs.duplicate_answers = {DuplicateChoice::add_anyway};
  expect_submits({duplicate(), succeeded()});
  start_and_settle();
  EXPECT_EQ(dialogs.duplicate_names, std::vector<std::string>{"Alice"});
  ASSERT_EQ(sent.size(), 2u);
  // The second payload must equal the first plus one flag, so a retry cannot quietly pick up other
  // changes from the window. The health count of 1 shows that the retry goes straight to the
  // service.
  Json expected = sent[0];
  expected["force_add_duplicate"] = true;
  EXPECT_EQ(sent[1], expected);
  EXPECT_EQ(installation.health_checks, 1);
  EXPECT_EQ(host.heading, "Setup complete");
}

TEST_F(SetupRunTest, DuplicateReplaceResendsWithReplace) {
  known_health(healthy());
  dialogs.duplicate_answers = {DuplicateChoice::replace};
  expect_submits({duplicate(), succeeded()});
  start_and_settle();
  ASSERT_EQ(sent.size(), 2u);
  // Replacing and adding anyway use separate flags, and the retry must carry just the one that was
  // chosen.
  EXPECT_EQ(sent[1]["replace_duplicate"], true);
  EXPECT_FALSE(sent[1].contains("force_add_duplicate"));
}

TEST_F(SetupRunTest, DuplicateShowsItsMessageFirstAndCancelLeavesTheWindowIdle) {
  known_health(healthy());
  dialogs.duplicate_answers = {DuplicateChoice::cancel};
  expect_submits({duplicate()});
  start_and_settle();
  // The duplicate message stays in the result line after the dialog is cancelled, while the status
  // line moves on to the advice in orange. One expected submit means that cancelling sends nothing
  // more.
  EXPECT_EQ(host.result, "\u2717  The name 'Alice' already exists.");
  EXPECT_EQ(host.statuses.back(),
            (testing::Shown{"Address-book changes cancelled. Go back to printer details to choose another scan "
                            "destination name.",
                            Tone::orange}));
  EXPECT_FALSE(host.running_flag);
  EXPECT_EQ(controller->setup_buttons().simple, (ButtonView{"\u25B6  Set Up My Printer", true}));
}

TEST_F(SetupRunTest, InvalidPrinterNameSendsNothing) {
  known_health(healthy());
  host.queue_name = "Ricoh, upstairs";
  start_and_settle();  // StrictMock: no submit expected
  // The text has the prefix of a service failure although the name is turned down before the
  // service is called.
  const std::string message = "Service setup failed: " + std::string(PRINTER_NAME_MESSAGE);
  EXPECT_EQ(host.statuses.back(), (testing::Shown{message, Tone::red}));
  EXPECT_EQ(host.result, "\u2717  " + message);
}

TEST_F(SetupRunTest, UnreachableServiceShowsTheFixedText) {
  known_health(healthy());
  // The exception has its own message, but the simple view shows the fixed text instead. The
  // advanced view, tested next, appends that message as details.
  EXPECT_CALL(*facade, submit_printer_configuration(_, _)).WillOnce(Throw(ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE)));
  start_and_settle();
  EXPECT_EQ(host.result, "\u2717  " + IPC_TEXT);
  EXPECT_TRUE(host.showed(IPC_TEXT));
}

TEST_F(SetupRunTest, UnreachableServiceInAdvancedModeAddsTheDetails) {
  host.advanced = true;
  known_health(healthy());
  EXPECT_CALL(*facade, submit_printer_configuration(_, _)).WillOnce(Throw(ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE)));
  start_and_settle();
  EXPECT_EQ(host.bubbles.back(),
            std::make_pair(BubbleKind::error, IPC_TEXT + " Details: " + SERVICE_UNAVAILABLE_MESSAGE));
}

// ---------------------------------------------------------------- restore before setup

TEST_F(SetupRunTest, RequestedRestoreRunsFirstAndClearsTheRequest) {
  known_health(healthy());
  host.restore = true;
  ::testing::InSequence order;
  // Created while the InSequence object is alive, as is the submit expectation below, so a submit
  // made before the restore fails the test.
  EXPECT_CALL(*facade, restore_address_book_version("P-7", "MC-100", "42", 30.0)).WillOnce(Return(Json{{"result_code", "restored"}, {"message", "Restored."}}));
  expect_submits({succeeded()});
  start_and_settle();
  // A successful restore clears the request in the window; a failed one leaves it set, as the next
  // test checks.
  EXPECT_FALSE(host.restore);
  EXPECT_TRUE(host.showed("Restoring the saved address book to 192.168.1.50..."));
  EXPECT_TRUE(host.showed("Saved address book restored. Starting printer setup..."));
}

TEST_F(SetupRunTest, FailedRestoreSendsNoJob) {
  struct Row {
    const char* name;
    bool reference;
    std::string error;
  };
  for (const Row& row : {Row{"service refuses", true, "Address-book restore failed."},
                         Row{"reference gone", false,
                             "The saved address-book reference is no longer available. Reload the setup code."}}) {
    SCOPED_TRACE(row.name);
    FakeHost fresh;
    fresh.restore = true;
    // Without the saved reference there is nothing to ask the service for, so this row must fail
    // before the facade is called.
    if (!row.reference) fresh.profile.erase("address_book");
    auto strict = std::make_shared<::testing::StrictMock<MockFacade>>();
    // Just the refusing row may reach the service. In the other row the strict mock has no
    // expectations, so a restore or a submit would fail the test.
    if (row.reference)
      EXPECT_CALL(*strict, restore_address_book_version(_, _, _, _)).WillOnce(Throw(ServiceIpcError(row.error)));
    SetupRunController subject(fresh, dialogs, printers, strict, ui, workers, environment);
    // This controller is separate from the fixture's and has to be told the health itself, or its
    // start button would not be enabled at the end.
    subject.refresh_installation_health(healthy());
    subject.on_start_setup();
    settle(*workers, *ui);
    const std::string message = "Saved address-book restore failed; setup was not started: " + row.error;
    EXPECT_EQ(fresh.result, "\u2717  " + message);
    EXPECT_TRUE(fresh.showed(message));
    EXPECT_TRUE(fresh.restore);
    EXPECT_FALSE(fresh.running_flag);
    EXPECT_EQ(subject.setup_buttons().simple, (ButtonView{"\u25B6  Set Up My Printer", true}));
  }
}

// The real facade refuses a payload whose printer address is not a private IPv4 address before
// it opens a connection.
class NoConnections : public ServiceEndpointApi {
 public:
  // Raised by each endpoint operation before it throws, so zero means that the client gave up
  // without touching the endpoint at all.
  int calls = 0;
  std::unique_ptr<EndpointListener> listen(const std::filesystem::path&) override { return fail<EndpointListener>(); }
  std::unique_ptr<EndpointConnection> connect(const std::filesystem::path&) override {
    return fail<EndpointConnection>();
  }
  std::unique_ptr<ProcessHandle> open_peer_process(const EndpointConnection&) override { return fail<ProcessHandle>(); }
  RetainedImage open_process_image(const ProcessHandle&) override { return fail_value<RetainedImage>(); }
  RetainedImage open_image(const std::filesystem::path&) override { return fail_value<RetainedImage>(); }
  std::vector<std::string> process_arguments(const ProcessHandle&) override {
    return fail_value<std::vector<std::string>>();
  }
  bool is_regular_account(std::int64_t) override { return fail_value<bool>(); }
  LoginSession login_session(const ProcessHandle&) override { return fail_value<LoginSession>(); }
  std::optional<std::int64_t> service_main_pid() override { return fail_value<std::optional<std::int64_t>>(); }
  std::optional<ServiceRegistration> service_registration() override {
    return fail_value<std::optional<ServiceRegistration>>();
  }
  // There is no value to return, so the type argument is arbitrary and serves just to reach the
  // shared count-and-throw.
  void start_service() override { fail_value<bool>(); }

 private:
  // The return type exists to fit the overrides; the body throws before returning. This variant
  // serves those that return a unique_ptr, and the one below those that return a plain value.
  template <typename T>
  std::unique_ptr<T> fail() {
    ++calls;
    throw EndpointError(EndpointFailure::failed, "no service in this test");
  }
  template <typename T>
  T fail_value() {
    ++calls;
    throw EndpointError(EndpointFailure::failed, "no service in this test");
  }
};

TEST_F(SetupRunTest, PublicOrIpv6AddressIsRefusedByTheFacadeBeforeSending) {
  // These addresses get past the window's own check, which asks for a valid address and not for a
  // private one, so the refusal comes from the client further down.
  for (const char* address : {"8.8.8.8", "fd00::10", "2001:db8::1"}) {
    SCOPED_TRACE(address);
    auto api = std::make_shared<NoConnections>();
    auto client = std::make_shared<ServiceClient>("https://machine-center.quorvan.example",
                                                  ServiceEndpointLocation{"/nonexistent/run", "/nonexistent/bin"}, api);
    FakeHost fresh;
    fresh.address = address;
    SetupRunController subject(fresh, dialogs, printers, client, ui, workers, environment);
    subject.refresh_installation_health(healthy());
    subject.on_start_setup();
    settle(*workers, *ui);
    // The user sees the same text as for an unreachable service, so the call count is what tells a
    // refusal before connecting from a failed connection.
    EXPECT_EQ(api->calls, 0);
    EXPECT_EQ(fresh.result, "\u2717  " + IPC_TEXT);
  }
}

TEST_F(SetupRunTest, PrivateAddressReachesTheConnection) {
  // The same path with a private address does try to connect: the refusal above is the schema's.
  auto api = std::make_shared<NoConnections>();
  auto client = std::make_shared<ServiceClient>("https://machine-center.quorvan.example", ServiceEndpointLocation{"/nonexistent/run", "/nonexistent/bin"}, api);
  // Replaces the controller built on the strict mock, so the health has to be given again to the
  // new one.
  make_controller(client);
  known_health(healthy());
  start_and_settle();
  // Any number above zero will do: the test cares that the endpoint was reached, not which
  // operations were tried.
  EXPECT_GT(api->calls, 0);
  EXPECT_EQ(host.result, "\u2717  " + IPC_TEXT);
}

}  // namespace
}  // namespace quorvan
