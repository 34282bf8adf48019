/*
 * Drives the setup gate through its code, profile and ready stages and checks the model, the view
 * calls and the texts along the way. GateHarness takes the place of service, window, threads and
 * timers. Work advances only when a test says so: workers.run_all() runs started jobs,
 * ui.run_pending() then delivers what they posted, and ui.run_delayed() fires timers. This lets a
 * test look at the model between two of these steps. Forgetting run_pending() after run_all()
 * leaves the model as it was.
 */
#include "ui/setup_gate_controller.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/automation/printer_config_schema.h"
#include "setup_gate_fakes.h"

namespace quorvan {
namespace {

using namespace setup_colours;
using std::chrono::milliseconds;

// A stored profile fills the page but brings no setup code with it. The second half shows the
// consequence: the first character typed as a code drops the profile, clears the fields taken from
// it and returns to the code stage.
TEST(SetupGateStartTest, StoredProfileOpensTheProfilePageWithAnEmptyCode) {
  GateHarness h;
  h.start(sample_profile());
  EXPECT_EQ(h.model().stage, GateStage::profile);
  EXPECT_EQ(h.model().setup_code, "");
  EXPECT_EQ(h.model().printer_ip, "192.168.50.20");
  EXPECT_EQ(h.model().printer_name, "Quorvan IM C3000 - MC-100");
  EXPECT_EQ(h.model().machine_center_url, "https://center.quorvan.test");
  EXPECT_EQ(h.model().detected_brand, "Ricoh");
  EXPECT_EQ(h.model().detected_model, "IM C3000");
  EXPECT_TRUE(h.model().restore_box_visible);
  EXPECT_EQ(h.model().status.text, "Ready") << "a stored profile is applied without announcement";
  EXPECT_EQ(h.model().scan_destination_name, "alice");

  h.controller->edit_setup_code("1");
  EXPECT_EQ(h.model().stage, GateStage::code);
  EXPECT_FALSE(h.model().has_profile());
  EXPECT_EQ(h.model().machine_summary, NO_PROFILE_SUMMARY);
  EXPECT_EQ(h.model().printer_ip, "");
  EXPECT_FALSE(h.model().restore_box_visible);
}

TEST(SetupGateStartTest, UnavailableServiceShowsItsWarningAndKeepsTheWindowUsable) {
  GateHarness h;
  // The return type is spelled out because the lambda only throws; without it the type would be
  // deduced as void and not fit a reader that returns Json.
  h.start_with_read([]() -> Json { throw ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE); });
  // Exactly one read: a failing service is not asked again during the start.
  EXPECT_EQ(h.facade->reads, 1);
  EXPECT_EQ(h.model().machine_summary, PROFILE_UNAVAILABLE_WARNING);
  EXPECT_EQ(h.model().machine_profile_warning, PROFILE_UNAVAILABLE_WARNING);
  EXPECT_EQ(h.model().address_book_status, ADDRESS_BOOK_NOT_LOADED);
  EXPECT_EQ(h.model().stage, GateStage::code);
  h.load_sample();
  EXPECT_EQ(h.model().stage, GateStage::profile) << "the window stays usable once the service answers";
}

TEST(SetupGateStartTest, PromptsForTheCodeTwiceAndStartsTheRefreshesAtOnce) {
  GateHarness h;
  h.start();
  EXPECT_EQ(h.model().status.text, "Ready");
  EXPECT_EQ(h.model().footer_text, "Ready");
  ASSERT_EQ(h.view.sizes.size(), 1u);
  EXPECT_EQ(h.view.sizes[0].size, (PixelSize{640, 700}));

  // The refresh is posted to the UI queue, not run inside start(), so it takes effect only with
  // this call.
  EXPECT_EQ(h.ui.run_pending(), 1);
  EXPECT_EQ(h.startup_refreshes, 1);

  // Only the first prompt is scheduled at this point. Firing it at 400 ms schedules the second one
  // for another 600 ms, so there is never more than one prompt waiting in this sequence.
  EXPECT_EQ(h.ui.delayed_times(), std::vector<milliseconds>{milliseconds(400)});
  h.ui.run_delayed(milliseconds(400));
  EXPECT_EQ(h.model().status.text, "Enter your setup code to get started.");
  EXPECT_EQ(h.model().footer_text, "Ready for setup");
  EXPECT_EQ(h.ui.delayed_times(), std::vector<milliseconds>{milliseconds(600)});

  // The second prompt does nothing once a profile moved the gate on.
  h.load_sample();
  h.ui.run_delayed();
  EXPECT_NE(h.model().status.text, "Enter your setup code to get started.");
}

// One row per transition of the gate: the steps from a fresh window and where they end.
TEST(SetupGateTransitionTest, TransitionsFollowTheGateTable) {
  // Each row gives the steps from a fresh, started window and then the stage, whether a profile is
  // still held, and whether it counts as confirmed. The last two are separate because going back
  // can keep the profile and still undo the confirmation.
  struct Case {
    const char* name;
    std::function<void(GateHarness&)> steps;
    GateStage stage;
    bool profile_kept;
    bool confirmed;
  } cases[] = {
      {"valid fetched profile", [](GateHarness& h) { h.load_sample(); }, GateStage::profile, true, false},
      {"invalid fetched profile",
       [](GateHarness& h) {
         // The answer has a machine code but lacks the rest of a profile, so it is refused as a
         // whole: the gate stays on the code stage and keeps nothing of it.
         h.facade->sync_profile = [](const std::string&) { return Json{{"machine_code", "MC-1"}}; };
         h.fetch("123456");
       },
       GateStage::code, false, false},
      {"confirmation", [](GateHarness& h) { h.load_sample(); h.controller->confirm_and_set_up(); }, GateStage::ready,
       true, true},
      {"back from profile keeps the profile",
       [](GateHarness& h) { h.load_sample(); h.controller->go_to_stage(GateStage::code); }, GateStage::code, true,
       false},
      {"back to printer details unconfirms",
       [](GateHarness& h) {
         h.load_sample();
         h.controller->confirm_and_set_up();
         // Returning to the profile stage takes the confirmation back but not the profile, so the
         // user has to confirm again after a change.
         h.controller->go_to_stage(GateStage::profile);
       },
       GateStage::profile, true, false},
      {"code edited on ready",
       [](GateHarness& h) {
         h.load_sample();
         h.controller->confirm_and_set_up();
         // Unlike going back, a different code drops the profile even when it was already
         // confirmed, because that profile belongs to the old code.
         h.controller->edit_setup_code("12345");
       },
       GateStage::code, false, false},
      {"code edited back to the same trimmed code",
       [](GateHarness& h) { h.load_sample(); h.controller->edit_setup_code(" 123456 "); }, GateStage::profile, true,
       false},
      {"another printer",
       [](GateHarness& h) {
         h.load_sample();
         h.controller->confirm_and_set_up();
         h.controller->on_add_printer();
       },
       GateStage::code, false, false},
      {"refetch replaces the profile after back",
       [](GateHarness& h) {
         h.load_sample();
         h.controller->go_to_stage(GateStage::code);
         // The code was not changed, so the same one is fetched again. The worker has to run
         // before the UI queue, which holds its result only after that.
         h.controller->fetch_profile();
         h.workers.run_all();
         h.ui.run_pending();
       },
       GateStage::profile, true, false},
      {"navigation cannot skip the confirmation",
       [](GateHarness& h) { h.load_sample(); h.controller->go_to_stage(GateStage::ready); }, GateStage::profile, true,
       false},
      {"running blocks navigation",
       [](GateHarness& h) {
         h.load_sample();
         h.controller->confirm_and_set_up();
         // The flag is set directly on the model to stand for a running setup, without having to
         // start one.
         h.controller->model().running = true;
         h.controller->go_to_stage(GateStage::profile);
       },
       GateStage::ready, true, true},
      {"running blocks another printer",
       [](GateHarness& h) {
         h.load_sample();
         h.controller->confirm_and_set_up();
         h.controller->model().running = true;
         h.controller->on_add_printer();
       },
       GateStage::ready, true, true},
  };
  for (const Case& c : cases) {
    GateHarness h;
    h.start();
    c.steps(h);
    EXPECT_EQ(h.model().stage, c.stage) << c.name;
    EXPECT_EQ(h.model().has_profile(), c.profile_kept) << c.name;
    EXPECT_EQ(h.model().profile_confirmed, c.confirmed) << c.name;
    // back() on an empty vector is undefined, so the row stops here if the view was never told a
    // stage.
    ASSERT_FALSE(h.view.stages_shown.empty()) << c.name;
    EXPECT_EQ(h.view.stages_shown.back(), c.stage) << c.name << ": the stage display follows the stage";
  }
}

TEST(SetupGateTransitionTest, AnotherPrinterClearsEverythingAndFocusesTheCode) {
  GateHarness h;
  h.start();
  h.load_sample();
  h.controller->confirm_and_set_up();
  // A result is set first so that the empty result below is proof of clearing and not just the
  // initial state.
  h.controller->set_result("\u2713  Printer set up", ACCENT_GREEN, "Entry: alice");
  h.controller->on_add_printer();
  EXPECT_EQ(h.view.tabs, std::vector<std::string>{SETUP_TAB});
  EXPECT_EQ(h.model().setup_code, "");
  EXPECT_EQ(h.model().printer_ip, "");
  EXPECT_EQ(h.model().result.text, "");
  EXPECT_FALSE(h.model().result_summary_visible);
  EXPECT_EQ(h.view.focus_requests, 1);
}

// A ServiceIpcError carries text meant for the user and is shown as it is, while any other
// exception is replaced by a fixed message, so "socket exploded" never appears. An invalid profile
// gives an orange status and leaves the result line empty.
TEST(SetupGateFetchTest, OutcomesShowTheirTextsAndReEnableTheButtons) {
  struct Case {
    const char* name;
    std::function<Json(const std::string&)> answer;
    std::string status;
    std::string colour;
    std::string result;
  } cases[] = {
      {"profile with an address", [](const std::string&) { return sample_profile(); },
       "Loaded machine profile: Customer / Name: Acme Office\nMachine code: MC-100\nIP: 192.168.50.20", ACCENT_GREEN,
       "Loaded Machine Center profile: Customer / Name: Acme Office\nMachine code: MC-100\nIP: 192.168.50.20"},
      {"profile without an address",
       [](const std::string&) {
         // Removing the address turns the status into an instruction to enter one, in orange,
         // though the profile itself still loads.
         Json profile = sample_profile();
         profile.erase("ip_address");
         return profile;
       },
       "Enter the printer IP address below, or select Scan network to find a printer.", ACCENT_ORANGE,
       "Loaded Machine Center profile: Customer / Name: Acme Office\nMachine code: MC-100\n"
       "IP: Enter the printer IP address below"},
      {"service error", [](const std::string&) -> Json { throw ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE); },
       SERVICE_UNAVAILABLE_MESSAGE, ACCENT_RED, SERVICE_UNAVAILABLE_MESSAGE},
      {"other error", [](const std::string&) -> Json { throw std::runtime_error("socket exploded"); },
       FETCH_FAILED_MESSAGE, ACCENT_RED, FETCH_FAILED_MESSAGE},
      {"invalid profile", [](const std::string&) { return Json{{"backend_base_url", "https://x.test"}}; },
       "Saved machine profile is missing machine_code.", ACCENT_ORANGE, ""},
  };
  for (const Case& c : cases) {
    GateHarness h;
    h.start();
    h.facade->sync_profile = c.answer;
    // The blanks around the code are trimmed before the request: the service is expected to see
    // exactly "123456" below.
    h.controller->edit_setup_code(" 123456 ");
    h.controller->fetch_profile();
    // The flag is set before the worker runs. That is what disables the buttons and makes the
    // second press below a no-op.
    EXPECT_TRUE(h.model().fetching_machine) << c.name;
    EXPECT_FALSE(h.model().fetch_buttons_enabled()) << c.name;
    EXPECT_EQ(h.model().status.text, "Fetching machine profile...") << c.name;
    EXPECT_EQ(h.model().status.colour, TYPING_COL) << c.name;
    EXPECT_EQ(h.workers.started_names(), std::vector<std::string>{"machine-profile-fetch"}) << c.name;

    h.controller->fetch_profile();  // a second press while fetching starts nothing
    EXPECT_EQ(h.workers.waiting(), 1u) << c.name;

    h.workers.run_all();
    EXPECT_TRUE(h.model().fetching_machine) << c.name << ": the result waits for the UI thread";
    h.ui.run_pending();
    // A single entry also confirms that the second press did not lead to another request.
    EXPECT_EQ(h.facade->synced_codes, std::vector<std::string>{"123456"}) << c.name;
    EXPECT_FALSE(h.model().fetching_machine) << c.name;
    EXPECT_TRUE(h.model().fetch_buttons_enabled()) << c.name;
    EXPECT_EQ(h.model().status.text, c.status) << c.name;
    EXPECT_EQ(h.model().status.colour, c.colour) << c.name;
    EXPECT_EQ(h.model().result.text, c.result) << c.name;
  }
}

// A code has to be exactly six ASCII digits once trimmed. "12 456" has six characters but an inner
// blank, and the last entry has six digits that are not ASCII; both are refused.
TEST(SetupGateFetchTest, BadCodesNeverReachTheService) {
  const char* codes[] = {"12345", "12a456", "1234567", "", "   ", "12 456",
                         "\u0661\u0662\u0663\u0664\u0665\u0666" /* Arabic-Indic digits */};
  for (const char* code : codes) {
    GateHarness h;
    h.start();
    h.controller->edit_setup_code(code);
    h.controller->fetch_profile();
    h.workers.run_all();
    h.ui.run_pending();
    EXPECT_TRUE(h.facade->synced_codes.empty()) << code;
    // The check happens before a worker is started, so a bad code costs no thread and no service
    // call.
    EXPECT_TRUE(h.workers.started_names().empty()) << code;
    EXPECT_EQ(h.model().status.text, BAD_SETUP_CODE_MESSAGE) << code;
    EXPECT_EQ(h.model().status.colour, ACCENT_ORANGE) << code;
    EXPECT_TRUE(h.model().fetch_buttons_enabled()) << code;
  }
}

TEST(SetupGateFetchTest, RunningJobBlocksFetching) {
  GateHarness h;
  h.start();
  h.load_sample();
  h.controller->model().running = true;
  h.controller->fetch_profile();
  EXPECT_EQ(h.workers.waiting(), 0u);
  // The one code on record comes from load_sample(); the blocked fetch added none.
  EXPECT_EQ(h.facade->synced_codes.size(), 1u);
}

TEST(SetupGateFetchTest, WorkerThatFinishesAfterTheWindowClosedPostsNothing) {
  GateHarness h;
  h.start();
  // Empties the queue of the startup work, so that a zero further down can only refer to the
  // fetch.
  h.ui.run_pending();
  h.facade->sync_profile = [](const std::string&) { return sample_profile(); };
  h.controller->edit_setup_code("123456");
  h.controller->fetch_profile();
  // The controller is destroyed while its worker is still waiting and the worker runs afterwards.
  // It must therefore notice that its controller is gone and not reach into it.
  h.controller.reset();
  h.workers.run_all();
  EXPECT_EQ(h.ui.run_pending(), 0) << "the finished fetch's result is dropped, not run on a dead window";
}

TEST(SetupGateFetchTest, AdvancedModeAnnouncesWithBubbles) {
  GateHarness h;
  h.start();
  h.controller->enter_advanced_mode();
  h.load_sample();
  // Compared as a whole list, so an extra or reordered bubble fails too. In this mode a fetch
  // reports its start, the loaded profile and the address book as separate messages.
  std::vector<ChatMessage> expected = {
      {"Fetching Machine Center profile for setup code 123456.", "step"},
      {"Loaded machine profile: Customer / Name: Acme Office\nMachine code: MC-100\nIP: 192.168.50.20", "success"},
      {"Address book: book.csv - downloaded", "info"},
  };
  EXPECT_EQ(h.model().chat, expected);
  // The typing line stays on the profile announcement; the address book bubble that follows does
  // not replace it.
  EXPECT_EQ(h.model().typing_line,
            "  \u231b Loaded machine profile: Customer / Name: Acme Office\nMachine code: MC-100\nIP: 192.168.50.20");
  EXPECT_EQ(h.model().result.text, "") << "the result line belongs to the simple layout";
}

TEST(SetupGateConfirmTest, FailuresKeepTheProfileStageAndSayWhy) {
  // Every row starts from a valid loaded profile and spoils one input, so the refusal can be
  // traced to that input alone.
  struct Case {
    const char* name;
    std::function<void(GateHarness&)> change;
    std::string status;
  } cases[] = {
      {"printer name with a trailing blank",
       [](GateHarness& h) { h.controller->edit_printer_name("Office printer "); }, std::string(PRINTER_NAME_MESSAGE)},
      {"printer name with a comma", [](GateHarness& h) { h.controller->edit_printer_name("Office, 2nd"); },
       std::string(PRINTER_NAME_MESSAGE)},
      {"bad address", [](GateHarness& h) { h.controller->edit_printer_ip("192.168.1"); },
       "Enter a valid printer IP address and scan destination name."},
      {"empty scan destination name", [](GateHarness& h) { h.controller->edit_scan_destination_name("  "); },
       "Enter a valid printer IP address and scan destination name."},
      {"scan destination name of 33 characters",
       [](GateHarness& h) { h.controller->edit_scan_destination_name(std::string(33, 'n')); },
       "Enter a valid printer IP address and scan destination name."},
      {"code changed while the profile was loading",
       [](GateHarness& h) {
         // The fetch for 123456 is still waiting when the code becomes 654321. Its profile then
         // arrives and opens the profile stage, but it no longer belongs to the code in the field,
         // so confirming is refused.
         h.controller->go_to_stage(GateStage::code);
         h.controller->fetch_profile();
         h.controller->edit_setup_code("654321");
         h.workers.run_all();
         h.ui.run_pending();
         // ASSERT works here because the lambda returns void; on failure it leaves only the
         // lambda, and the row's checks still run.
         ASSERT_EQ(h.model().stage, GateStage::profile);
       },
       "Reload the setup code before confirming this machine profile."},
  };
  for (const Case& c : cases) {
    GateHarness h;
    h.start();
    h.load_sample();
    c.change(h);
    h.controller->confirm_and_set_up();
    EXPECT_EQ(h.model().stage, GateStage::profile) << c.name;
    EXPECT_FALSE(h.model().profile_confirmed) << c.name;
    EXPECT_EQ(h.model().status.text, c.status) << c.name;
    EXPECT_EQ(h.model().status.colour, ACCENT_ORANGE) << c.name;
    // A refused confirmation must not start the setup, whichever check refused it.
    EXPECT_EQ(h.setups_started, 0) << c.name;
  }
}

TEST(SetupGateConfirmTest, SuccessConfirmsAndStartsTheSetup) {
  GateHarness h;
  h.start();
  h.load_sample();
  // The blanks do not stop the confirmation, and printer_ip() returns the address without them.
  h.controller->edit_printer_ip(" 192.168.50.21 ");
  h.controller->confirm_and_set_up();
  EXPECT_EQ(h.model().stage, GateStage::ready);
  EXPECT_TRUE(h.model().profile_confirmed);
  EXPECT_EQ(h.model().status.text, "Machine profile confirmed. Printer setup is ready.");
  EXPECT_EQ(h.model().status.colour, ACCENT_GREEN);
  EXPECT_EQ(h.setups_started, 1);
  EXPECT_EQ(h.controller->printer_ip(), "192.168.50.21");

  // While a job runs, the navigation is blocked as well, so the gate is still on ready when the
  // second confirmation comes. Without that guard a second setup could start beside the first.
  h.controller->model().running = true;
  h.controller->go_to_stage(GateStage::profile);
  h.controller->confirm_and_set_up();
  EXPECT_EQ(h.setups_started, 1) << "confirmation is ignored while running";
}

TEST(SetupGateConfirmTest, ProfileConfirmationAloneChecksOnlyTheProfileAndCode) {
  GateHarness h;
  h.start();
  // With no profile loaded there is nothing to confirm: the call returns false and the reason goes
  // to the status line.
  EXPECT_FALSE(h.controller->confirm_profile());
  EXPECT_EQ(h.model().status.text, "Saved machine profile is missing machine_code.");
  h.load_sample();
  // This address would stop confirm_and_set_up(). confirm_profile() does not look at it, which is
  // why it succeeds and moves the gate on without starting a setup.
  h.controller->edit_printer_ip("not an address");
  EXPECT_TRUE(h.controller->confirm_profile());
  EXPECT_EQ(h.model().stage, GateStage::ready);
  EXPECT_EQ(h.setups_started, 0);
}

// The strings are taken by value and moved into the device. Most rows leave the method at its
// default, as only the advanced scan prints it.
PrinterDevice device(std::string ip, std::string brand, std::string model, std::string method = "SNMP") {
  return PrinterDevice{std::move(ip), std::move(brand), std::move(model), std::move(method), std::nullopt};
}

// A single supported device fills in address and vendor without asking, and a single unsupported
// one is treated as no find. Two or more open the picker, whatever their brands. An unsupported
// device may still be picked: its address is taken over, but the vendor stays and the status warns
// in orange.
TEST(SetupGateScanTest, OutcomesFillTheAddressOrOpenThePicker) {
  struct Case {
    const char* name;
    std::vector<PrinterDevice> devices;
    std::optional<std::string> picked;  // the picker's answer when it opens
    bool picker_opens;
    std::string status;
    std::string colour;
    std::string address;
    std::string vendor;
  } cases[] = {
      {"none", {}, std::nullopt, false, "No printers found. Check if the printer is on the same network.",
       ACCENT_ORANGE, "", "Ricoh"},
      {"one Pantum", {device("192.168.50.30", "Pantum", "CM230")}, std::nullopt, false,
       "Found: Pantum CM230 at 192.168.50.30", ACCENT_GREEN, "192.168.50.30", "Pantum"},
      {"one Ricoh without a model", {device("192.168.50.31", "Ricoh", "")}, std::nullopt, false,
       "Found: Ricoh Unknown Model at 192.168.50.31", ACCENT_GREEN, "192.168.50.31", "Ricoh"},
      {"only Canon", {device("192.168.50.32", "Canon", "iR-ADV C5535")}, std::nullopt, false,
       "No supported printer found.", ACCENT_ORANGE, "", "Ricoh"},
      {"two unsupported, picked",
       {device("192.168.50.33", "Xerox", "C405"), device("192.168.50.34", "", "")},
       "192.168.50.34", true, "Selected device is not confirmed supported: ? ?", ACCENT_ORANGE, "192.168.50.34",
       "Ricoh"},
      {"several, supported picked",
       {device("192.168.50.35", "Canon", "MF743"), device("192.168.50.36", "Pantum", "CM230")},
       "192.168.50.36", true, "Selected supported device: Pantum CM230 at 192.168.50.36", ACCENT_GREEN,
       "192.168.50.36", "Pantum"},
      {"several, cancelled",
       {device("192.168.50.37", "Ricoh", "IM 430"), device("192.168.50.38", "Ricoh", "IM 350")}, std::nullopt,
       true, "Device selection cancelled.", ACCENT_ORANGE, "", "Ricoh"},
  };
  for (const Case& c : cases) {
    GateHarness h;
    h.start();
    // Address and vendor are taken out of the profile, so an address seen afterwards must come
    // from the scan. With the vendor blank, rows without a supported choice end on Ricoh.
    h.facade->sync_profile = [](const std::string&) {
      Json profile = sample_profile();
      profile.erase("ip_address");
      profile["vendor"] = "";
      return profile;
    };
    h.fetch("123456");
    h.scan_result = [&] { return c.devices; };
    // An empty optional stands for closing the picker without a choice, which the controller
    // reports as cancelled.
    h.view.picker = [&](const std::vector<PrinterDevice>&) { return c.picked; };
    h.controller->scan_network();
    // Checked before the worker runs: the button is already off, so a second scan cannot be
    // started meanwhile.
    EXPECT_FALSE(h.model().scan_button_enabled()) << c.name;
    EXPECT_EQ(h.model().status.text, "Scanning network for printers\u2026") << c.name;
    h.workers.run_all();
    h.ui.run_pending();
    ASSERT_EQ(h.scans.size(), 1u) << c.name;
    // Outside the advanced mode the scan gets an empty range and the default timeout of 1.5
    // seconds.
    EXPECT_EQ(h.scans[0], (std::pair<std::string, double>{"", 1.5})) << c.name;
    EXPECT_TRUE(h.model().scan_button_enabled()) << c.name;
    EXPECT_EQ(h.view.pickers_opened.size(), c.picker_opens ? 1u : 0u) << c.name;
    EXPECT_EQ(h.model().status.text, c.status) << c.name;
    EXPECT_EQ(h.model().status.colour, c.colour) << c.name;
    EXPECT_EQ(h.model().printer_ip, c.address) << c.name;
    EXPECT_EQ(h.model().vendor, c.vendor) << c.name;
  }
}

TEST(SetupGateScanTest, FailureAndRefusals) {
  GateHarness h;
  h.start();
  h.scan();
  // Without a loaded profile the scan is refused before the scanner is called.
  EXPECT_TRUE(h.scans.empty());
  EXPECT_EQ(h.model().status.text, "Load the Machine Center profile before scanning for printers.");

  h.load_sample();
  h.scan_result = []() -> std::vector<PrinterDevice> { throw std::runtime_error("no route"); };
  h.scan();
  // Here the exception's own text is shown after a prefix, unlike a failed fetch, which hides
  // unknown errors behind a fixed message.
  EXPECT_EQ(h.model().status.text, "Scan failed: no route");
  EXPECT_EQ(h.model().status.colour, ACCENT_RED);
  EXPECT_TRUE(h.model().scan_button_enabled());

  h.controller->enter_advanced_mode();
  // The range runs backwards, from 9 to 1, and is refused for that reason.
  h.controller->edit_scan_range("10.0.0.9-1");
  h.scan();
  // The one recorded scan is the earlier one that threw; the bad range never got as far as the
  // scanner.
  EXPECT_EQ(h.scans.size(), 1u);
  EXPECT_EQ(h.model().typing_line, "  \u231b Invalid scan range. Use 192.168.1.1-254 or 192.168.1.0/24.");
  EXPECT_EQ(h.model().chat.back(), (ChatMessage{"Invalid scan range: 10.0.0.9-1", "warn"}));
}

TEST(SetupGateScanTest, AdvancedScanUsesTheRangeAndTimeoutAndPostsBubbles) {
  GateHarness h;
  h.start();
  h.load_sample();
  h.controller->enter_advanced_mode();
  h.controller->edit_scan_range(" 192.168.50.1-40 ");
  // Above the upper limit: the scanner is expected to get 10.0 for an entry of 25, and the debug
  // bubble shows the limited value as well.
  h.controller->edit_scan_timeout("25");
  h.scan_result = [] {
    return std::vector<PrinterDevice>{device("192.168.50.30", "Pantum", "CM230", "Port 9100")};
  };
  // Loading the profile may already have left bubbles, so the count taken here marks where those
  // of this scan begin.
  std::size_t before = h.model().chat.size();
  h.scan();
  ASSERT_EQ(h.scans.size(), 1u);
  EXPECT_EQ(h.scans[0], (std::pair<std::string, double>{"192.168.50.1-40", 10.0}));
  std::vector<ChatMessage> bubbles(h.model().chat.begin() + static_cast<long>(before), h.model().chat.end());
  std::vector<ChatMessage> expected = {
      {"Scanning range: 192.168.50.1-40  (timeout=10s)", "debug"},
      {"Found: Pantum CM230  \u00b7  IP: 192.168.50.30  \u00b7  Port 9100", "success"},
      {"One printer found: Pantum CM230 at 192.168.50.30. IP auto-filled.", "success"},
  };
  EXPECT_EQ(bubbles, expected);
}

TEST(SetupGateStatusTest, StatusUpdateFromAWorkerIsPostedToTheUiThread) {
  GateHarness h;
  h.start();
  h.ui.run_pending();
  // status_update() may be called from any thread because it only posts. Even after join() the
  // model still says "Ready"; the new text appears when the UI queue runs.
  std::thread worker([&] { h.controller->status_update("Working", TYPING_COL, "#74DB5D"); });
  worker.join();
  EXPECT_EQ(h.model().status.text, "Ready");
  h.ui.run_pending();
  EXPECT_EQ(h.model().status.text, "Working");
  EXPECT_EQ(h.model().status.colour, TYPING_COL);
  EXPECT_EQ(h.model().status.dot_colour, "#74DB5D");
  EXPECT_EQ(h.model().footer_text, "Working");

  // show_status() works directly on the model, so no run_pending() is needed, and it belongs on
  // the UI thread.
  h.controller->show_status("Done", ACCENT_GREEN);
  EXPECT_EQ(h.model().status.dot_colour, ACCENT_GREEN) << "the dot takes the text colour when none is given";
}

// The heading follows from the mark at the start of the text: a check mark means complete, a cross
// means attention is needed, and an empty text restores the default. The summary box is shown only
// with a summary to put in it.
TEST(SetupGateStatusTest, ResultLineSetsTheHeadingAndSummaryBox) {
  struct Case {
    const char* text;
    const char* summary;
    const char* heading;
    bool summary_visible;
  } cases[] = {
      {"\u2713  Printer ready", "Entry: alice", "Setup complete", true},
      {"\u2717  Printer setup failed", "", "Setup needs attention", false},
      {"", "", FINISH_HEADING, false},
  };
  for (const auto& c : cases) {
    GateHarness h;
    h.start();
    h.controller->set_result(c.text, ACCENT_GREEN, c.summary);
    EXPECT_EQ(h.model().finish_heading, c.heading) << c.text;
    EXPECT_EQ(h.model().result_summary_visible, c.summary_visible) << c.text;
    EXPECT_EQ(h.model().result_summary, c.summary) << c.text;
  }
}

TEST(SetupGateStatusTest, LoggerMessagesBecomeStatusLinesOrBubbles) {
  GateHarness h;
  h.start();
  h.ui.run_pending();
  std::thread worker([&] {
    h.log.error("Printer did not answer on port 80 and the web interface could not be reached in time at all");
  });
  worker.join();
  h.ui.run_pending();
  // The status line keeps the first 80 characters of a log message. The cut falls right after "in
  // ", so the trailing blank is part of the expected text.
  EXPECT_EQ(h.model().status.text,
            "Printer did not answer on port 80 and the web interface could not be reached in ");
  EXPECT_EQ(h.model().status.colour, ACCENT_RED);

  // The kind selects the colour of the status line. The last row uses a kind that has no colour of
  // its own and falls back to the secondary text colour.
  struct Case {
    const char* kind;
    const char* colour;
  } kinds[] = {{"info", TEXT_PRIMARY}, {"success", ACCENT_GREEN}, {"warn", ACCENT_ORANGE},
               {"step", ACCENT_BLUE},  {"debug", ACCENT_PURPLE},  {"other", TEXT_SECONDARY}};
  for (const auto& c : kinds) {
    h.log.log("message", c.kind);
    h.ui.run_pending();
    EXPECT_EQ(h.model().status.colour, c.colour) << c.kind;
  }

  h.controller->enter_advanced_mode();
  h.log.error("Share failed");
  h.ui.run_pending();
  // In the advanced mode the same logger feeds the chat, and the kind is kept with the message
  // instead of being turned into a colour.
  EXPECT_EQ(h.model().chat.back(), (ChatMessage{"Share failed", "error"}));
}

TEST(SetupGateModeTest, AdvancedModeGreetsOnceAndScanSettingsToggle) {
  GateHarness h;
  h.start();
  h.ui.run_pending();
  // Clears the startup prompts, so the timers fired below are those of the advanced mode.
  h.ui.run_delayed();
  // Called from the simple mode, this does two things: it switches to the advanced mode and opens
  // the scan settings.
  h.controller->toggle_advanced_scan();
  EXPECT_EQ(h.model().mode, WindowMode::advanced);
  EXPECT_TRUE(h.model().advanced_scan);
  EXPECT_EQ(h.model().detected_range_hint, "Auto: 192.168.50.1-254");
  EXPECT_EQ(h.view.sizes.back().size, (PixelSize{960, 680}));
  // The greeting is timed, so it shows up only after these two timers have been fired in this
  // order.
  h.ui.run_delayed(milliseconds(100));
  h.ui.run_delayed(milliseconds(600));
  std::vector<ChatMessage> expected = {
      {"Advanced scan settings will be available after the machine profile is confirmed.", "debug"},
      {"Enter the Machine Center setup code and load the machine profile.", "info"},
      {"Confirm the loaded profile before printer setup controls become available.", "info"},
  };
  EXPECT_EQ(h.model().chat, expected);

  h.controller->enter_simple_mode();
  EXPECT_EQ(h.model().status.text, "Ready");
  h.controller->enter_advanced_mode();
  h.ui.run_delayed();
  EXPECT_EQ(h.model().chat.size(), expected.size()) << "no second greeting while the chat holds messages";

  // Both fields are moved off their defaults first, otherwise the reset would have nothing to
  // show.
  h.controller->edit_scan_range("10.0.0.1-5");
  h.controller->edit_scan_timeout("3");
  h.controller->reset_scan_defaults();
  EXPECT_EQ(h.model().scan_range_text, "");
  EXPECT_EQ(h.model().scan_timeout_text, "1.5");
  EXPECT_EQ(h.model().chat.back(), (ChatMessage{"Debug settings reset to defaults.", "debug"}));
  h.controller->clear_chat();
  EXPECT_TRUE(h.model().chat.empty());
}

TEST(SetupGateModeTest, SmallScreensClampTheWindow) {
  GateHarness h;
  // Has to be set before start(), because the window size is worked out there.
  h.view.screen = {400, 500};
  h.start();
  ASSERT_FALSE(h.view.sizes.empty());
  // The usual start size of 640 by 700 does not fit a 400 by 500 screen. Both sizes in the record
  // come down to 340 by 380, which leaves a margin on the screen.
  EXPECT_EQ(h.view.sizes.back(), (WindowSizing{{340, 380}, {340, 380}}));
}

TEST(SetupGateModeTest, ProgressStepsArePostedAndOutOfRangeIndexesIgnored) {
  GateHarness h;
  h.start();
  h.ui.run_pending();
  std::thread worker([&] {
    // Steps are numbered from 1 to 8 and stored from index 0, so step 1 is steps[0] and step 8 is
    // steps[7]. Numbers 0 and 9 lie outside and would index past the array.
    h.controller->set_step(1, "active");
    h.controller->set_step(8, "done");
    h.controller->set_step(0, "error");
    h.controller->set_step(9, "error");
  });
  worker.join();
  EXPECT_EQ(h.model().steps[0], StepState::idle) << "steps change on the UI thread";
  // Four calls but only two tasks: the numbers out of range are dropped before anything is posted.
  EXPECT_EQ(h.ui.run_pending(), 2);
  EXPECT_EQ(h.model().steps[0], StepState::active);
  EXPECT_EQ(h.model().steps[7], StepState::done);
  // An unknown state name leaves the step idle instead of raising an error.
  h.controller->set_step(2, "sideways");
  h.ui.run_pending();
  EXPECT_EQ(h.model().steps[1], StepState::idle);
  h.controller->reset_steps();
  EXPECT_EQ(h.model().steps[0], StepState::idle);
}

TEST(SetupGateRestoreTest, RestoreBoxOnlyWithASavedBookOnProfileAndReady) {
  GateHarness h;
  h.start();
  // The request is ignored, not remembered: without a profile there is no saved book it could
  // refer to.
  h.controller->set_restore_requested(true);
  EXPECT_FALSE(h.model().restore_requested) << "nothing to restore without a profile";
  h.load_sample();
  EXPECT_TRUE(h.model().restore_box_visible);
  EXPECT_EQ(h.model().saved_book_line, "Saved address book available");
  h.controller->set_restore_requested(true);
  h.controller->confirm_and_set_up();
  EXPECT_TRUE(h.model().restore_box_visible);
  EXPECT_TRUE(h.model().restore_requested);
  h.controller->go_to_stage(GateStage::profile);
  // Going back keeps the profile, so it is the code stage itself that hides the box here.
  h.controller->go_to_stage(GateStage::code);
  EXPECT_FALSE(h.model().restore_box_visible);
}

}  // namespace
}  // namespace quorvan
