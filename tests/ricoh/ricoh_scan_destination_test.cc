/*
 * Runs configure_printer against a simulated or scripted HTTP device and judges it by its outcome,
 * its log lines and the requests the device received. A full run loads the login form, logs in,
 * finds a registration number, posts the wizard steps BASE, FOLDER and CONFIRM, reads the entry
 * back and logs out. One test pins that exchange in detail, while the parameterized ones vary the
 * stored entries or inject a fault. A log-out is owed once the log-in has been posted, and several
 * tests check that rule from both sides.
 */
#include "core/ricoh/ricoh_scan_destination.h"

#include <gtest/gtest.h>

#include <chrono>

#include "simulated_ricoh.h"
#include "support/scripted_http_server.h"

namespace quorvan {
namespace {

using sim::RicohEntry;
using sim::RicohSimulatorOptions;

// The highest index here is 00012, so a new entry is expected at 00013 and not in the gaps below
// it.
RicohSimulatorOptions device_with_entries() {
  RicohSimulatorOptions options;
  options.admin_password = "s3cret";
  options.entries = {{"00003", "Office", "\\\\OFFICE\\Scans", "office", "eA=="},
                     {"00012", "Reception", "\\\\DESK\\Scans", "desk", "eA=="}};
  return options;
}

RicohScanDestinationRequest request_for_device() {
  RicohScanDestinationRequest request;
  request.ip_address = RICOH_ADDRESS;
  request.smb_path = "\\\\PC-01\\ScanFolder";
  request.username = "scanuser";
  // Holds a two-byte UTF-8 letter and a space, so the encoding of both is exercised. The second
  // hex escape ends before 's', which is not a hex digit.
  request.password = "p\xC3\xA4ss word";
  request.wim_password = "s3cret";
  request.deadline = Deadline::after(60);
  return request;
}

// Returns a pointer into the caller's vector, or null when no entry has that index. The vector
// must outlive the pointer and stay unchanged.
const RicohEntry* entry_at(const std::vector<RicohEntry>& entries, const std::string& index) {
  for (const auto& e : entries)
    if (e.index == index) return &e;
  return nullptr;
}

TEST(RicohScanDestination, AddsEntryWithTheExactRequestSequence) {
  QUORVAN_START_RICOH(device, device_with_entries());
  CapturedLog log;
  RicohSetupResult result = configure_printer(request_for_device());
  EXPECT_EQ(result, (RicohSetupResult{RicohSetupOutcome::saved, ""})) << log.dump();

  // Kept in a local because entry_at hands back a pointer into it; a temporary would leave saved
  // dangling.
  auto entries = device.entries();
  const RicohEntry* saved = entry_at(entries, "00013");
  ASSERT_NE(saved, nullptr);
  // The helper sets no name in the request; the last component of smb_path serves as one.
  EXPECT_EQ(saved->name, "ScanFolder");
  EXPECT_EQ(saved->folder_path, "\\\\PC-01\\ScanFolder");
  EXPECT_EQ(saved->folder_user, "scanuser");
  // Base64 of the ten UTF-8 bytes of the password: the first three, 70 C3 A4, give "cMOk", and the
  // single byte left at the end brings the two '=' signs.
  EXPECT_EQ(saved->folder_password, "cMWhj5Rei45gWT==");
  EXPECT_EQ(device.logouts(), 1);

  // Request lines leave out the query, so the full targets are compared separately below. The
  // order matters: the list is read before the wizard is opened, and the read-back comes after the
  // confirmation but before the log-out.
  EXPECT_EQ(device.request_lines(), (std::vector<std::string>{
                                        "GET /",
                                        "GET /web/guest/en/websys/webArch/authForm.cgi",
                                        "POST /web/guest/en/websys/webArch/login.cgi",
                                        "GET /web/entry/en/address/adrsList.cgi",
                                        "GET /web/entry/en/address/adrsListLoadEntry.cgi",
                                        "GET /web/entry/en/address/adrsGetUserWizard.cgi",
                                        "POST /web/entry/en/address/adrsSetUserWizard.cgi",
                                        "POST /web/entry/en/address/adrsSetUserWizard.cgi",
                                        "POST /web/entry/en/address/adrsSetUserWizard.cgi",
                                        "GET /web/entry/en/address/adrsGetUserWizard.cgi",
                                        "GET /web/guest/en/websys/webArch/logout.cgi",
                                    }));
  auto requests = device.requests();
  // Fatal on a mismatch, because the checks below index this vector up to 9.
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_EQ(requests[1].target,
            "/web/guest/en/websys/webArch/authForm.cgi?redirectUrl=%2Fweb%2Fguest%2Fen%2Fwebsys%2FwebArch%2FmainFrame.cgi");
  // The token is the device's choice, so the body is checked only before and after it.
  EXPECT_TRUE(requests[2].body.starts_with("wimToken=")) << requests[2].body;
  // Credentials are base64 first and form-encoded second: s3cret becomes czNjcmV0, and a padding
  // '=' is sent as %3D.
  EXPECT_TRUE(requests[2].body.ends_with("&userid_work=&userid=YWRtaW4%3D&password_work=&password=czNjcmV0&open="));
  EXPECT_TRUE(requests[4].target.starts_with("/web/entry/en/address/adrsListLoadEntry.cgi?listCountIn=2000&getCountIn=1&wimToken="));
  EXPECT_NE(requests[5].target.find("&mode=ADDUSER&outputSpecifyModeIn=RENEW"), std::string::npos);

  // The step posts carry the wizard page's token, in the field order the device expects.
  std::string token = requests[6].body.substr(requests[6].body.rfind("wimToken=") + 9);
  // The token was cut from the end of this same body, so this comparison fixes its place but not
  // its value. Reusing it in the three checks below proves that the later requests carry the same
  // one.
  EXPECT_EQ(requests[6].body,
            "mode=ADDUSER&step=BASE&entryIndexIn=00013&entryNameIn=ScanFolder&entryReadNameIn=&entryDisplayNameIn=ScanFolder"
            "&entryTagInfoIn=1&entryTagInfoIn=1&entryTagInfoIn=1&entryTagInfoIn=1&wimToken=" + token);
  // The password is sent twice, as value and as confirmation, in base64 with '=' escaped as %3D.
  // The two wk_ fields go out empty, so the plain text does not travel in them. Each backslash of
  // the path becomes %5C.
  EXPECT_EQ(requests[7].body,
            "mode=ADDUSER&step=FOLDER&folderProtocolIn=SMB_O&folderPortNoIn=21&folderServerNameIn="
            "&folderPathNameIn=%5C%5CPC-01%5CScanFolder&folderAuthUserNameIn=scanuser"
            "&folderPasswordUpdateIn=ACCOUNTPWD_ON_RB&wk_folderPasswordIn=&folderPasswordIn=cMOkc3Mgd29yZA%3D%3D"
            "&wk_folderPasswordConfirmIn=&folderPasswordConfirmIn=cMOkc3Mgd29yZA%3D%3D&wimToken=" + token);
  // Unlike the two step posts, the confirmation puts the token first and names the steps it
  // covers.
  EXPECT_EQ(requests[8].body, "wimToken=" + token + "&stepListIn=BASE&stepListIn=FOLDER&mode=ADDUSER&step=CONFIRM");
  // The entry was added with ADDUSER but is read back with MODUSER, using the index it was just
  // given.
  EXPECT_EQ(requests[9].target, "/web/entry/en/address/adrsGetUserWizard.cgi?wimToken=" + token +
                                    "&mode=MODUSER&outputSpecifyModeIn=PROGRAMMED&entryIndexIn=00013");

  // Requests 4 to 9 run from the entry list to the read-back and must look like script calls from
  // the address list page. The GETs among them (4, 5 and 9) carry the form Content-Type too.
  for (int xhr : {4, 5, 6, 7, 8, 9}) {
    const auto& headers = requests[xhr].headers;
    EXPECT_EQ(headers.at("X-Requested-With"), "XMLHttpRequest");
    EXPECT_EQ(headers.at("Accept"), "text/plain, */*");
    EXPECT_EQ(headers.at("Origin"), "http://192.168.77.10");
    EXPECT_EQ(headers.at("Referer"), "http://192.168.77.10/web/entry/en/address/adrsList.cgi");
    EXPECT_EQ(headers.at("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
    EXPECT_NE(headers.at("User-Agent").find("Chrome/120.0.0.0"), std::string::npos);
    EXPECT_EQ(headers.at("Accept-Encoding"), "gzip, deflate");
    EXPECT_EQ(headers.at("Accept-Language"), "en-US,en;q=0.9");
  }
  // Holds for the whole exchange, log-in and log-out included, so no request counts on a
  // connection being kept open.
  for (const auto& r : requests) EXPECT_EQ(r.headers.at("Connection"), "close") << r.target;
  // The log-in is an ordinary form post and must not carry the script header.
  EXPECT_EQ(requests[2].headers.count("X-Requested-With"), 0u);

  // Checks that each line is present, not the order in which they were logged.
  for (const char* line : {"step: Connecting to Printer at 192.168.77.10...", "success: Login form loaded.",
                           "success: Login successful.", "step: Address book wizard ready. Registration No: 00013 | Mode: ADDUSER",
                           "step: Submitting Step 2 - SMB Folder destination (\\\\PC-01\\ScanFolder)...",
                           "success: Step 1 complete.", "success: Step 2 complete.",
                           "success: Address book entry saved to printer."})
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.dump();
  // The administrator password must not reach the log in plain text, on any line.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

struct OutcomeCase {
  const char* name;
  std::vector<RicohEntry> entries;
  // nullopt asks for a new entry; an index asks for that existing entry to be overwritten.
  std::optional<std::string> replace_index;
  // Adds the entry even if its name is already in the address book.
  bool force_add;
  std::string wim_password;
  RicohSetupResult expected;
  std::string saved_index;   // entry holding the new destination afterwards ("" = none)
  bool entry_list_requested;
  std::string log_line;      // a line that must have been logged
};
// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes and not by name.
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class RicohOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(RicohOutcomeTest, EndsAsExpectedAndAlwaysLogsOut) {
  const OutcomeCase& c = GetParam();
  RicohSimulatorOptions options;
  options.admin_password = "s3cret";
  options.entries = c.entries;
  QUORVAN_START_RICOH(device, options);
  CapturedLog log;
  RicohScanDestinationRequest request = request_for_device();
  request.replace_index = c.replace_index;
  request.force_add = c.force_add;
  request.wim_password = c.wim_password;
  EXPECT_EQ(configure_printer(request), c.expected) << log.dump();
  // Holds for the rejected password as well: the log-in was posted, so a log-out follows whatever
  // the answer was.
  EXPECT_EQ(device.logouts(), 1);
  auto lines = device.request_lines();
  // The list is what duplicates are looked up in, so replacing by index and forced adding must do
  // without it. Where it is needed, it is fetched exactly once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /web/entry/en/address/adrsListLoadEntry.cgi"),
            c.entry_list_requested ? 1 : 0);
  // An empty saved_index skips this check; such a case is judged by its result, requests and log
  // alone.
  if (!c.saved_index.empty()) {
    auto entries = device.entries();
    const RicohEntry* saved = entry_at(entries, c.saved_index);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->folder_path, request.smb_path);
  }
  EXPECT_TRUE(log.contains(c.log_line)) << log.dump();
}

// The new name is ScanFolder, taken from the path. It matches "scanFOLDER" whatever the case of
// the letters, and the result then carries the index 00007 of the entry found. Replacing keeps
// 00007 and switches the mode to MODUSER, whereas forced adding leaves 00007 alone and takes
// 00008, one above the highest. An empty address book starts at 00001. A wrong password ends
// before the list is read, so that flag is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, RicohOutcomeTest,
    testing::Values(
        OutcomeCase{"DuplicateNameInOtherCase",
                    {{"00002", "Office", "\\\\A\\B", "a", ""}, {"00007", "scanFOLDER", "\\\\OLD\\Scans", "old", ""}},
                    std::nullopt, false, "s3cret", {RicohSetupOutcome::duplicate_name, "00007"}, "", true,
                    "warn: Duplicate name 'ScanFolder' found at index 00007"},
        OutcomeCase{"ReplaceByIndex",
                    {{"00007", "ScanFolder", "\\\\OLD\\Scans", "old", ""}},
                    std::string("00007"), false, "s3cret", {RicohSetupOutcome::saved, ""}, "00007", false,
                    "step: Address book wizard ready. Registration No: 00007 | Mode: MODUSER"},
        OutcomeCase{"ForceAddBesideDuplicate",
                    {{"00007", "ScanFolder", "\\\\OLD\\Scans", "old", ""}},
                    std::nullopt, true, "s3cret", {RicohSetupOutcome::saved, ""}, "00008", false,
                    "step: Address book wizard ready. Registration No: 00008 | Mode: ADDUSER"},
        OutcomeCase{"EmptyAddressBook", {}, std::nullopt, false, "s3cret", {RicohSetupOutcome::saved, ""}, "00001", true,
                    "success: Address book entry saved to printer."},
        OutcomeCase{"WrongAdministratorPassword", {}, std::nullopt, false, "wrong", {RicohSetupOutcome::auth_failed, ""}, "",
                    false, "error: ERROR: Login failed (HTTP 302)."}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  sim::RicohFaults faults;
  RicohSetupOutcome outcome;
  std::string log_line;
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// Builds the faults in one expression for the tables below. The parameter is a plain function
// pointer, so the lambdas passed in must not capture anything.
sim::RicohFaults fault(void (*set)(sim::RicohFaults&)) {
  sim::RicohFaults faults;
  set(faults);
  return faults;
}

class RicohFaultTest : public testing::TestWithParam<FaultCase> {};

// Compares only the outcome and one log line, not the detail in the result. The log-out is
// expected for each fault, since all of them strike when the log-in has been posted or later.
TEST_P(RicohFaultTest, ReportsTheFault) {
  RicohSimulatorOptions options = device_with_entries();
  options.faults = GetParam().faults;
  QUORVAN_START_RICOH(device, options);
  CapturedLog log;
  RicohSetupResult result = configure_printer(request_for_device());
  EXPECT_EQ(result.outcome, GetParam().outcome) << log.dump();
  EXPECT_TRUE(log.contains(GetParam().log_line)) << log.dump();
  EXPECT_EQ(device.logouts(), 1);
}

// An answer of 15 fails the run at whichever step it comes, while 14 to the confirmation still
// counts as saved. A wizard page without the index input is no failure either: the number is still
// 00013. An unreadable list must stop the run, because duplicates could not be ruled out. A
// redirect to another host is reported just like a wrong password, as a failed log-in with HTTP
// 302.
INSTANTIATE_TEST_SUITE_P(
    Cases, RicohFaultTest,
    testing::Values(
        FaultCase{"StepOneAnswers15", fault([](auto& f) { f.reject_step = "BASE"; }), RicohSetupOutcome::failed,
                  "error: ERROR: Printer rejected Step 1 (BASE). Check the entry name and administrator permissions."},
        FaultCase{"StepTwoAnswers15", fault([](auto& f) { f.reject_step = "FOLDER"; }), RicohSetupOutcome::failed,
                  "error: ERROR: Printer rejected Step 2 (FOLDER). Check the SMB destination and printer session."},
        FaultCase{"ConfirmationAnswers15", fault([](auto& f) { f.reject_step = "CONFIRM"; }), RicohSetupOutcome::failed,
                  "error: ERROR: Printer rejected address book confirmation. The entry was not confirmed saved."},
        FaultCase{"ConfirmationAnswers14", fault([](auto& f) { f.confirm_answers_14 = true; }), RicohSetupOutcome::saved,
                  "success: Address book entry saved to printer."},
        FaultCase{"ReadBackDiffers", fault([](auto& f) { f.readback_mismatch = true; }), RicohSetupOutcome::failed,
                  "error: ERROR: Address book save could not be verified. Read-back did not match the requested scan "
                  "destination."},
        FaultCase{"WizardWithoutIndexInput", fault([](auto& f) { f.no_entry_index_input = true; }), RicohSetupOutcome::saved,
                  "step: Address book wizard ready. Registration No: 00013 | Mode: ADDUSER"},
        FaultCase{"UnreadableEntryList", fault([](auto& f) { f.unreadable_entry_list = true; }), RicohSetupOutcome::failed,
                  "error: ERROR: Printer returned an unreadable address list; no entry was added."},
        FaultCase{"OversizedAddressList", fault([](auto& f) { f.oversized_pages = true; }), RicohSetupOutcome::failed,
                  "error: ERROR: Printer configuration failed (BoundedHttpError). Retry setup after checking printer access."},
        FaultCase{"UserLimitPageWithoutToken", fault([](auto& f) { f.user_limit = true; }), RicohSetupOutcome::failed,
                  "error: ERROR: Address book could not be opened. Check printer administrator access and retry."},
        FaultCase{"LoginRedirectsToAnotherHost", fault([](auto& f) { f.login_redirect_elsewhere = true; }),
                  RicohSetupOutcome::auth_failed, "error: ERROR: Login failed (HTTP 302)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RicohScanDestination, SlowDeviceEndsAtTheDeadline) {
  RicohSimulatorOptions options = device_with_entries();
  // Longer than the whole deadline, so not even the first answer arrives in time.
  options.faults.answer_delay_seconds = 5.0;
  QUORVAN_START_RICOH(device, options);
  CapturedLog log;
  RicohScanDestinationRequest request = request_for_device();
  request.deadline = Deadline::after(1.0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(configure_printer(request).outcome, RicohSetupOutcome::failed);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The one-second deadline may be overrun by less than 0.2 seconds, far below the five a single
  // answer would take.
  EXPECT_LT(waited, 1.2);
  EXPECT_TRUE(log.contains("error: ERROR: Printer configuration failed (TimeoutError). Retry setup after checking printer access."))
      << log.dump();
  EXPECT_EQ(device.logouts(), 0) << "the log-in was never posted";
}

TEST(RicohScanDestination, DeadlineDuringWizardStillOwesLogout) {
  RicohSimulatorOptions options = device_with_entries();
  QUORVAN_START_RICOH(device, options);
  CapturedLog log;
  RicohScanDestinationRequest request = request_for_device();
  request.deadline = Deadline::after(1.3);  // runs out in the pause after step 1
  EXPECT_EQ(configure_printer(request).outcome, RicohSetupOutcome::failed);
  EXPECT_TRUE(log.contains("error: ERROR: Printer configuration failed (TimeoutError). Retry setup after checking printer access."))
      << log.dump();
  // The log-out shares the deadline that has already run out, so it fails as well. That is logged
  // as a warning and does not replace the error that ended the run.
  EXPECT_TRUE(log.contains("warn: Printer logout failed (TimeoutError).")) << log.dump();
}

TEST(RicohScanDestination, UnreachableDeviceRetriesReadsThenReportsNetwork) {
  // Only the network is set up and no server listens, so connecting itself fails.
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  CapturedLog log;
  EXPECT_EQ(configure_printer(request_for_device()).outcome, RicohSetupOutcome::failed);
  auto lines = log.lines();
  // Two retries after the first try make three attempts in all.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warn: Printer read interrupted; retrying the current read."), 2);
  EXPECT_TRUE(log.contains("error: ERROR: Cannot reach printer at 192.168.77.10. Check network.")) << log.dump();
  // Nothing was posted, so a log-out must be neither tried nor mentioned.
  for (const auto& line : lines) EXPECT_EQ(line.find("logout"), std::string::npos);
}

TEST(RicohScanDestination, SilentDeviceReportsTimedOut) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  // Accepts the connection and then says nothing for longer than the client is willing to wait.
  ScriptedHttpServer silent(RICOH_ADDRESS, 80, [](ScriptedConnection& connection) { connection.pause(10); });
  CapturedLog log;
  RicohScanDestinationRequest request = request_for_device();
  // Three tries of 0.2 seconds stay far below the 60-second deadline, so the timeout of the single
  // request decides. That is why the message differs from the TimeoutError line of the deadline
  // tests.
  request.timeout = 0.2;
  EXPECT_EQ(configure_printer(request).outcome, RicohSetupOutcome::failed);
  EXPECT_TRUE(log.contains("error: ERROR: Connection to printer 192.168.77.10 timed out. Check the IP.")) << log.dump();
  EXPECT_EQ(silent.requests().size(), 3u) << "a GET is tried three times";
}

}  // namespace
}  // namespace quorvan

namespace quorvan {
namespace {

// One answer to the login form request, and the log line it must lead to.
struct FormCase {
  const char* name;
  std::string login_form_answer;
  std::string log_line;
};
void PrintTo(const FormCase& c, std::ostream* out) { *out << c.name; }

class RicohLoginFormTest : public testing::TestWithParam<FormCase> {};

TEST_P(RicohLoginFormTest, StopsBeforeLoggingIn) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  ScriptedHttpServer device(RICOH_ADDRESS, 80, [&](ScriptedConnection& connection) {
    // Only the form request gets the answer under test; the opening GET / receives a plain 200, so
    // the run gets as far as the form.
    bool form = connection.request().find("authForm.cgi") != std::string::npos;
    std::string answer = form ? GetParam().login_form_answer : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    connection.send(answer);
  });
  CapturedLog log;
  EXPECT_EQ(configure_printer(request_for_device()).outcome, RicohSetupOutcome::failed);
  EXPECT_TRUE(log.contains(GetParam().log_line)) << log.dump();
  // The two are GET / and the form. A 404 is therefore not retried, unlike the silent connection
  // above.
  EXPECT_EQ(device.requests().size(), 2u) << "nothing after the login form, no log-out owed";
}

// The second page does contain an input named wimToken, yet it must be refused as having none. Its
// body is padded with five spaces to the 40 bytes that Content-Length announces; a shorter body
// would test a broken transfer instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, RicohLoginFormTest,
    testing::Values(FormCase{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                             "error: ERROR: Cannot reach printer login form (HTTP 404). Check the IP address."},
                    FormCase{"NoToken",
                             "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 40\r\n\r\n"
                             "<input name=\"wimToken\" value=\"abc\">     ",
                             "error: ERROR: Could not find wimToken in login form. Printer firmware may differ."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvan
