/*
 * Tests RicohWebImageMonitorClient, which saves a printer's address book to a file and uploads
 * such a file again, against a simulated device. Tests log in first, then download or restore, and
 * mostly log out, since the device counts sessions. Successful runs are checked by content, hash
 * and request order, and refused ones by their exact error text and by what is left on disk or on
 * the device. The Deadline given to the constructor covers the client's whole life, so the log-out
 * has to fit into it too.
 */
#include "core/ricoh/ricoh_web_image_monitor.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "simulated_ricoh.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using sim::RicohSimulatorOptions;

RicohSimulatorOptions device(std::size_t backup_bytes = 8192) {
  RicohSimulatorOptions options;
  options.admin_password = "s3cret";
  options.backup_bytes = backup_bytes;
  return options;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::ostringstream out;
  // setw holds for one output only, so it is set again for each byte. The cast makes the byte
  // print as a number: 0x0a gives "0a" and not a line feed.
  for (unsigned char b : digest) out << std::hex << std::setw(2) << std::setfill('0') << int(b);
  return out.str();
}

// Opened in binary so the bytes stay as they are. A file that cannot be opened gives an empty
// string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  // A missing directory counts as empty, so callers need not care whether a refused download had
  // created it.
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Exceptions of other types pass through and fail the test, so a match proves the type as well as
// the text.
std::string wim_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const RicohWimError& error) {
    return error.what();
  }
  return "(no RicohWimError)";
}

TEST(RicohWebImageMonitor, DownloadsBackupWithHashAndLogsOut) {
  QUORVAN_START_RICOH(simulator, device(300000));
  TempDir dir;
  // The blanks around the address must be dropped; the Referer checks below expect it without
  // them.
  RicohWebImageMonitorClient client("  192.168.77.10 ", "admin", "s3cret", std::nullopt, 10.0, Deadline::after(30));
  client.login();
  RicohAddressBookBackup backup = client.download_address_book_backup(dir.path() / "backups");
  client.logout();

  EXPECT_EQ(backup.size_bytes, 300000u);
  EXPECT_EQ(backup.sha256, sha256_hex(simulator.backup()));
  EXPECT_EQ(read_file(backup.path), simulator.backup());
  EXPECT_EQ(backup.path.parent_path(), dir.path() / "backups");
  EXPECT_TRUE(backup.filename.starts_with("ricoh_")) << backup.filename;
  EXPECT_TRUE(backup.filename.ends_with("_addressbook.udf")) << backup.filename;
  // The timestamp varies from run to run, so only its length is checked, with letters standing in
  // for the digits.
  EXPECT_EQ(backup.filename.size(), std::string("ricoh_YYYYMMDD_HHMMSS_addressbook.udf").size());
  // Exactly one file, so no temporary one may remain beside the finished backup.
  EXPECT_EQ(files_in(dir.path() / "backups"), std::vector<std::string>{backup.filename});
  EXPECT_EQ(simulator.logouts(), 1);

  auto requests = simulator.requests();
  std::vector<std::string> targets;
  // Cuts off the query; without a '?' find returns npos and substr keeps the whole target.
  for (const auto& r : requests) targets.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
  ASSERT_GE(targets.size(), 7u);
  EXPECT_EQ(targets[3], "GET /web/entry/en/address/adrsList.cgi");
  EXPECT_EQ(targets[4], "GET /web/entry/en/address/adrsMaintenance.cgi");
  EXPECT_EQ(targets[5], "GET /web/entry/en/address/adrsFileDownload.cgi/abook.udf");
  EXPECT_EQ(requests[4].headers.at("Referer"), "http://192.168.77.10/web/entry/en/address/adrsList.cgi");
  // The download names the maintenance page as its origin, with the query and token that page was
  // fetched with.
  EXPECT_TRUE(requests[5].headers.at("Referer").starts_with("http://192.168.77.10/web/entry/en/address/adrsMaintenance.cgi?mode=BACKUP&wimToken="));
}

TEST(RicohWebImageMonitor, DownloadNameIsFullyEncoded) {
  RicohSimulatorOptions options = device();
  // Only the last component goes into the URL, fully escaped: "my book+1.udf" becomes
  // "my%20book%2B1.udf". A bare '+' could be read as a space.
  options.backup_control_path = "/var/ab/my book+1.udf";
  // The device tries to lead the file two directories up. Only "escape.udf" may be used, as the
  // ending of the local name, and the file must stay in the chosen directory.
  options.backup_disposition_name = "../../escape.udf";
  QUORVAN_START_RICOH(simulator, options);
  TempDir dir;
  RicohWebImageMonitorClient client("192.168.77.10", "admin", "s3cret", std::nullopt, 10.0, Deadline::after(30));
  client.login();
  RicohAddressBookBackup backup = client.download_address_book_backup(dir.path());
  auto lines = simulator.request_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /web/entry/en/address/adrsFileDownload.cgi/my%20book%2B1.udf"),
            lines.end());
  EXPECT_TRUE(backup.filename.ends_with("_escape.udf"));
  EXPECT_EQ(backup.path.parent_path(), dir.path());
}

struct DownloadFault {
  const char* name;
  sim::RicohFaults faults;
  std::string message;
};
void PrintTo(const DownloadFault& c, std::ostream* out) { *out << c.name; }

sim::RicohFaults fault(void (*set)(sim::RicohFaults&)) {
  sim::RicohFaults faults;
  set(faults);
  return faults;
}

class RicohDownloadFaultTest : public testing::TestWithParam<DownloadFault> {};

// Each fault must give its own message, leave nothing on disk and end in time, even when the body
// never does.
TEST_P(RicohDownloadFaultTest, RefusesAndLeavesNoFile) {
  RicohSimulatorOptions options = device();
  options.faults = GetParam().faults;
  QUORVAN_START_RICOH(simulator, options);
  TempDir dir;
  auto started = std::chrono::steady_clock::now();
  // The two-second deadline is shorter than the ten-second timeout, so a body that keeps trickling
  // is ended by the deadline.
  RicohWebImageMonitorClient client("192.168.77.10", "admin", "s3cret", std::nullopt, 10.0, Deadline::after(2));
  client.login();
  EXPECT_EQ(wim_error([&] { client.download_address_book_backup(dir.path() / "out"); }), GetParam().message);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2100));
  EXPECT_EQ(files_in(dir.path() / "out"), std::vector<std::string>{}) << "a partial file was left";
  client.logout();
  // After a timeout the deadline is used up, so the log-out no longer reaches the device. The
  // other faults leave time for it and must give the session back.
  bool timed_out = GetParam().message.find("timed out") != std::string::npos;
  EXPECT_EQ(simulator.logouts(), timed_out ? 0 : 1);
}

// A length above the limit and a body without end give the same message, so trusting the announced
// length alone would not be enough. An HTML page in place of the backup is refused, not saved. The
// last two faults lie in the address list, which is read before the download.
INSTANTIATE_TEST_SUITE_P(
    Cases, RicohDownloadFaultTest,
    testing::Values(
        DownloadFault{"HtmlLoginPage", fault([](auto& f) { f.html_backup = true; }), "Address-book backup download failed."},
        DownloadFault{"LengthAboveLimit", fault([](auto& f) { f.backup_too_large = true; }),
                      "Address-book backup download was too large."},
        DownloadFault{"EndlessBody", fault([](auto& f) { f.backup_endless = true; }),
                      "Address-book backup download was too large."},
        DownloadFault{"TrickleBody", fault([](auto& f) { f.backup_trickle = true; }),
                      "Address-book backup download timed out."},
        DownloadFault{"NoBackupControl", fault([](auto& f) { f.no_backup_control = true; }),
                      "This firmware does not expose an address-book backup control."},
        DownloadFault{"UserLimit", fault([](auto& f) { f.user_limit = true; }),
                      "The printer has reached its Web Image Monitor user limit. Log out other Web Image Monitor "
                      "sessions, then try again."},
        DownloadFault{"OversizedAddressList", fault([](auto& f) { f.oversized_pages = true; }),
                      "Ricoh Web Image Monitor returned an invalid or oversized response."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RicohWebImageMonitor, BodyShorterThanItsLengthLeavesNoFile) {
  RicohSimulatorOptions options = device();
  options.faults.backup_lies_length = true;
  QUORVAN_START_RICOH(simulator, options);
  TempDir dir;
  RicohWebImageMonitorClient client("192.168.77.10", "admin", "s3cret", std::nullopt, 10.0, Deadline::after(10));
  client.login();
  // A broken transfer surfaces as HttpClientError, not as the RicohWimError that the refusals
  // above use.
  EXPECT_THROW(client.download_address_book_backup(dir.path()), HttpClientError);
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{});
}

TEST(RicohWebImageMonitor, UserLimitComesBeforeAnyMaintenanceRequest) {
  RicohSimulatorOptions options = device();
  options.faults.user_limit = true;
  QUORVAN_START_RICOH(simulator, options);
  RicohWebImageMonitorClient client("192.168.77.10", "admin", "s3cret", std::nullopt, 10.0, Deadline::after(10));
  client.login();
  TempDir dir;
  // Content that is accepted as a backup, so that the refusal can come only from the user limit.
  auto file = dir.write("book.udf", "RABK-data");
  EXPECT_NE(wim_error([&] { client.restore_address_book(file); }).find("user limit"), std::string::npos);
  // The limit has to be noticed on the address list, before the restore touches the maintenance
  // pages.
  for (const auto& line : simulator.request_lines()) EXPECT_EQ(line.find("adrsMaintenance"), std::string::npos);
}

TEST(RicohWebImageMonitor, RejectedLoginAndUnreachableDevice) {
  QUORVAN_START_RICOH(simulator, device());
  RicohWebImageMonitorClient wrong("192.168.77.10", "admin", "nope", std::nullopt, 10.0, Deadline::after(10));
  EXPECT_EQ(wim_error([&] { wrong.login(); }), "Web Image Monitor login was rejected.");
  // No device has this address, so the error comes from the connection and not from a rejected
  // password.
  RicohWebImageMonitorClient absent("192.168.77.11", "admin", "s3cret", std::nullopt, 1.0, Deadline::after(10));
  EXPECT_THROW(absent.login(), HttpConnectionError);
  absent.logout();  // never throws
  // Already expired when built: log-in must report the timeout itself, although the device at this
  // address does answer.
  RicohWebImageMonitorClient expired("192.168.77.10", "admin", "s3cret", std::nullopt, 10.0, Deadline::after(0));
  EXPECT_EQ(wim_error([&] { expired.login(); }), "Ricoh Web Image Monitor operation timed out.");
}

TEST(RicohWebImageMonitor, RestoreUploadsTheFileWithTheMainformFields) {
  QUORVAN_START_RICOH(simulator, device());
  TempDir dir;
  // 100005 bytes, one of them a control character, so that a cut or altered upload would show in
  // the comparison below.
  std::string content = "RABK\x01" + std::string(100000, 'q');
  auto file = dir.write("saved book.udf", content);
  RicohWebImageMonitorClient client("192.168.77.10", "admin", "s3cret", std::nullopt, 10.0, Deadline::after(30));
  client.login();
  RicohAddressBookRestoreResult result = client.restore_address_book(file);
  client.logout();
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.message, "Address-book restore accepted by the printer.");
  EXPECT_EQ(simulator.restored_backup(), content);

  auto requests = simulator.requests();
  std::vector<std::string> lines = simulator.request_lines();
  // Gives the position of a line, or lines.size() if it is absent. The three ASSERT_LT checks
  // therefore prove both the order and, through the last one, that all three requests were made.
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  std::size_t restore_page = at("POST /web/entry/en/address/adrsUploadFile.cgi");
  std::size_t status = at("GET /web/entry/en/address/adrsGetUploadStatus.cgi");
  std::size_t upload = at("POST /web/entry/en/address/adrsFileUpload.cgi");
  ASSERT_LT(restore_page, status);
  ASSERT_LT(status, upload);
  ASSERT_LT(upload, lines.size());
  // Both vectors list the same requests in the same order, so a position found in lines is valid
  // here too.
  const std::string& form = requests[restore_page].body;
  EXPECT_TRUE(form.starts_with("wimToken=")) << form;
  EXPECT_NE(form.find("&mode=BACKUP&kind=RESTORE&keepIndex=1"), std::string::npos) << form;
  // The restore keeps the index numbers, and no field name or value may mention overwriting.
  EXPECT_EQ(form.find("overwrite"), std::string::npos);
  EXPECT_EQ(requests[status].target, "/web/entry/en/address/adrsGetUploadStatus.cgi?mode=BACKUP&kind=RESTORE");
  EXPECT_EQ(requests[upload].headers.at("Referer"), "http://192.168.77.10/web/entry/en/address/adrsUploadFile.cgi");
  EXPECT_EQ(simulator.restored_filename(), "saved book.udf");
}

struct RestoreCase {
  const char* name;
  std::string content;  // the file to restore ("" with missing=true: no file)
  bool missing;
  sim::RicohFaults faults;
  std::string message;
  // Comes last and has a default, so rows with literal content can leave it out.
  std::size_t filler_bytes = 0;  // when set, the file holds this many bytes instead
};
void PrintTo(const RestoreCase& c, std::ostream* out) { *out << c.name; }

class RicohRestoreFaultTest : public testing::TestWithParam<RestoreCase> {};

TEST_P(RicohRestoreFaultTest, Refuses) {
  const RestoreCase& c = GetParam();
  RicohSimulatorOptions options = device();
  options.faults = c.faults;
  QUORVAN_START_RICOH(simulator, options);
  TempDir dir;
  // A missing file gets a path that is never written. Otherwise a filler size other than zero
  // takes precedence over content.
  fs::path file = c.missing ? dir.path() / "missing.udf"
                            : dir.write("book.udf", c.filler_bytes ? std::string(c.filler_bytes, 'b') : c.content);
  RicohWebImageMonitorClient client("192.168.77.10", "admin", "s3cret", std::nullopt, 10.0, Deadline::after(20));
  client.login();
  EXPECT_EQ(wim_error([&] { client.restore_address_book(file); }), c.message);
  client.logout();
  // Only where the device itself reports the failure has the file been sent, so only then does it
  // hold the content. In the other cases the refusal must come before the upload.
  EXPECT_EQ(simulator.restored_backup(), c.faults.restore_fails ? c.content : "");
}

// The HTML case starts with a blank, a line feed and capital letters, so the check has to ignore
// leading whitespace and case. 33554433 is 32 MiB plus one byte: 32 * 1024 * 1024 = 33554432. An
// idle upload status must stop the restore before the file is sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, RicohRestoreFaultTest,
    testing::Values(
        RestoreCase{"Missing", "", true, {}, "The selected address-book backup cannot be read."},
        RestoreCase{"Empty", "", false, {}, "The selected file is not a valid Ricoh address-book backup. Create a new backup before restoring."},
        RestoreCase{"Html", " \n<HTML><body>login</body></html>", false, {},
                    "The selected file is not a valid Ricoh address-book backup. Create a new backup before restoring."},
        RestoreCase{"TooLarge", "", false, {}, "The selected address-book backup is too large.", 33554433},
        RestoreCase{"NoRestoreControl", "RABK", false, fault([](auto& f) { f.no_backup_control = true; }),
                    "This firmware does not expose an address-book restore control."},
        RestoreCase{"UploadNotInitialised", "RABK", false, fault([](auto& f) { f.restore_status_idle = true; }),
                    "The printer did not initialize the address-book restore upload."},
        RestoreCase{"DeviceSaysFailed", "RABK", false, fault([](auto& f) { f.restore_fails = true; }),
                    "Failed to restore the address book."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvan
