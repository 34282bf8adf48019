// A whole printer job resolved to Canon: the identity probe against an SNMP agent, the computer's
// setup through fake scripts, and the scan destination written into the Remote UI simulator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/canon/canon_csv_address_book.h"
#include "core/automation/printer_automation.h"
#include "simulated_canon.h"
#include "support/snmpd_agent.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

constexpr const char* PRINTER_ADDRESS = "192.168.77.10";
constexpr const char* SHARE = "\\\\PC01\\ScanFolder";
constexpr const char* SCAN_PASSWORD = "Scan pass 1!";

// Reads in binary mode so that line endings reach the simulator unchanged. A file that cannot be
// opened gives an empty string, not an error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVAN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(CanonPipelineJob, JobResolvedToCanonWritesTheDestinationThroughTheRemoteUi) {
  // Has to come before the agent and the simulator, since both listen on the device address that
  // this network provides.
  QUORVAN_CANON_NETWORK();
  TempDir state;
  // Points the program's state at the temporary directory. The backup path is later checked to
  // start there.
  ASSERT_EQ(setenv("ProgramData", state.path().c_str(), 1), 0);
  SnmpdAgent agent(PRINTER_ADDRESS, {"sysDescr Canon iR-ADV C5535 /P"});
  std::string why = agent.start();
  // The agent answers with a reason when it cannot start. That fails the test in CI but only skips
  // it on a developer's machine.
  if (!why.empty()) {
    if (running_in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  sim::CanonSimulatorOptions device;
  // List 1 is filled before the start, and the same list is read back at the end to see what the
  // job wrote.
  device.lists[1] = fixture("imagerunner_list.csv");
  sim::CanonRemoteUiSimulator simulator(device);
  simulator.start(PRINTER_ADDRESS, 80);

  PrinterAutomationConfig config;
  config.printer_ip = PRINTER_ADDRESS;
  config.vendor = "Ricoh";  // the device's own brand decides
  config.probe_timeout = 1.0;
  config.scan_password = SCAN_PASSWORD;
  config.canon_admin_username = "7654321";
  config.canon_admin_password = "7654321";
  PrinterAutomationOptions options;
  options.deadline = Deadline::after(60);
  options.machine_profile_loader = [] { return Json::object(); };
  PrinterAutomationCollaborators collaborators;
  // Only the share setup script returns data. Its user name and share path are what the job must
  // carry on into the address book entry.
  collaborators.script_runner = [](EmbeddedScript script, const Json&, const Deadline&) {
    if (script == EmbeddedScript::SETUP_SCAN_SHARE)
      return ScriptResult{true, "ok", Json{{"username", "scan"}, {"smb_path", SHARE}}};
    return ScriptResult{true, "ok", Json::object()};
  };
  // Stands in for the driver installation, so the job goes on to the scan destination without
  // touching a real print system.
  collaborators.printer_provisioner = [](const PrinterProvisionRequest&, const Deadline&) {
    return PrinterProvisionResult{true, "ok", PrinterProvisionMode::vendor_tcpip, "Canon Generic Plus UFR II"};
  };
  CapturedLog log;

  PrinterAutomationResult result = run_printer_configuration(config, Settings{}, options, collaborators);

  // Stops here on failure, because the lines below read details that a successful job is expected
  // to fill.
  ASSERT_TRUE(result.success) << result.message << "\n" << log.dump();
  EXPECT_EQ(result.message, "Canon address book entry saved successfully.");
  EXPECT_EQ(result.vendor, "Canon");
  EXPECT_EQ(result.details["workflow"], "import_export");
  std::string backup = result.details["backup_path"].get<std::string>();
  EXPECT_THAT(backup, ::testing::StartsWith(state.path().string()));
  EXPECT_TRUE(fs::exists(backup)) << backup;
  std::string stored = simulator.list(1);
  EXPECT_TRUE(canon_csv_contains_entry(stored, "ScanFolder"));
  // The share \\PC01\ScanFolder arrives split into host PC01 and folder ScanFolder, followed by
  // the protocol, the user from the setup script and the password from the configuration.
  EXPECT_THAT(stored, ::testing::HasSubstr(",PC01,ScanFolder,smb,scan,Scan pass 1!,206,"));
  // The password belongs in the stored list, as checked above, but must not appear in the log.
  EXPECT_FALSE(log.mentions(SCAN_PASSWORD));
  EXPECT_FALSE(log.mentions("7654321\""));
}

}  // namespace
}  // namespace quorvan
