/*
 * Runs a whole printer job against a simulated Pantum device and checks both the result handed
 * back and the entry stored in the device. PantumJob supplies fixed answers for identifying the
 * printer and for setting up the computer, while the write to the device goes over the network to
 * the simulator. Each case starts its own simulator, runs one job, compares the outcome and stops
 * the simulator again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tools/pantum-simulator/pantum_address_book_simulator.h"
#include "core/automation/printer_automation.h"
#include "support/private_network.h"

namespace quorvan {
namespace {

// A printer job resolved to Pantum, with stand-ins for the computer's side and the real device
// writer against the simulator.
struct PantumJob {
  PrinterAutomationConfig config;
  Settings settings;
  PrinterAutomationOptions options;
  PrinterAutomationCollaborators collaborators;

  PantumJob() {
    config.printer_ip = "192.168.77.40";
    config.vendor = "Ricoh";  // the probed brand wins
    // This one is stored in the address book entry as pswd; the next one only has to match the
    // simulator's administrator password.
    config.scan_password = "Scan pass 1";
    config.pantum_admin_password = "pantum-admin";
    options.machine_profile_loader = [] { return Json::object(); };
    // Echoes the address it was asked about, and its brand is what leads the job to the Pantum
    // writer.
    collaborators.probe_identity = [](const std::string& ip, double, const Deadline&) {
      PrinterDevice device;
      device.ip = ip;
      device.brand = "Pantum";
      device.model = "CM230ADN";
      return device;
    };
    // The share path is the source of the values checked later: \\PC01\ScanFolder becomes the
    // address "PC01", the path "/ScanFolder" and the entry name "ScanFolder".
    collaborators.setup_system = [](const SetupSystemRequest&, const Deadline&) {
      return Json{{"user_created", true},        {"folder_created", true}, {"smb_configured", true},
                  {"driver_installed", true},    {"driver_result_code", "ok"}, {"scan_result_code", "ok"},
                  {"smb_path", "\\\\PC01\\ScanFolder"}, {"username", "scan"}};
    };
  }
  // Reads the members at the time of the call, so a test can still change the configuration after
  // construction.
  PrinterAutomationResult run() { return run_printer_configuration(config, settings, options, collaborators); }
};

TEST(PantumPipeline, JobWritesTheDestinationIntoTheDevice) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.40/24");
  struct Case {
    const char* name;
    std::string admin_password;
    std::vector<sim::PantumEntry> existing;
    bool success;
    std::string message;
    std::string code;
  } cases[] = {
      {"added", "pantum-admin", {}, true, "Printer configured.", "ok"},
      {"name taken", "pantum-admin", {{"ScanFolder", "OTHER", "/Old", "445", "0", "u", "p", ""}}, false,
       "This scan destination name already exists. Choose whether to replace it, add another entry, or use another "
       "name.",
       "duplicate_address_book_name"},
      {"administrator refused", "wrong", {}, false, "Pantum administrator login failed.", "auth_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::PantumSimulatorOptions options;
    options.admin_password = "pantum-admin";
    options.entries = c.existing;
    // A new device per case keeps an entry saved by one case from becoming a duplicate in the
    // next.
    sim::PantumAddressBookSimulator device(options);
    device.start("192.168.77.40", 80);
    PantumJob job;
    // The simulator keeps "pantum-admin", so the case that sends "wrong" is turned away at the
    // login.
    job.config.pantum_admin_password = c.admin_password;
    PrinterAutomationResult result = job.run();
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.message, c.message);
    // Vendor and share path are expected in the failing cases too, because both are known before
    // the device is written to.
    EXPECT_EQ(result.vendor, "Pantum");
    EXPECT_EQ(result.smb_path, "\\\\PC01\\ScanFolder");
    EXPECT_EQ(result.details["result_code"], c.code);
    if (c.success) {
      auto entries = device.entries();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].name, "ScanFolder");
      EXPECT_EQ(entries[0].addr, "PC01");
      EXPECT_EQ(entries[0].path, "/ScanFolder");
      EXPECT_EQ(entries[0].user, "scan");
      EXPECT_EQ(entries[0].pswd, "Scan pass 1");
    }
    // The next case listens on the same address and port, so this device has to let go of them
    // first.
    device.stop();
  }
}

}  // namespace
}  // namespace quorvan
