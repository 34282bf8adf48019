/*
 * Drives CanonAddressBookManager against a simulated Canon device and checks both sides of the
 * exchange: the result returned to the caller and the requests and list contents recorded by the
 * simulator. A successful run goes through connecting, login, finding the address book pages,
 * export with a local backup, editing the exported data, import, and a second export that verifies
 * the entry. Most tests start a simulator with chosen options on CANON_ADDRESS, run
 * create_or_update_entry(), then inspect the result, the captured log, the backup directory and
 * the device's list. Failures take two forms: device and transport trouble ends in a result whose
 * workflow names the stage, while bad input, duplicates, limits and an expired deadline are
 * thrown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/canon/canon_address_book_manager.h"
#include "core/canon/canon_csv_address_book.h"
#include "core/canon/canon_errors.h"
#include "core/timeout_error.h"
#include "simulated_canon.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Reads in binary so that line endings reach the simulator and the later comparisons unchanged. A
// file that cannot be opened yields an empty string instead of an error, so a wrong name shows up
// only as a failing expectation later on.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVAN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Binary mode matters here as well, because a backup is compared byte for byte with what the
// device exported.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing directory counts as empty, so a "no backup" check holds both when the manager never
// created the directory and when it created it but left nothing inside. The order of the paths is
// unspecified; callers rely on the count alone.
std::vector<fs::path> files_in(const fs::path& directory) {
  std::vector<fs::path> files;
  if (fs::exists(directory))
    for (const auto& item : fs::directory_iterator(directory)) files.push_back(item.path());
  return files;
}

// Leaves use_https at its default, with which the manager tries HTTPS first and then HTTP. Tests
// that need the HTTP address tried first set use_https to false themselves.
DeviceConnection device(bool verify_tls = false) {
  DeviceConnection connection;
  connection.host = CANON_ADDRESS;
  connection.username = "7654321";
  connection.password = "7654321";
  connection.verify_tls = verify_tls;
  return connection;
}

// With an empty list name the manager works on list 1; a name such as "One-Touch" selects another
// list. The SMB path is split on its way into a row: \\PC-01\ScanFolder becomes host PC-01 and
// folder ScanFolder in separate columns.
CanonAddressBookEntry scan_entry(const std::string& list = "") {
  CanonAddressBookEntry entry;
  entry.display_name = "ScanFolder";
  entry.smb_path = "\\\\PC-01\\ScanFolder";
  entry.username = "scan";
  entry.password = "s3cret";
  entry.address_list = list;
  return entry;
}

// Sets only list 1 and keeps the simulator's default flow, whose exports and imports both go to
// /rps/abook.csv.
sim::CanonSimulatorOptions imagerunner() {
  sim::CanonSimulatorOptions options;
  options.lists[1] = fixture("imagerunner_list.csv");
  return options;
}

// Builds a device that exports and imports through direct links instead of the list pages. The
// format also picks the starting content of list 1, so the stored data matches what the export
// claims to be; a format other than these three leaves the default list in place.
sim::CanonSimulatorOptions direct(const std::string& format) {
  sim::CanonSimulatorOptions options;
  options.flow = sim::CanonFlow::direct;
  options.model = "imageCLASS MF745Cdw";
  options.user_field = "username";
  options.password_field = "password";
  options.export_format = format;
  // Header only, with no rows: the first entry added here is given indxid 201.
  if (format == "csv") options.lists[1] = "objectclass,cn,cnread,url,path,protocol,username,pwd,indxid\n";
  if (format == "ldif") options.lists[1] = "dn: cn=Reception,ou=addressbook\nobjectClass: top\ncn: Reception\n\n";
  if (format == "vcf") options.lists[1] = "BEGIN:VCARD\nFN:Reception\nEND:VCARD\n";
  return options;
}

// nth counts from zero among the matching requests: 0 is the first match, 1 the second. The
// decrement stands last in the condition, so short-circuiting keeps requests with another method
// or path from using up the count. The returned pointer refers into the caller's vector, so that
// vector must be a named variable that outlives the pointer, not a temporary.
const sim::CanonRecordedRequest* find_request(const std::vector<sim::CanonRecordedRequest>& requests,
                                              const std::string& method, const std::string& path, int nth = 0) {
  for (const auto& request : requests)
    if (request.method == method && request.path == path && nth-- == 0) return &request;
  return nullptr;
}

// Looks among the form fields first and then among the uploaded files. The "<absent>" marker lets
// a test tell a field that was not sent from one sent with an empty value.
std::string param(const sim::CanonRecordedRequest& request, const std::string& name) {
  auto it = request.params.find(name);
  if (it != request.params.end()) return it->second;
  auto file = request.files.find(name);
  return file == request.files.end() ? "<absent>" : file->second;
}

// The host is checked in the constructor, so no simulator is needed. The two dots in a row leave
// an empty label in the name, which makes it invalid.
TEST(CanonManager, RefusesAnInvalidHost) {
  DeviceConnection connection = device();
  connection.host = "printer..local";
  try {
    CanonAddressBookManager manager(connection);
    // Reached only when the constructor does not throw; without it the test would pass silently on
    // an accepted host.
    FAIL() << "accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Canon device IP/hostname is invalid.");
  }
}

// login() is handed a page that has already been fetched, and in these cases the page and the
// presence of credentials settle the outcome. The limit text refuses, a portal title counts as an
// open session, and a login form without credentials continues as guest.
TEST(CanonManager, LoginDecidesFromThePageBeforePosting) {
  struct Case {
    const char* name;
    const char* page;
    bool with_credentials;
    bool accepted;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"login limit", "Maximum number of users reached. Login later.", true, false,
       "error: ERROR: Canon Remote UI refused login because the maximum number of users is exceeded."},
      {"usable session", "<title>Remote UI: Portal</title>", true, true,
       "success: Canon Remote UI session is already available."},
      {"guest", "<title>Canon Remote UI</title><form action='/login'>", false, true,
       "warn: No Canon admin credentials supplied; continuing as guest where Remote UI permits it."},
  };
  for (const auto& c : cases) {
    DeviceConnection connection = device();
    if (!c.with_credentials) connection.username = connection.password = "";
    CanonAddressBookManager manager(connection, TempDir().path());
    CapturedLog log;
    EXPECT_EQ(manager.login(c.page), c.accepted) << c.name;
    // Compares the whole log, not just one line, so an extra message such as a login attempt after
    // the decision would fail the case.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged}) << c.name;
  }
}

// Follows one successful run from start to end and pins the exact wire format: field names, file
// name, content type, Referer and the stored row.
TEST(CanonManager, ImageRunnerAddressListsRoundTrip) {
  QUORVAN_CANON_NETWORK();
  sim::CanonRemoteUiSimulator simulator(imagerunner());
  simulator.start(CANON_ADDRESS, 80);
  TempDir dir;
  CapturedLog log;
  CanonAddressBookManager manager(device(), dir.path() / "backups");

  CanonAddressBookResult result = manager.create_or_update_entry(scan_entry());

  ASSERT_TRUE(result.success) << result.message << "\n" << log.dump();
  EXPECT_EQ(result.workflow, "import_export");
  EXPECT_EQ(result.message, "Canon address book entry saved successfully.");
  EXPECT_EQ(result.model_name, "Remote UI: Login: imageRUNNER ADVANCE C5535");
  // Must be an ASSERT, since the next line dereferences the optional profile.
  ASSERT_TRUE(result.profile);
  EXPECT_EQ(result.profile->remote_ui_type, "imageRUNNER ADVANCE Remote UI");
  // Nothing listens for HTTPS here, so the manager falls back to HTTP and keeps that address as
  // its base.
  EXPECT_EQ(manager.base_url(), "http://192.168.77.10/");

  // The backup is the export as the device gave it, written privately.
  ASSERT_THAT(result.backup_path, StartsWith((dir.path() / "backups" / "canon_192.168.77.10_").string()));
  // Only the start and the end of the name are fixed; the part between them is left open.
  EXPECT_THAT(result.backup_path, ::testing::EndsWith("_address_list_1.csv"));
  EXPECT_EQ(read_file(result.backup_path), fixture("imagerunner_list.csv"));
  // Masking with perms::all drops bits such as setuid and sticky, so exactly the rwx bits are
  // compared: read and write for the owner and nothing for group or others.
  EXPECT_EQ(fs::status(result.backup_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The workflow exports twice, once before the import and once to verify. A single file shows
  // that the verifying export leaves no second backup and that no temporary file stays behind.
  EXPECT_EQ(files_in(dir.path() / "backups").size(), 1u);

  // The device now holds the new row after the existing ones.
  std::string stored = simulator.list(1);
  EXPECT_TRUE(canon_csv_contains_entry(stored, "ScanFolder"));
  // The leading newline anchors the match at the start of a row, so the new entry cannot have been
  // glued to the end of the previous one.
  EXPECT_THAT(stored, HasSubstr("\nremotefilesystem,ScanFolder,ScanFolder,,1,,PC-01,ScanFolder,smb,scan,s3cret,206,off,off,0,"));

  auto requests = simulator.requests();
  // Index 4 means the fifth POST to /login, so the manager has to send at least five login posts
  // to this device, the fifth carrying the PIN as system_manager_pin. Changing the order or number
  // of attempts in login() moves this index.
  const auto* login = find_request(requests, "POST", "/login", 4);
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(param(*login, "system_manager_pin"), "7654321");
  const auto* export_request = find_request(requests, "POST", "/rps/abook.csv");
  ASSERT_NE(export_request, nullptr);
  EXPECT_EQ(param(*export_request, "AID"), "1");
  EXPECT_EQ(param(*export_request, "ERR_PG_KIND_FLG"), "Adress_Export");
  EXPECT_NE(param(*export_request, "Token"), "<absent>");
  EXPECT_EQ(export_request->headers.find("Referer")->second, "http://192.168.77.10/rps/cimport.cgi");
  // Export and import share one path on this model, so only their order tells them apart: index 0
  // is the export for the backup, index 1 the import.
  const auto* import_request = find_request(requests, "POST", "/rps/abook.csv", 1);
  ASSERT_NE(import_request, nullptr);
  EXPECT_EQ(import_request->file_names.at("FILE"), "address_book_updated.csv");
  EXPECT_EQ(import_request->file_types.at("FILE"), "text/csv");
  EXPECT_EQ(param(*import_request, "AID"), "1");
  EXPECT_FALSE(export_request->https);

  EXPECT_TRUE(log.contains("success: Canon Remote UI detected at http://192.168.77.10/")) << log.dump();
  EXPECT_TRUE(log.contains("success: Canon Remote UI login accepted for user '7654321'."));
  EXPECT_TRUE(log.contains("success: Canon address list import/export page detected at http://192.168.77.10/rps/asubinex.cgi?AMOD=2"));
  EXPECT_TRUE(log.contains("success: Verified Canon address book entry 'ScanFolder' in exported list."));
  EXPECT_TRUE(log.mentions("Canon entry requested: {\"display_name\":\"ScanFolder\""));
  // The entry itself is logged as JSON, as the previous check shows, so the password has to be
  // kept out of that text as well.
  EXPECT_FALSE(log.mentions("s3cret")) << "the scan password is never logged";
  EXPECT_FALSE(log.mentions("https://192.168.77.10/ connection refused")) << "the failed HTTPS try is not shown";
}

TEST(CanonManager, AddressListNameChoosesTheListForExportImportAndVerification) {
  QUORVAN_CANON_NETWORK();
  sim::CanonSimulatorOptions options = imagerunner();
  // This list has just two columns and its last id is 201. The new row therefore carries only the
  // name and the next id, "ScanFolder,202", and the SMB details have no column to go into.
  options.lists[11] = "cn,indxid\nOne,201\n";
  sim::CanonRemoteUiSimulator simulator(options);
  simulator.start(CANON_ADDRESS, 80);
  TempDir dir;
  CanonAddressBookManager manager(device(), dir.path());

  CanonAddressBookResult result = manager.create_or_update_entry(scan_entry("One-Touch"));

  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(manager.last_address_list_id(), "11");
  EXPECT_THAT(simulator.list(11), HasSubstr("ScanFolder,202\n"));
  // List 1 must stay as it was, which shows that the import did not fall back to the default list.
  EXPECT_EQ(simulator.list(1), fixture("imagerunner_list.csv"));
  auto requests = simulator.requests();
  // The three posts are the export, the import and the verifying export. Each must carry AID 11; a
  // verification that read list 1 would look for the entry in the wrong place.
  for (int i = 0; i < 3; ++i) {
    const auto* request = find_request(requests, "POST", "/rps/abook.csv", i);
    ASSERT_NE(request, nullptr) << i;
    EXPECT_EQ(param(*request, "AID"), "11") << i;
  }
}

// CSV and LDIF can be rewritten and imported; VCF is only backed up. For VCF the run ends as
// unsupported_format after the backup exists and before any import, so its expected stored part is
// simply the list as it started.
TEST(CanonManager, DirectLinkFlowsByExportFormat) {
  QUORVAN_CANON_NETWORK();
  struct Case {
    std::string format;
    bool success;
    std::string workflow;
    std::string stored_part;
  };
  const std::vector<Case> cases = {
      {"csv", true, "import_export", "remotefilesystem,ScanFolder,ScanFolder,PC-01,ScanFolder,smb,scan,s3cret,201\n"},
      {"ldif", true, "import_export", "cn: Reception\n\ndn: cn=ScanFolder,ou=addressbook\n"},
      {"vcf", false, "unsupported_format", "BEGIN:VCARD\nFN:Reception\nEND:VCARD\n"},
  };
  for (const auto& c : cases) {
    sim::CanonRemoteUiSimulator simulator(direct(c.format));
    simulator.start(CANON_ADDRESS, 80);
    TempDir dir;
    CapturedLog log;
    CanonAddressBookManager manager(device(), dir.path());
    CanonAddressBookResult result = manager.create_or_update_entry(scan_entry());
    EXPECT_EQ(result.success, c.success) << c.format << ": " << result.message << "\n" << log.dump();
    EXPECT_EQ(result.workflow, c.workflow) << c.format;
    EXPECT_EQ(result.model_name, "Remote UI: Login: imageCLASS MF745Cdw") << c.format;
    EXPECT_EQ(result.profile->remote_ui_type, "imageCLASS / i-SENSYS Remote UI") << c.format;
    EXPECT_THAT(result.backup_path, ::testing::EndsWith("_abook." + c.format)) << c.format;
    EXPECT_TRUE(fs::exists(result.backup_path)) << c.format;
    EXPECT_THAT(simulator.list(1), HasSubstr(c.stored_part)) << c.format;
    if (c.format == "vcf") {
      EXPECT_EQ(result.message,
                "Canon export format '.vcf' is backed up but not safely writable yet. Collect this backup as a fixture "
                "for a model-specific implementation.");
      EXPECT_EQ(simulator.imports(), 0);
    } else {
      auto requests = simulator.requests();
      const auto* import = find_request(requests, "POST", "/abook/import");
      ASSERT_NE(import, nullptr) << c.format;
      // The upload keeps the extension of the exported format, for example
      // address_book_updated.ldif, and this flow names its file field "file" where the list pages
      // use "FILE".
      EXPECT_EQ(import->file_names.at("file"), "address_book_updated." + c.format);
      EXPECT_EQ(import->file_types.at("file"), "application/octet-stream");
    }
    // The next round binds the same address and port, so they are released first.
    simulator.stop();
  }
}

// Each case injects one fault and expects the workflow value of the stage it breaks, the message
// for the user and, where given, one log line. The root page cases fail while connecting, so their
// details list the refused HTTPS try before the HTTP reason.
TEST(CanonManager, EachFailingStageEndsTheWorkflowWithItsValue) {
  QUORVAN_CANON_NETWORK();
  struct Case {
    const char* name;
    // Receives the imagerunner() options to modify. A case that assigns direct("csv") replaces the
    // whole struct, so it has to set its fault after that assignment or the fault is lost.
    std::function<void(sim::CanonSimulatorOptions&)> setup;
    std::string workflow;
    std::string message;
    // An empty string means that the log is not checked for this case.
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"wrong PIN", [](auto& o) { o.admin_password = "other"; }, "login",
       "Login failed. Check System Manager ID/admin credentials.",
       "error: ERROR: Canon Remote UI login failed for user '7654321'."},
      {"login answers the login limit", [](auto& o) { o.faults.login_answer_limit = true; }, "login",
       "Login failed. Check System Manager ID/admin credentials.",
       "error: ERROR: Canon Remote UI refused login because the maximum number of users is exceeded."},
      {"login limit", [](auto& o) { o.faults.login_limit = true; }, "remote_ui_unreachable",
       "Cannot reach Canon Remote UI. Windows SMB setup is complete, but the Canon address book entry could not be added "
       "automatically. Details: https://192.168.77.10/ connection refused or host unreachable; http://192.168.77.10/ "
       "says the Canon Remote UI maximum number of users is exceeded. Close other Remote UI browser/app sessions or "
       "wait a few minutes, then retry.",
       ""},
      {"not Remote UI", [](auto& o) { o.faults.not_remote_ui = true; }, "remote_ui_unreachable",
       "Cannot reach Canon Remote UI. Windows SMB setup is complete, but the Canon address book entry could not be added "
       "automatically. Details: https://192.168.77.10/ connection refused or host unreachable; http://192.168.77.10/ "
       "returned HTTP 200 but did not look like Canon Remote UI",
       ""},
      {"oversized root page", [](auto& o) { o.faults.oversized_root = true; }, "remote_ui_unreachable",
       "Cannot reach Canon Remote UI. Windows SMB setup is complete, but the Canon address book entry could not be added "
       "automatically. Details: https://192.168.77.10/ connection refused or host unreachable; http://192.168.77.10/ "
       "failed: Canon response exceeded the permitted size.",
       ""},
      {"no address book pages", [](auto& o) { o.faults.no_address_book = true; }, "manual_required",
       "Address book import/export page was not detected for this Canon model. Manual Remote UI registration or a "
       "model-specific selector module is required.",
       ""},
      {"export answers HTML", [](auto& o) { o.faults.export_as_html = true; }, "export",
       "Could not export Canon address book. Update aborted.", "error: ERROR: Canon CSV export failed (HTTP 200)."},
      {"export hits the login limit", [](auto& o) { o.faults.export_login_limit = true; }, "export",
       "Could not export Canon address book. Update aborted.",
       "error: ERROR: Canon CSV export failed because the Remote UI login limit was reached."},
      {"export too large", [](auto& o) { o.faults.export_too_large = true; }, "export",
       "Could not export Canon address book. Update aborted.",
       "error: ERROR: Canon CSV export failed: Canon response exceeded the permitted size."},
      {"direct export too large", [](auto& o) { o = direct("csv"); o.faults.export_too_large = true; }, "export",
       "Could not export Canon address book. Update aborted.",
       "error: ERROR: Could not save Canon backup: Canon response exceeded the permitted size."},
      {"import refused", [](auto& o) { o.faults.import_status = 500; }, "import", "Canon address book import failed.",
       "error: ERROR: Canon CSV import failed (HTTP 500)."},
      {"direct import refused", [](auto& o) { o = direct("csv"); o.faults.import_status = 403; }, "import",
       "Canon address book import failed.", "error: ERROR: Canon import failed (HTTP 403)."},
      {"import not kept", [](auto& o) { o.faults.import_ignored = true; }, "verify",
       "Import completed but verification failed.",
       "error: ERROR: Canon address book export did not contain 'ScanFolder' after import."},
  };
  for (const auto& c : cases) {
    sim::CanonSimulatorOptions options = imagerunner();
    c.setup(options);
    sim::CanonRemoteUiSimulator simulator(options);
    simulator.start(CANON_ADDRESS, 80);
    TempDir dir;
    CapturedLog log;
    CanonAddressBookManager manager(device(), dir.path() / "backups");
    CanonAddressBookResult result = manager.create_or_update_entry(scan_entry());
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_EQ(result.workflow, c.workflow) << c.name << "\n" << log.dump();
    EXPECT_EQ(result.message, c.message) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << c.name << "\n" << log.dump();
    }
    // These stages end before an export has been accepted, so the directory must hold nothing.
    // That includes an oversized export, which must not leave the part already received on disk.
    // Import and verify failures come after the backup and are left out of this check.
    if (c.workflow == "export" || c.workflow == "remote_ui_unreachable" || c.workflow == "login") {
      EXPECT_TRUE(files_in(dir.path() / "backups").empty()) << c.name << ": no backup file, not even a partial one";
    }
    // Only the import and verify stages may have sent anything to be stored; every other failure
    // must leave the device's import count at zero.
    if (c.workflow != "import" && c.workflow != "verify") {
      EXPECT_EQ(simulator.imports(), 0) << c.name;
    }
    simulator.stop();
  }
}

// No simulator runs, so both schemes are refused. With use_https set to false the details name
// HTTP first and HTTPS second, the reverse of the default order.
TEST(CanonManager, UnreachableDeviceNamesBothSchemes) {
  QUORVAN_CANON_NETWORK();
  DeviceConnection connection = device();
  connection.use_https = false;
  CanonAddressBookManager manager(connection, TempDir().path());
  CanonAddressBookResult result = manager.create_or_update_entry(scan_entry());
  EXPECT_EQ(result.workflow, "remote_ui_unreachable");
  EXPECT_EQ(result.message,
            "Cannot reach Canon Remote UI. Windows SMB setup is complete, but the Canon address book entry could not be "
            "added automatically. Details: http://192.168.77.10/ connection refused or host unreachable; "
            "https://192.168.77.10/ connection refused or host unreachable");
  EXPECT_EQ(result.model_name, "Unknown Canon model");
  EXPECT_FALSE(result.profile);
}

// HTTP is served as well, so the HTTPS base address shows that a failed certificate check leads to
// a second HTTPS try with a warning, not to a switch to plain HTTP.
TEST(CanonManager, SelfMadeCertificateIsRetriedWithoutVerification) {
  QUORVAN_CANON_NETWORK();
  sim::CanonRemoteUiSimulator simulator(imagerunner());
  simulator.start(CANON_ADDRESS, 80);
  simulator.start_https(CANON_ADDRESS, 443);
  TempDir dir;
  CapturedLog log;
  CanonAddressBookManager manager(device(true), dir.path());
  CanonAddressBookResult result = manager.create_or_update_entry(scan_entry());
  ASSERT_TRUE(result.success) << result.message << "\n" << log.dump();
  EXPECT_EQ(manager.base_url(), "https://192.168.77.10/");
  EXPECT_TRUE(log.contains("warn: Canon Remote UI uses a certificate that could not be verified; retrying with "
                           "verification disabled."));
  // Checks the complete run, so that no later step, such as the import, slips back to HTTP.
  for (const auto& request : simulator.requests()) EXPECT_TRUE(request.https) << request.method << " " << request.path;
}

// A refresh is followed only when scheme, host and port stay the same. "/portal" resolves to the
// same origin and is fetched, while another host, or the same host on port 8080, is ignored and
// the root page itself is returned.
TEST(CanonManager, MetaRefreshIsFollowedOnlyOnTheDevicesOrigin) {
  QUORVAN_CANON_NETWORK();
  struct Case {
    std::string target;
    bool followed;
  };
  const std::vector<Case> cases = {{"/portal", true}, {"http://192.168.77.99/", false}, {"http://192.168.77.10:8080/", false}};
  for (const auto& c : cases) {
    sim::CanonSimulatorOptions options = imagerunner();
    options.faults.root_refresh_to = c.target;
    sim::CanonRemoteUiSimulator simulator(options);
    simulator.start(CANON_ADDRESS, 80);
    CapturedLog log;
    DeviceConnection connection = device();
    connection.use_https = false;
    CanonAddressBookManager manager(connection, TempDir().path());
    std::string html = manager.connect_remote_ui();
    EXPECT_EQ(manager.base_url(), "http://192.168.77.10/") << c.target;
    // The root page contains the word "Refresh" and the portal page does not, so its absence shows
    // which page came back.
    EXPECT_EQ(html.find("Refresh") == std::string::npos, c.followed) << c.target;
    // A followed refresh makes two requests, the root page and its target; an ignored one leaves
    // just the first.
    EXPECT_EQ(simulator.request_lines().size(), c.followed ? 2u : 1u) << c.target;
    simulator.stop();
  }
}

// Covers both answers to a name that is already taken: a ValueError by default, and an update in
// place when overwriting is allowed.
TEST(CanonManager, DuplicateWithoutOverwriteRaisesAfterTheBackup) {
  QUORVAN_CANON_NETWORK();
  sim::CanonSimulatorOptions options = imagerunner();
  // The existing name is in lower case while the new entry is "ScanFolder", so the duplicate is
  // found only if names are compared without regard to case.
  options.lists[1] += "remotefilesystem,scanfolder,,,1,,PC-02,Old,smb,u,,207,off,off,0,,en\n";
  sim::CanonRemoteUiSimulator simulator(options);
  simulator.start(CANON_ADDRESS, 80);
  TempDir dir;
  CanonAddressBookManager manager(device(), dir.path());
  try {
    manager.create_or_update_entry(scan_entry());
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Canon address book entry 'ScanFolder' already exists.");
  }
  // The duplicate is noticed in the exported data, so the backup has already been written when the
  // error is thrown, yet nothing has been imported.
  EXPECT_EQ(files_in(dir.path()).size(), 1u);
  EXPECT_EQ(simulator.imports(), 0);

  CanonAddressBookManager again(device(), dir.path());
  // The second argument asks for a backup and the third allows overwriting.
  CanonAddressBookResult result = again.create_or_update_entry(scan_entry(), true, true);
  ASSERT_TRUE(result.success) << result.message;
  // The row keeps id 207 from the entry it replaces, while name, host, folder and credentials are
  // the new ones. A freshly appended row would have been given another id.
  EXPECT_THAT(simulator.list(1), HasSubstr("\nremotefilesystem,ScanFolder,ScanFolder,,1,,PC-01,ScanFolder,smb,scan,s3cret,207,"));
}

TEST(CanonManager, ExportBeyondTheLimitsIsRefusedBeforeAnyImport) {
  QUORVAN_CANON_NETWORK();
  sim::CanonSimulatorOptions options = imagerunner();
  options.lists[1] = "cn,indxid\n";
  // Writes 5001 entries below the header, from "Entry 0,201" to "Entry 5000,5201", which is more
  // than the CSV parser accepts.
  for (int i = 0; i < 5001; ++i) options.lists[1] += "Entry " + std::to_string(i) + "," + std::to_string(201 + i) + "\n";
  sim::CanonRemoteUiSimulator simulator(options);
  simulator.start(CANON_ADDRESS, 80);
  TempDir dir;
  CanonAddressBookManager manager(device(), dir.path());
  try {
    manager.create_or_update_entry(scan_entry());
    FAIL() << "no error";
  } catch (const ValueError& error) {
    // The limit is reported by throwing, not as a result with a workflow, so callers have to
    // handle ValueError besides checking success.
    EXPECT_STREQ(error.what(), "Canon CSV exceeds the row limit.");
  }
  EXPECT_EQ(files_in(dir.path()).size(), 1u) << "the backup of what the device holds is kept";
  EXPECT_EQ(simulator.imports(), 0);
}

// A local file error during the backup is logged and turned into the export stage's result instead
// of being thrown. The update must stop there, because the device's list may not be changed
// without the backup that was asked for.
TEST(CanonManager, BackupDirectoryThatCannotBeCreatedEndsAsExport) {
  QUORVAN_CANON_NETWORK();
  struct Case {
    sim::CanonSimulatorOptions options;
    std::string logged;
  };
  const std::vector<Case> cases = {{imagerunner(), "error: ERROR: Canon CSV export failed: "},
                                   {direct("csv"), "error: ERROR: Could not save Canon backup: "}};
  for (const auto& c : cases) {
    sim::CanonRemoteUiSimulator simulator(c.options);
    simulator.start(CANON_ADDRESS, 80);
    TempDir dir;
    // A regular file stands where the parent directory should be, so creating "backups" below it
    // fails even for a user with full rights, which a permission-based setup would not ensure.
    fs::path blocker = dir.write("not-a-directory", "x");
    CapturedLog log;
    CanonAddressBookManager manager(device(), blocker / "backups");
    CanonAddressBookResult result = manager.create_or_update_entry(scan_entry());
    EXPECT_EQ(result.workflow, "export") << c.logged;
    EXPECT_EQ(result.message, "Could not export Canon address book. Update aborted.");
    // Only the start of the line is given, as the rest is the error text for the failed directory.
    EXPECT_TRUE(log.mentions(c.logged)) << log.dump();
    EXPECT_EQ(simulator.imports(), 0);
    simulator.stop();
  }
}

// With the second argument false the run still exports, imports and verifies, but it must not even
// create the backup directory.
TEST(CanonManager, WithoutBackupNothingIsWrittenLocally) {
  QUORVAN_CANON_NETWORK();
  sim::CanonRemoteUiSimulator simulator(imagerunner());
  simulator.start(CANON_ADDRESS, 80);
  TempDir dir;
  CanonAddressBookManager manager(device(), dir.path() / "backups");
  CanonAddressBookResult result = manager.create_or_update_entry(scan_entry(), false);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.backup_path, "");
  EXPECT_FALSE(fs::exists(dir.path() / "backups"));
}

// Calls the export and import steps directly with foreign URLs. Both report a refused URL through
// the log and an empty or false return value, not by throwing.
TEST(CanonManager, RequestsStayOnThePinnedOrigin) {
  QUORVAN_CANON_NETWORK();
  sim::CanonRemoteUiSimulator simulator(direct("csv"));
  simulator.start(CANON_ADDRESS, 80);
  CapturedLog log;
  CanonAddressBookManager manager(device(), TempDir().path());
  // Before a pin only the device's own host on the scheme's port is allowed.
  CanonExport early = manager.export_backup("http://192.168.77.10:8080/abook/export", scan_entry(), false);
  EXPECT_TRUE(early.content.empty());
  EXPECT_TRUE(log.contains("error: ERROR: Could not save Canon backup: Canon request URL does not match the selected printer."));
  ASSERT_FALSE(manager.connect_remote_ui().empty());
  struct Case {
    const char* url;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"https://192.168.77.10/abook/import", "Canon request URL does not match the selected printer origin."},
      {"http://192.168.77.11/abook/import", "Canon request URL does not match the selected printer origin."},
      {"http://user:pw@192.168.77.10/abook/import", "Canon request URL credentials are not permitted."},
      {"file:///etc/passwd", "Canon request URL scheme is not permitted."},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(manager.import_address_book(c.url, "cn\n", "a.csv")) << c.url;
    EXPECT_TRUE(log.contains(std::string("error: ERROR: Canon import request failed: ") + c.error)) << c.url << log.dump();
  }
  // The return values alone would not show whether a request went out; the simulator's count
  // confirms that nothing was imported.
  EXPECT_EQ(simulator.imports(), 0);
}

// The deadline has passed before the first request, so the run throws TimeoutError. It must not be
// reported as remote_ui_unreachable, which would blame the device, and the simulator must have
// seen no request at all.
TEST(CanonManager, ExpiredDeadlineIsATimeoutNotAResult) {
  QUORVAN_CANON_NETWORK();
  sim::CanonRemoteUiSimulator simulator(imagerunner());
  simulator.start(CANON_ADDRESS, 80);
  CanonAddressBookManager manager(device(), TempDir().path(), std::nullopt, Deadline::after(0));
  try {
    manager.create_or_update_entry(scan_entry());
    FAIL() << "no timeout";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "Canon Remote UI operation timed out.");
  }
  EXPECT_TRUE(simulator.requests().empty());
}

// Checks that the deadline also interrupts a request already waiting for its answer, not merely
// the start of the next one.
TEST(CanonManager, SlowDeviceIsCutOffAtTheDeadline) {
  QUORVAN_CANON_NETWORK();
  sim::CanonSimulatorOptions options = imagerunner();
  options.faults.answer_delay_seconds = 2.0;
  sim::CanonRemoteUiSimulator simulator(options);
  simulator.start(CANON_ADDRESS, 80);
  DeviceConnection connection = device();
  // Makes the first connection go to the port where the slow simulator listens.
  connection.use_https = false;
  CanonAddressBookManager manager(connection, TempDir().path(), std::nullopt, Deadline::after(0.3));
  double started = monotonic_seconds();
  EXPECT_THROW(manager.create_or_update_entry(scan_entry()), TimeoutError);
  // The bound lies between the 0.3 s deadline and the 2 s answer: it leaves 1.2 s of slack for a
  // busy machine, yet a client that waited for the answer would exceed it.
  EXPECT_LT(monotonic_seconds() - started, 1.5) << "the device answers only after 2 s";
}

}  // namespace
}  // namespace quorvan
