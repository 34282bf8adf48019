/*
 * Exercises configure_pantum_scan, which checks its arguments, reads the device's address book,
 * saves one entry and reads the book again to confirm it. Apart from the argument table, the tests
 * run it over HTTP against a simulator and look at three things: the returned code, the requests
 * the device received and the entries it holds afterwards. The helpers build a valid request and a
 * matching device, and each test then changes the one thing it is about. The simulator must be
 * listening before a run, except where a failed connection is the point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../tools/pantum-simulator/pantum_address_book_simulator.h"
#include "core/base64.h"
#include "core/pantum/pantum_address_book.h"
#include "core/pantum/pantum_scan_destination.h"
#include "support/private_network.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

constexpr const char* DEVICE = "192.168.77.40";
// Both passwords are distinctive strings, so that a search of the log text can tell whether either
// one leaked into it.
constexpr const char* SCAN_PASSWORD = "Sc4n-Secret!";
constexpr const char* ADMIN_PASSWORD = "Adm1n-Secret";

using sim::PantumAddressBookSimulator;
using sim::PantumEntry;
using sim::PantumSimulatorOptions;

// The accepted baseline. It leaves both duplicate flags alone, so a name that is already taken is
// refused unless a test sets one of them.
PantumScanRequest valid_request() {
  PantumScanRequest request;
  request.printer_ip = DEVICE;
  request.smb_path = "\\\\DESKTOP-1\\ScanFolder";
  request.username = "scan";
  request.password = SCAN_PASSWORD;
  request.entry_name = "Scan";
  request.admin_username = "admin";
  request.admin_password = ADMIN_PASSWORD;
  return request;
}

// The administrator password equals the one in valid_request, so access works unless a test
// changes either side.
PantumSimulatorOptions device_with(std::vector<PantumEntry> entries = {}) {
  PantumSimulatorOptions options;
  options.admin_password = ADMIN_PASSWORD;
  options.entries = std::move(entries);
  return options;
}

// Address, path, user and password all differ from those of valid_request, which lets
// holds_request_values tell a freshly written entry from an old one with the same name.
PantumEntry entry(const std::string& name, const std::string& record_id = "") {
  PantumEntry e;
  e.name = name;
  e.addr = "OLD-HOST";
  e.path = "/Old";
  e.user = "olduser";
  e.pswd = "oldpw";
  e.record_id = record_id;
  return e;
}

// No record numbers are given here; FullAddressBook relies on Entry7 being reachable as record 7.
std::vector<PantumEntry> numbered(int count) {
  std::vector<PantumEntry> entries;
  for (int i = 0; i < count; ++i) entries.push_back(entry("Entry" + std::to_string(i)));
  return entries;
}

// Returns the property name of each save in the order received. The value is Base64 and may end in
// '=' padding, so the cut is made at the first '=' and not the last.
std::vector<std::string> posts(const PantumAddressBookSimulator& simulator) {
  std::vector<std::string> properties;
  for (const auto& r : simulator.requests())
    if (r.method == "POST") properties.push_back(r.body.substr(0, r.body.find('=')));
  return properties;
}

// The server and share are literals, so this fits only requests that keep the smb_path of
// valid_request. The record number is left out and has to be checked separately.
bool holds_request_values(const PantumEntry& e, const PantumScanRequest& request) {
  return e.name == request.entry_name && e.addr == "DESKTOP-1" && e.path == "/ScanFolder" && e.port == "445" &&
         e.anony == "0" && e.user == request.username && e.pswd == request.password;
}

PantumResult run(const PantumScanRequest& request, double seconds = 10.0) {
  return configure_pantum_scan(request, Deadline::after(seconds));
}

// Collects the progress lines logged while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    // The callback holds its own share of the buffer instead of a pointer to this object, so a
    // call that outlasts the object still writes to live memory.
    logger().add_callback([lines = lines_](const std::string& message, const std::string&) {
      // Messages may be logged from another thread, such as the simulator's, while text() is
      // reading.
      std::lock_guard lock(lines->mutex);
      lines->text += message + "\n";
    });
  }
  // Clears every callback of the logger, not just this one, so two captures cannot overlap.
  ~CapturedLog() { logger().clear_callbacks(); }
  std::string text() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->text;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::string text;
  };
  // Set up before the constructor body runs, which is why the lambda there can already copy it.
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// A macro and not a function because it declares the simulator in the calling test's own scope,
// where it lives until the test ends. Tests that loop over cases write these steps out, since they
// need a new simulator each time round.
#define START_PANTUM(simulator, options)                  \
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.40/24");    \
  PantumAddressBookSimulator simulator(options);          \
  simulator.start(DEVICE, 80)

TEST(PantumArguments, ChecksEveryArgument) {
  struct Case {
    const char* name;
    // A function and not a value, because the cases on the order of checks have to alter two
    // fields at once.
    std::function<void(PantumScanRequest&)> change;
    std::string expected;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"shared address space", [](auto& r) { r.printer_ip = "100.64.0.9"; }, ""},
      {"benchmarking range", [](auto& r) { r.printer_ip = "198.18.0.1"; }, ""},
      {"public address", [](auto& r) { r.printer_ip = "8.8.8.8"; }, "invalid_request"},
      {"global exception in 192.0.0.0/24", [](auto& r) { r.printer_ip = "192.0.0.9"; }, "invalid_request"},
      {"loopback", [](auto& r) { r.printer_ip = "127.0.0.1"; }, "invalid_request"},
      {"link-local", [](auto& r) { r.printer_ip = "169.254.10.1"; }, "invalid_request"},
      {"unspecified", [](auto& r) { r.printer_ip = "0.0.0.0"; }, "invalid_request"},
      {"leading zero", [](auto& r) { r.printer_ip = "192.168.077.40"; }, "invalid_request"},
      {"host name", [](auto& r) { r.printer_ip = "printer.local"; }, "invalid_request"},
      {"IPv6", [](auto& r) { r.printer_ip = "fd00::1"; }, "invalid_request"},
      {"share with space", [](auto& r) { r.smb_path = "\\\\DESKTOP-1\\Scan Folder"; }, ""},
      {"server by private address", [](auto& r) { r.smb_path = "\\\\192.168.77.5\\Scans"; }, ""},
      {"63-character server", [](auto& r) { r.smb_path = "\\\\" + std::string(63, 'h') + "\\S"; }, ""},
      {"64-character server", [](auto& r) { r.smb_path = "\\\\" + std::string(64, 'h') + "\\S"; }, "invalid_request"},
      {"63-character share", [](auto& r) { r.smb_path = "\\\\H\\" + std::string(63, 's'); }, ""},
      {"64-character share", [](auto& r) { r.smb_path = "\\\\H\\" + std::string(64, 's'); }, "invalid_request"},
      {"subfolder", [](auto& r) { r.smb_path = "\\\\DESKTOP-1\\ScanFolder\\in"; }, "invalid_request"},
      {"trailing backslash", [](auto& r) { r.smb_path = "\\\\DESKTOP-1\\ScanFolder\\"; }, "invalid_request"},
      {"no share", [](auto& r) { r.smb_path = "\\\\DESKTOP-1"; }, "invalid_request"},
      {"one leading backslash", [](auto& r) { r.smb_path = "\\DESKTOP-1\\ScanFolder"; }, "invalid_request"},
      {"forward slashes", [](auto& r) { r.smb_path = "//DESKTOP-1/ScanFolder"; }, "invalid_request"},
      {"server by public address", [](auto& r) { r.smb_path = "\\\\8.8.8.8\\Scans"; }, "invalid_request"},
      {"server by octal address", [](auto& r) { r.smb_path = "\\\\010.8.8.8\\Scans"; }, "invalid_request"},
      {"server by hex address", [](auto& r) { r.smb_path = "\\\\0x08080808\\Scans"; }, "invalid_request"},
      {"server by plain number", [](auto& r) { r.smb_path = "\\\\134744072\\Scans"; }, "invalid_request"},
      {"server starting with hyphen", [](auto& r) { r.smb_path = "\\\\-host\\Scans"; }, "invalid_request"},
      {"server with underscore", [](auto& r) { r.smb_path = "\\\\my_host\\Scans"; }, "invalid_request"},
      {"share starting with underscore", [](auto& r) { r.smb_path = "\\\\H\\_Scans"; }, "invalid_request"},
      {"share with dollar", [](auto& r) { r.smb_path = "\\\\H\\Scans$"; }, "invalid_request"},
      {"32-character entry name", [](auto& r) { r.entry_name = std::string(31, 'n') + "ß"; }, ""},
      {"33-character entry name", [](auto& r) { r.entry_name = std::string(33, 'n'); }, "invalid_request"},
      {"empty entry name", [](auto& r) { r.entry_name = ""; }, "invalid_request"},
      {"blank entry name", [](auto& r) { r.entry_name = "   "; }, "invalid_request"},
      {"entry name with tab", [](auto& r) { r.entry_name = "a\tb"; }, "invalid_request"},
      {"128-character user", [](auto& r) { r.username = std::string(128, 'u'); }, ""},
      {"129-character user", [](auto& r) { r.username = std::string(129, 'u'); }, "invalid_request"},
      {"32-character password", [](auto& r) { r.password = std::string(32, 'p'); }, ""},
      {"33-character password", [](auto& r) { r.password = std::string(33, 'p'); }, "invalid_request"},
      {"empty password", [](auto& r) { r.password = ""; }, "invalid_request"},
      {"empty admin user", [](auto& r) { r.admin_username = ""; }, "auth_required"},
      {"empty admin password", [](auto& r) { r.admin_password = ""; }, "auth_required"},
      {"bad address before missing admin",
       [](auto& r) {
         // Two faults at once: the public address is reported, so it is checked before the missing
         // administrator password.
         r.printer_ip = "8.8.8.8";
         r.admin_password = "";
       },
       "invalid_request"},
      {"missing admin before admin lengths",
       [](auto& r) {
         // The user name is one character over its limit of 63, yet the missing password is
         // reported, so presence is checked before length.
         r.admin_username = std::string(64, 'a');
         r.admin_password = "";
       },
       "auth_required"},
      {"63-character admin user", [](auto& r) { r.admin_username = std::string(63, 'a'); }, ""},
      {"64-character admin user", [](auto& r) { r.admin_username = std::string(64, 'a'); }, "invalid_request"},
      {"64-character admin password", [](auto& r) { r.admin_password = std::string(64, 'p'); }, ""},
      {"65-character admin password", [](auto& r) { r.admin_password = std::string(65, 'p'); }, "invalid_request"},
      {"admin password with line feed", [](auto& r) { r.admin_password = "pw\nX-Injected: 1"; }, "invalid_request"},
  };
  for (const auto& c : cases) {
    // A fresh copy each time, so the changes of one case do not carry over to the next.
    PantumScanRequest request = valid_request();
    c.change(request);
    EXPECT_EQ(pantum_request_problem(request), c.expected) << c.name;
  }
}

TEST(PantumScanDestination, RefusedArgumentsSendNothing) {
  // The simulator runs even though nothing should reach it; its empty request list is what proves
  // that the refusal came before any connection.
  START_PANTUM(simulator, device_with());
  PantumScanRequest subfolder = valid_request();
  subfolder.smb_path = "\\\\DESKTOP-1\\ScanFolder\\in";
  EXPECT_EQ(run(subfolder), (PantumResult{false, "invalid_request"}));
  PantumScanRequest no_admin = valid_request();
  no_admin.admin_password = "";
  EXPECT_EQ(run(no_admin), (PantumResult{false, "auth_required"}));
  EXPECT_TRUE(simulator.requests().empty());
}

TEST(PantumScanDestination, AddsToAnEmptyAddressBook) {
  START_PANTUM(simulator, device_with());
  // Must exist before the run, as it only sees lines logged during its lifetime.
  CapturedLog log;
  PantumScanRequest request = valid_request();
  EXPECT_EQ(run(request), (PantumResult{true, "ok"}));

  // One read to find duplicates and a record number, one save, and one more read to confirm that
  // the entry is there.
  EXPECT_EQ(simulator.request_lines(),
            (std::vector<std::string>{"GET /shtml/omWifiScanDB.shtml?SMBINFO", "POST /SetProperties.cgi",
                                      "GET /shtml/omWifiScanDB.shtml?SMBINFO"}));
  auto requests = simulator.requests();
  for (const auto& r : requests) {
    // The credentials go with every request, the two reads included, and not just with the save.
    EXPECT_EQ(r.header("author"), encode_base64(std::string("admin:") + ADMIN_PASSWORD));
    EXPECT_EQ(r.header("Connection"), "close");
  }
  // The save is the second of the three requests, as the list of request lines above has
  // established.
  const auto& save = requests[1];
  EXPECT_FALSE(save.has_header("Content-Type")) << save.header("Content-Type");
  // The book is empty, so the entry goes to record 0. The body is the property name, '=' and the
  // Base64 text, sent without a Content-Type header.
  EXPECT_EQ(save.body,
            "omSmbinfoList.0=" + encode_base64("<omval#0>8<0><omval#1>Scan<1><omval#2>DESKTOP-1<2><omval#3>/ScanFolder"
                                               "<3><omval#4>445<4><omval#5>0<5><omval#6>scan<6><omval#7>" +
                                               std::string(SCAN_PASSWORD) + "<7>"));
  auto entries = simulator.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(holds_request_values(entries[0], request));
  EXPECT_EQ(entries[0].record_id, "0");

  std::string logged = log.text();
  // Finding this line shows that the capture worked; without it, the two checks that no password
  // was logged would also pass on an empty log.
  EXPECT_NE(logged.find("Pantum scan destination saved."), std::string::npos) << logged;
  EXPECT_EQ(logged.find(SCAN_PASSWORD), std::string::npos) << logged;
  EXPECT_EQ(logged.find(ADMIN_PASSWORD), std::string::npos) << logged;
}

TEST(PantumScanDestination, SameNameUnderEachDuplicateChoice) {
  // The device lists First, Scan and Straße under records 0, 5 and 1. Replacing Scan writes to -5,
  // which is its record number and not its position in the list. An added entry gets 3, the number
  // of entries present, and neither the unused 2 nor 6, the highest plus one. Names match
  // regardless of case, with "ß" equal to "ss", so STRASSE finds Straße. If both flags are set,
  // replacing wins, and a replace flag without a match simply adds.
  struct Case {
    const char* name;
    std::string entry_name;
    bool replace;
    bool force_add;
    PantumResult expected;
    std::vector<std::string> properties;
    std::size_t entries_after;
    std::string written_record;
  } cases[] = {
      {"no choice", "SCAN", false, false, {false, "duplicate_address_book_name"}, {}, 3, ""},
      {"case-folded match", "STRASSE", false, false, {false, "duplicate_address_book_name"}, {}, 3, ""},
      {"replace", "scan", true, false, {true, "ok"}, {"omSmbinfoList.-5"}, 3, "5"},
      {"force add", "Scan", false, true, {true, "ok"}, {"omSmbinfoList.3"}, 4, "3"},
      {"both flags replace", "Scan", true, true, {true, "ok"}, {"omSmbinfoList.-5"}, 3, "5"},
      {"no match, replace flag", "Other", true, false, {true, "ok"}, {"omSmbinfoList.3"}, 4, "3"},
  };
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.40/24");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PantumAddressBookSimulator simulator(device_with({entry("First", "0"), entry("Scan", "5"), entry("Straße", "1")}));
    simulator.start(DEVICE, 80);
    PantumScanRequest request = valid_request();
    request.entry_name = c.entry_name;
    request.replace_duplicate = c.replace;
    request.force_add_duplicate = c.force_add;
    EXPECT_EQ(run(request), c.expected);
    // Also covers the refused cases, where the list is empty because no save may be sent.
    EXPECT_EQ(posts(simulator), c.properties);
    auto entries = simulator.entries();
    EXPECT_EQ(entries.size(), c.entries_after);
    if (c.expected.success) {
      // Searched by content and not by name, since after a forced add the device holds two entries
      // called Scan and only the new one has these values.
      auto written = std::find_if(entries.begin(), entries.end(),
                                  [&](const PantumEntry& e) { return holds_request_values(e, request); });
      ASSERT_NE(written, entries.end());
      EXPECT_EQ(written->record_id, c.written_record);
    }
    // Frees the address and port for the simulator of the next case.
    simulator.stop();
  }
}

TEST(PantumScanDestination, FullAddressBook) {
  // With 60 entries the book takes no more, whether the name is new or a duplicate is forced in.
  // Replacing keeps the count at 60, so it is still allowed.
  struct Case {
    const char* name;
    bool replace;
    bool force_add;
    const char* entry_name;
    PantumResult expected;
  } cases[] = {
      {"new name", false, false, "Scan", {false, "address_book_full"}},
      {"force add of a match", false, true, "Entry7", {false, "address_book_full"}},
      {"replace of a match", true, false, "Entry7", {true, "ok"}},
  };
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.40/24");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PantumAddressBookSimulator simulator(device_with(numbered(60)));
    simulator.start(DEVICE, 80);
    PantumScanRequest request = valid_request();
    request.entry_name = c.entry_name;
    request.replace_duplicate = c.replace;
    request.force_add_duplicate = c.force_add;
    EXPECT_EQ(run(request), c.expected);
    // Entry7 is overwritten under its own record 7, and the two refusals must happen before
    // anything is posted.
    EXPECT_EQ(posts(simulator), c.expected.success ? std::vector<std::string>{"omSmbinfoList.-7"}
                                                   : std::vector<std::string>{});
    EXPECT_EQ(simulator.entries().size(), 60u);
    simulator.stop();
  }
}

TEST(PantumScanDestination, DeviceAnswersToTheSave) {
  // The read before the save succeeds in every case here; the fault lies in the answer to the save
  // or in the read that follows it. An answer other than an acknowledgement gives save_failed,
  // whereas an acknowledged entry that cannot be found again gives readback_failed. The read-back
  // compares exactly, unlike the search for duplicates, so a change of case alone makes it fail.
  struct Case {
    const char* name;
    std::function<void(sim::PantumFaults&)> fault;
    PantumResult expected;
  } cases[] = {
      {"double quotes", [](auto&) {}, {true, "ok"}},
      {"single quotes", [](auto& f) { f.single_quoted_answers = true; }, {true, "ok"}},
      {"result 1", [](auto& f) { f.refuse_saves = true; }, {false, "save_failed"}},
      {"result 1 in single quotes",
       [](auto& f) {
         f.refuse_saves = true;
         f.single_quoted_answers = true;
       },
       {false, "save_failed"}},
      {"status 500", [](auto& f) { f.save_status = 500; }, {false, "save_failed"}},
      {"read-back in another case", [](auto& f) { f.readback_changes_case = true; }, {false, "readback_failed"}},
      {"acknowledged but not stored", [](auto& f) { f.ignore_saves = true; }, {false, "readback_failed"}},
  };
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.40/24");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PantumSimulatorOptions options = device_with(numbered(2));
    // Has to happen before the simulator is built, because it is constructed from these options.
    c.fault(options.faults);
    PantumAddressBookSimulator simulator(options);
    simulator.start(DEVICE, 80);
    EXPECT_EQ(run(valid_request()), c.expected);
    // Exactly one save in every case, so a failed one is not repeated. The two entries already
    // there make 2 the next record.
    EXPECT_EQ(posts(simulator), std::vector<std::string>{"omSmbinfoList.2"});
    simulator.stop();
  }
}

TEST(PantumScanDestination, DeviceFailuresBecomeCodes) {
  // All of these fail on the first read or on what it returned, so nothing may be saved. Status
  // 401 and 403 both mean auth_failed, while other bad statuses, redirects and unreadable pages
  // become device_error.
  struct Case {
    const char* name;
    std::function<void(PantumSimulatorOptions&)> setup;
    PantumResult expected;
  } cases[] = {
      {"wrong password, 401", [](auto& o) { o.admin_password = "other"; }, {false, "auth_failed"}},
      {"wrong password, 403",
       [](auto& o) {
         o.admin_password = "other";
         o.faults.refusal_status = 403;
       },
       {false, "auth_failed"}},
      {"page status 500", [](auto& o) { o.faults.page_status = 500; }, {false, "device_error"}},
      {"page redirected elsewhere",
       [](auto& o) { o.faults.page_redirect = "http://192.168.77.99/shtml/omWifiScanDB.shtml?SMBINFO"; },
       {false, "device_error"}},
      {"page without the list", [](auto& o) { o.faults.no_address_book = true; }, {false, "device_error"}},
      {"broken Base64", [](auto& o) { o.faults.broken_base64 = true; }, {false, "device_error"}},
      {"record number above 255",
       [](auto& o) { o.entries = {entry("Scan", "256")}; },
       {false, "device_error"}},
      {"record number not decimal",
       [](auto& o) { o.entries = {entry("Scan", "0x1")}; },
       {false, "device_error"}},
  };
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.40/24");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PantumSimulatorOptions options = device_with();
    c.setup(options);
    PantumAddressBookSimulator simulator(options);
    simulator.start(DEVICE, 80);
    PantumScanRequest request = valid_request();
    // Makes the record number of the matching entry matter: "256" lies above the limit of 255 and
    // "0x1" is not decimal, so neither can name the property to replace. The other cases fail
    // before the flag plays a part.
    request.replace_duplicate = true;
    EXPECT_EQ(run(request), c.expected);
    EXPECT_TRUE(posts(simulator).empty());
    EXPECT_EQ(simulator.requests().size(), 1u) << "one read, never a redirect followed";
    simulator.stop();
  }
}

TEST(PantumScanDestination, TransportFailuresAndTime) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.40/24");
  // Has to come before the simulator starts, as it depends on the connection failing.
  EXPECT_EQ(run(valid_request()), (PantumResult{false, "device_error"})) << "nothing listens yet";

  PantumSimulatorOptions slow = device_with();
  // The answer takes 2 seconds, the deadline allows 0.3, and the limit checked below is 1 second.
  // A run that waited for the answer would therefore exceed the limit, while one that keeps to its
  // deadline has 0.7 seconds to spare.
  slow.faults.answer_delay_seconds = 2.0;
  PantumAddressBookSimulator simulator(slow);
  simulator.start(DEVICE, 80);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(valid_request(), 0.3), (PantumResult{false, "device_error"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));

  // Counted after the slow run, which may have left a request of its own. With no time left, the
  // next run must not add another.
  std::size_t before = simulator.requests().size();
  EXPECT_EQ(run(valid_request(), 0.0), (PantumResult{false, "device_error"}));
  EXPECT_EQ(simulator.requests().size(), before);
}

TEST(PantumScanDestination, OversizedPageIsThrown) {
  PantumSimulatorOptions options = device_with();
  options.faults.oversized_page = true;
  START_PANTUM(simulator, options);
  // Unlike the other device failures, this one leaves as an exception and not as a result code, so
  // callers have to be ready to catch it.
  EXPECT_THROW(run(valid_request()), BoundedHttpError);
  EXPECT_TRUE(posts(simulator).empty());
}

TEST(PantumScanDestination, CallersSessionStaysOpen) {
  START_PANTUM(simulator, device_with());
  // A session passed in still belongs to the caller: the run uses it for its requests but must not
  // close it, so that it can serve further ones.
  HttpSession session(false);
  EXPECT_EQ(configure_pantum_scan(valid_request(), Deadline::after(10), &session), (PantumResult{true, "ok"}));
  EXPECT_FALSE(session.closed());
}

}  // namespace
}  // namespace quorvan
