// The product's device clients against the device simulators' hostile switches, each simulator
// behind its hostile front on a private network: a head dribbled a byte at a time, an endless
// chunked body, a gzip bomb, a 100,000-level JSON, a page of the size cap aimed at the parsers,
// a 1 MiB header line, and silence. Every call ends within its deadline plus 250 ms with the
// message (or result) its contract names.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../../tools/canon-remote-ui-simulator/canon_remote_ui_simulator.h"
#include "../../tools/pantum-simulator/pantum_address_book_simulator.h"
#include "../../tools/ricoh-wim-simulator/ricoh_wim_simulator.h"
#include "core/canon/canon_address_book_manager.h"
#include "core/deadline.h"
#include "core/device/bounded_http.h"
#include "core/hard_deadline.h"
#include "core/pantum/pantum_health.h"
#include "core/pantum/pantum_scan_destination.h"
#include "core/ricoh/ricoh_scan_destination.h"
#include "core/ricoh/ricoh_web_image_monitor.h"
#include "support/captured_log.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace quorvan {
namespace {

using sim::HostileSwitch;

constexpr const char* DEVICE = "192.168.77.10";
constexpr double DEADLINE_SECONDS = 1.0;
constexpr double GRACE_SECONDS = 0.25;
// Enough for a Ricoh set-up to get past its log-in.
constexpr double LOGGED_IN_SECONDS = 2.5;
// Enough for the Canon workflow to fetch and scan a 1 MiB page several times on a loaded machine.
constexpr double PAGE_WALK_SECONDS = 3.0;

// A simulator on a free loopback port behind a hostile front on DEVICE:80 with one switch.
template <class Simulator, class Options>
class HostileDevice {
 public:
  HostileDevice(const Options& options, const HostileSwitch& hostile, sim::HostilePageMaker page)
      : simulator_(options), front_({hostile}, std::move(page), "127.0.0.1", simulator_.start_on_free_port("127.0.0.1")) {
    front_.start(DEVICE, 80);
  }
  int hostile_answers() const { return front_.hostile_answers(); }

 private:
  Simulator simulator_;
  sim::HostileDeviceFront front_;
};

using HostileRicoh = HostileDevice<sim::RicohWimSimulator, sim::RicohSimulatorOptions>;
using HostileCanon = HostileDevice<sim::CanonRemoteUiSimulator, sim::CanonSimulatorOptions>;
using HostilePantum = HostileDevice<sim::PantumAddressBookSimulator, sim::PantumSimulatorOptions>;

// One switch and what the client must end with: its result, or the message it throws.
struct Case {
  std::string hostile;  // NAME or NAME@PATH, as on the simulators' command lines
  std::string outcome;
  double deadline = DEADLINE_SECONDS;
};

// Every case on a device of its own: the call ends within the deadline plus the grace, with
// the outcome of the table, and the hostile answer was really given.
template <class Device>
void expect_bounded(const std::vector<Case>& cases, const std::function<std::unique_ptr<Device>(const HostileSwitch&)>& start,
                    const std::function<std::string(const Deadline&)>& call) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostile);
    std::unique_ptr<Device> device = start(sim::parse_hostile_switch(c.hostile));
    auto started = std::chrono::steady_clock::now();
    std::string outcome;
    try {
      outcome = call(Deadline::after(c.deadline));
    } catch (const std::exception& error) {
      outcome = std::string("thrown: ") + error.what();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_LE(seconds, c.deadline + GRACE_SECONDS);
    EXPECT_GE(device->hostile_answers(), 1);
  }
}

// The text of the last error line of the progress log, or "" when there is none.
std::string last_error(const CapturedLog& log) {
  std::string last;
  for (const std::string& line : log.lines())
    if (line.starts_with("error: ERROR: ")) last = line.substr(14);
  return last;
}

const std::string RICOH_TIMEOUT = "thrown: Ricoh Web Image Monitor operation timed out.";
const std::string RICOH_INVALID = "thrown: Ricoh Web Image Monitor returned an invalid or oversized response.";

std::unique_ptr<HostileRicoh> start_ricoh(const HostileSwitch& hostile) {
  sim::RicohSimulatorOptions options;
  options.backup_bytes = 4096;
  return std::make_unique<HostileRicoh>(options, hostile, sim::ricoh_hostile_page);
}

TEST(HostileSimulators, RicohScanDestinationSetup) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK(std::string(DEVICE) + "/24");
  const std::string failed = "false: Printer configuration failed (";
  const std::string retry = "). Retry setup after checking printer access.";
  expect_bounded<HostileRicoh>(
      {{"dribbled_head", failed + "TimeoutError" + retry},
       {"endless_chunked", failed + "BoundedHttpError" + retry},
       {"gzip_bomb", failed + "BoundedHttpError" + retry},
       {"deep_json", "false: Could not find wimToken in login form. Printer firmware may differ."},
       {"hostile_page", "false: Could not find wimToken in login form. Printer firmware may differ."},
       {"huge_header", failed + "HttpClientError" + retry},
       {"hang", failed + "TimeoutError" + retry},
       // Logged in (which pauses a second), the entry list or the wizard's answers are hostile.
       {"hostile_page@/web/entry/en/address/adrsListLoadEntry.cgi",
        "false: Printer returned an unreadable address list; no entry was added.", LOGGED_IN_SECONDS},
       {"deep_json@/web/entry/en/address/adrsSetUserWizard.cgi",
        "false: Printer rejected Step 1 (BASE). Check the entry name and administrator permissions.",
        LOGGED_IN_SECONDS}},
      start_ricoh, [](const Deadline& deadline) {
        CapturedLog log;
        RicohScanDestinationRequest request;
        request.ip_address = DEVICE;
        request.smb_path = "\\\\PC-01\\ScanFolder";
        request.username = "scan";
        request.password = "s3cret";
        request.deadline = deadline;
        RicohSetupResult result = configure_printer(request);
        return to_string(result) + ": " + last_error(log);
      });
}

TEST(HostileSimulators, RicohAddressBookBackup) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK(std::string(DEVICE) + "/24");
  const std::string download = "@/web/entry/en/address/adrsFileDownload.cgi";
  expect_bounded<HostileRicoh>(
      {{"dribbled_head", RICOH_TIMEOUT},
       {"endless_chunked", RICOH_INVALID},
       {"gzip_bomb", RICOH_INVALID},
       {"deep_json", "thrown: Could not load Web Image Monitor login form."},
       {"hostile_page", "thrown: Could not load Web Image Monitor login form."},
       {"huge_header", "thrown: Out of memory"},
       {"hang", RICOH_TIMEOUT},
       // Logged in, the backup download itself is hostile.
       {"dribbled_head" + download, "thrown: Address-book backup download timed out."},
       {"endless_chunked" + download, "thrown: Address-book backup download was too large."},
       {"gzip_bomb" + download, "thrown: Address-book backup download was too large."},
       {"deep_json" + download, "saved 200000 bytes"},  // a backup's format is the device's own
       {"hostile_page" + download, "thrown: Address-book backup download failed."},
       {"huge_header" + download, "thrown: Out of memory"},
       {"hang" + download, "thrown: Address-book backup download timed out."}},
      start_ricoh, [](const Deadline& deadline) {
        TempDir folder;
        RicohWebImageMonitorClient client(DEVICE, "admin", "", std::nullopt, 10.0, deadline);
        client.login();
        RicohAddressBookBackup backup = client.download_address_book_backup(folder.path());
        return "saved " + std::to_string(backup.size_bytes) + " bytes";
      });
}

std::unique_ptr<HostileCanon> start_canon(const HostileSwitch& hostile) {
  sim::CanonSimulatorOptions options;
  options.lists[1] = "# Canon address list\nobjectclass,cn,cnread,indxid\n";
  return std::make_unique<HostileCanon>(options, hostile, sim::canon_hostile_page);
}

TEST(HostileSimulators, CanonAddressBookEntry) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK(std::string(DEVICE) + "/24");
  const std::string export_path = "@/rps/abook.csv";
  const std::string unreachable =
      "remote_ui_unreachable: Cannot reach Canon Remote UI. Windows SMB setup is complete, but the Canon address "
      "book entry could not be added automatically. Details: http://192.168.77.10/ ";
  const std::string no_https = "; https://192.168.77.10/ connection refused or host unreachable";
  const std::string no_export = "export: Could not export Canon address book. Update aborted.";
  expect_bounded<HostileCanon>(
      {// A deadline expiry while connecting is not a result: it reaches the caller.
       {"dribbled_head", "thrown: " + std::string(HARD_DEADLINE_TIMEOUT_MESSAGE)},
       {"endless_chunked", unreachable + "failed: Canon response exceeded the permitted size." + no_https},
       {"gzip_bomb", unreachable + "failed: Canon response exceeded the permitted size." + no_https},
       {"deep_json", unreachable + "returned HTTP 200 but did not look like Canon Remote UI" + no_https},
       {"hostile_page",
        "manual_required: Address book import/export page was not detected for this Canon model. Manual Remote UI "
        "registration or a model-specific selector module is required.",
        PAGE_WALK_SECONDS},
       {"huge_header", unreachable + "failed: Out of memory" + no_https},
       {"hang", "thrown: " + std::string(HARD_DEADLINE_TIMEOUT_MESSAGE)},
       // Connected and logged in, the address-list export is hostile: every fault, the deadline
       // included, ends the export with nothing.
       {"dribbled_head" + export_path, no_export},
       {"endless_chunked" + export_path, no_export},
       {"gzip_bomb" + export_path, no_export},
       {"deep_json" + export_path, no_export},
       {"hostile_page" + export_path, no_export},
       {"huge_header" + export_path, no_export},
       {"hang" + export_path, no_export}},
      start_canon, [](const Deadline& deadline) {
        TempDir backups;
        DeviceConnection connection;
        connection.host = DEVICE;
        connection.username = "7654321";
        connection.password = "7654321";
        connection.use_https = false;
        CanonAddressBookEntry entry;
        entry.display_name = "ScanFolder";
        entry.smb_path = "\\\\PC-01\\ScanFolder";
        entry.username = "scan";
        entry.password = "s3cret";
        CanonAddressBookManager manager(connection, backups.path(), std::nullopt, deadline);
        CanonAddressBookResult result = manager.create_or_update_entry(entry);
        return result.workflow + ": " + result.message;
      });
}

std::unique_ptr<HostilePantum> start_pantum(const HostileSwitch& hostile) {
  return std::make_unique<HostilePantum>(sim::PantumSimulatorOptions{}, hostile, sim::pantum_hostile_page);
}

TEST(HostileSimulators, PantumScanDestination) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK(std::string(DEVICE) + "/24");
  const std::string save = "@/SetProperties.cgi";
  // Only a response beyond the cap is thrown; everything else is a result code.
  const std::string too_large = "thrown: " + std::string(HTTP_SIZE_EXCEEDED_MESSAGE);
  expect_bounded<HostilePantum>(
      {{"dribbled_head", PANTUM_DEVICE_ERROR},
       {"endless_chunked", too_large},
       {"gzip_bomb", too_large},
       {"deep_json", PANTUM_DEVICE_ERROR},
       {"hostile_page", PANTUM_DEVICE_ERROR},
       {"huge_header", PANTUM_DEVICE_ERROR},
       {"hang", PANTUM_DEVICE_ERROR},
       // The address book reads; the save answer is hostile.
       {"dribbled_head" + save, PANTUM_DEVICE_ERROR},
       {"endless_chunked" + save, too_large},
       {"gzip_bomb" + save, too_large},
       {"deep_json" + save, PANTUM_SAVE_FAILED},
       {"hostile_page" + save, PANTUM_SAVE_FAILED},
       {"huge_header" + save, PANTUM_DEVICE_ERROR},
       {"hang" + save, PANTUM_DEVICE_ERROR}},
      start_pantum, [](const Deadline& deadline) {
        PantumScanRequest request;
        request.printer_ip = DEVICE;
        request.smb_path = "\\\\PC-01\\ScanFolder";
        request.username = "scan";
        request.password = "s3cret";
        request.entry_name = "ScanFolder";
        request.admin_username = "admin";
        request.admin_password = "admin";
        return configure_pantum_scan(request, deadline).code;
      });
}

TEST(HostileSimulators, PantumHealth) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK(std::string(DEVICE) + "/24");
  const std::string timed_out = "thrown: " + std::string(HARD_DEADLINE_TIMEOUT_MESSAGE);
  const std::string too_large = "thrown: " + std::string(HTTP_SIZE_EXCEEDED_MESSAGE);
  expect_bounded<HostilePantum>(
      {{"dribbled_head", timed_out},
       {"endless_chunked", too_large},
       {"gzip_bomb", too_large},
       {"deep_json", too_large},  // 200,000 bytes, above the status page's cap
       // A product name whose quote never closes, 128 KiB long, is no product name.
       {"hostile_page", "thrown: Unsupported Pantum model"},
       {"huge_header", "thrown: Out of memory"},  // libcurl's word for a header line past its limit
       {"hang", timed_out}},
      start_pantum, [](const Deadline& deadline) { return read_pantum_health(DEVICE, deadline).dump(); });
}

TEST(HostileSimulators, SwitchesOnTheCommandLine) {
  struct Parse {
    const char* text;
    const char* answer;  // nullptr: refused
    const char* path;
  };
  const Parse parses[] = {
      {"hang", "hang", ""},
      {"gzip_bomb@/rps/abook.csv", "gzip_bomb", "/rps/abook.csv"},
      {"dribbled_head@/", "dribbled_head", "/"},
      {"slow", nullptr, ""},
      {"hang@rps", nullptr, ""},  // a path begins with /
      {"", nullptr, ""},
  };
  for (const Parse& p : parses) {
    SCOPED_TRACE(p.text);
    if (!p.answer) {
      EXPECT_THROW(sim::parse_hostile_switch(p.text), std::invalid_argument);
      continue;
    }
    HostileSwitch parsed = sim::parse_hostile_switch(p.text);
    EXPECT_STREQ(sim::hostile_answer_name(parsed.answer), p.answer);
    EXPECT_EQ(parsed.path, p.path);
  }

  // Each simulator lists the switches and refuses an unknown one as a usage error.
  TempDir dir;
  const std::string out = (dir.path() / "out.txt").string();
  struct Tool {
    const char* name;
    std::vector<std::string> refused;
  };
  const Tool tools[] = {{"ricoh-wim-simulator", {"--hostile", "slow"}},
                        {"pantum-simulator", {"--hostile", "slow"}},
                        {"canon-remote-ui-simulator", {"--hostile", "slow"}},
                        {"canon-remote-ui-simulator", {"--hostile", "hang", "--https-port", "8443"}}};
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    const std::string program = std::string(QUORVAN_BINARY_DIR) + "/tools/" + tool.name;
    ASSERT_EQ(wait_exit(spawn_with_output({program, "--help"}, out)), 0);
    std::ifstream in(out);
    std::string help((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(help.find("--hostile NAME[@PATH]"), std::string::npos) << help;
    std::vector<std::string> args = tool.refused;
    args.insert(args.begin(), program);
    EXPECT_EQ(wait_exit(spawn_with_output(args, out)), 2);
  }
}

}  // namespace
}  // namespace quorvan
