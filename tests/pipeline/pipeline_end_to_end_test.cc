// Whole jobs inside a private test network: the identity probe against an SNMP agent and the
// Ricoh simulator, the computer's setup through a fake script runner (or, in the slower suite, the
// real scripts against a private CUPS and Samba), and the setup result sent to the reference
// machine center.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../machine_center/reference_machine_center.h"
#include "../tools/ricoh-wim-simulator/ricoh_wim_simulator.h"
#include "core/provisioning/embedded_script.h"
#include "core/automation/printer_automation.h"
#include "support/private_daemons.h"
#include "support/private_network.h"
#include "support/snmpd_agent.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// This address and the next must match the ones SetUp passes to QUORVAN_REQUIRE_PRIVATE_NETWORK,
// since the machine center and the simulated printer are started on them.
constexpr const char* MACHINE_CENTER_ADDRESS = "192.168.77.10";
constexpr const char* PRINTER_ADDRESS = "192.168.77.20";
constexpr const char* MACHINE_CODE = "MC-4711";
constexpr const char* TOKEN = "device-token-4711";
constexpr const char* WIM_PASSWORD = "wim admin 9";
// RicohJobWritesTheEntryAndReportsOnce holds the Base64 form of this text twice as a literal, so a
// change here needs the same change there.
constexpr const char* SCAN_PASSWORD = "Scan pass 1!";
constexpr const char* SHARE = "\\\\PC01\\ScanFolder";

// The center starts out knowing one machine, under the same code and token that the fixture's
// profile loader hands to the job.
Json seed() {
  return Json{{"machines", Json::array({Json{{"code", "123456"},
                                             {"machine_code", MACHINE_CODE},
                                             {"machine_model", "IM C3000"},
                                             {"vendor", "Ricoh"},
                                             {"counter_token", TOKEN}}})}};
}

// The computer's side answered without touching the machine: every script stage succeeds and
// the share is \\PC01\ScanFolder for the account "scan".
struct FakeScripts {
  // The request is stored before the script is looked at, so the position in the list gives the
  // order of the stages. Only the share stage answers with data: the account and path that the job
  // then writes into the device's address book.
  ScriptResult operator()(EmbeddedScript script, const Json& request, const Deadline&) {
    requests->push_back(request);
    if (script == EmbeddedScript::SETUP_SCAN_SHARE)
      return {true, "ok", Json{{"username", "scan"}, {"smb_path", SHARE}}};
    return {true, "ok", Json::object()};
  }
  // Copies of this object share one list. The script runner is given a copy, and the test can
  // still read the recorded requests through its own scripts_.
  std::shared_ptr<std::vector<Json>> requests = std::make_shared<std::vector<Json>>();
};

// Sets up a complete job that a test adjusts through config_, options_ and collaborators_ before
// it calls run(). Afterwards the outcome can be read in three places: the simulator's entries, the
// center's stored reports and log_.
class PipelineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24", "192.168.77.20/24");
    // faults_ is handed over at construction, so a derived fixture has to fill it before this
    // SetUp runs. The center must also exist before its certificate bundle is read below.
    center_ = std::make_unique<ReferenceMachineCenter>(seed(), faults_, MACHINE_CENTER_ADDRESS);
    ASSERT_EQ(center_->failure(), "");
    sim::RicohSimulatorOptions device;
    device.admin_password = WIM_PASSWORD;
    // The device already holds an entry under the job's default name. Without replace_duplicate or
    // force_add_duplicate a job therefore ends as a duplicate.
    device.entries = {{"00003", "ScanFolder", "\\\\OLD\\Scans", "old", "b2xk"}};
    ricoh_ = std::make_unique<sim::RicohWimSimulator>(device);
    ricoh_->start(PRINTER_ADDRESS, 80);

    config_.printer_ip = PRINTER_ADDRESS;
    config_.probe_timeout = 1.0;
    config_.scan_password = SCAN_PASSWORD;
    config_.ricoh_admin_password = WIM_PASSWORD;
    config_.machine_code = MACHINE_CODE;
    settings_.machine_center_ca_bundle = center_->ca_bundle().string();
    options_.deadline = Deadline::after(60);
    // The loader asks center_ for its address when the job calls it, not when it is assigned here.
    options_.machine_profile_loader = [this] {
      return Json{{"machine_code", MACHINE_CODE}, {"backend_base_url", center_->base_url()}, {"counter_token", TOKEN}};
    };
    collaborators_.script_runner = scripts_;
    collaborators_.printer_provisioner = [](const PrinterProvisionRequest&, const Deadline&) {
      return PrinterProvisionResult{true, "ok", PrinterProvisionMode::vendor_tcpip, "RICOH PCL6 UniversalDriver"};
    };
    logger().add_callback([this](const std::string& message, const std::string&) { log_ += message + "\n"; });
  }
  // The log callback holds a pointer to this fixture. Left registered, it would write into log_
  // after the fixture is gone. GoogleTest calls TearDown even when SetUp failed or skipped.
  void TearDown() override { logger().clear_callbacks(); }

  PrinterAutomationResult run() { return run_printer_configuration(config_, settings_, options_, collaborators_); }

  // center_ is still null if SetUp ended before creating it; the result is then an empty list.
  Json setup_results() const { return center_ ? center_->state()["setup_results"] : Json::array(); }

  std::vector<std::string> faults_;
  std::unique_ptr<ReferenceMachineCenter> center_;
  std::unique_ptr<sim::RicohWimSimulator> ricoh_;
  PrinterAutomationConfig config_;
  Settings settings_;
  PrinterAutomationOptions options_;
  PrinterAutomationCollaborators collaborators_;
  FakeScripts scripts_;
  std::string log_;
};

TEST_F(PipelineEndToEnd, RicohJobWritesTheEntryAndReportsOnce) {
  SnmpdAgent agent(PRINTER_ADDRESS, {"sysDescr RICOH IM C3000 1.02 / RICOH Network Printer C model"});
  ASSERT_EQ(agent.start(), "");
  config_.vendor = "Canon";  // the device's own brand decides
  config_.replace_duplicate = true;

  PrinterAutomationResult result = run();

  EXPECT_TRUE(result.success) << result.message << "\n" << log_;
  EXPECT_EQ(result.message, "Printer configured.");
  EXPECT_EQ(result.vendor, "Ricoh");
  EXPECT_EQ(result.brand, "Ricoh");
  EXPECT_EQ(result.model, "IM C3000");
  EXPECT_EQ(result.smb_path, SHARE);
  // The existing entry of the same name was replaced in place.
  auto entries = ricoh_->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].index, "00003");
  EXPECT_EQ(entries[0].folder_path, SHARE);
  EXPECT_EQ(entries[0].folder_user, "scan");
  EXPECT_EQ(entries[0].folder_password, "U2ObswQaPBGxLNKb");  // Base64 of the scan password

  // The share script got the same password; the network stages the printer's address.
  ASSERT_EQ(scripts_.requests->size(), 3u);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list into macro arguments at its commas.
  EXPECT_EQ((*scripts_.requests)[0], (Json{{"operation", "EnsureScanNetworkProfile"}, {"printer_host", PRINTER_ADDRESS}}));
  EXPECT_EQ((*scripts_.requests)[2]["password"], SCAN_PASSWORD);

  Json reported = setup_results();
  ASSERT_EQ(reported.size(), 1u) << reported.dump();
  EXPECT_EQ(reported[0]["machine_code"], MACHINE_CODE);
  EXPECT_EQ(reported[0]["status"], "success");
  EXPECT_EQ(reported[0]["message"], "Printer configured.");
  EXPECT_EQ(reported[0]["source"], SOURCE_NAME);
  EXPECT_EQ(reported[0]["payload"]["vendor"], "Ricoh");
  EXPECT_EQ(reported[0]["payload"]["smb_path"], SHARE);
  EXPECT_EQ(reported[0]["payload"]["details"]["user_created"], true);
  const std::string sent = reported.dump();
  // The Base64 form is searched for as well, since a leak of the device request would show the
  // password in that shape and not as plain text.
  for (const char* secret : {SCAN_PASSWORD, WIM_PASSWORD, TOKEN, "U2ObswQaPBGxLNKb"}) {
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log_.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log_.find("Reported setup result for MC-4711."), std::string::npos) << log_;
}

TEST_F(PipelineEndToEnd, DuplicateWithoutAChoiceLeavesTheDeviceAndReportsTheFailure) {
  // Neither duplicate flag is set, so the job stops at the seeded entry and leaves it alone. The
  // failure still reaches the center as one report with the status "failed".
  PrinterAutomationResult result = run();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.details["result_code"], "duplicate_address_book_name");
  auto entries = ricoh_->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].folder_path, "\\\\OLD\\Scans");
  Json reported = setup_results();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["status"], "failed");
  EXPECT_EQ(reported[0]["payload"]["details"]["result_code"], "duplicate_address_book_name");
}

TEST_F(PipelineEndToEnd, ForceAddKeepsTheOldEntryAndAddsANewOne) {
  config_.force_add_duplicate = true;
  PrinterAutomationResult result = run();
  EXPECT_TRUE(result.success) << result.message << "\n" << log_;
  auto entries = ricoh_->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].folder_path, "\\\\OLD\\Scans");
  EXPECT_EQ(entries[1].name, "ScanFolder");
  EXPECT_EQ(entries[1].folder_path, SHARE);
}

TEST_F(PipelineEndToEnd, RefusedLoginIsReportedAsAFailure) {
  config_.ricoh_admin_password = "wrong";
  // With this flag the seeded entry cannot be what makes the job fail, which leaves the wrong
  // password as the cause.
  config_.force_add_duplicate = true;
  PrinterAutomationResult result = run();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Ricoh Web Image Monitor login failed.");
  // The session is closed once even though the login was refused.
  EXPECT_EQ(ricoh_->logouts(), 1);
  Json reported = setup_results();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["message"], "Ricoh Web Image Monitor login failed.");
}

TEST_F(PipelineEndToEnd, ProfileOfAnotherMachineLendsNoTokenAndTheReportIsOnlyLogged) {
  // The job is for MC-4711 but the saved token belongs to MC-OTHER, so the token is held back. The
  // report then does not get through, which costs a log line and not the job's success.
  options_.machine_profile_loader = [this] {
    return Json{{"machine_code", "MC-OTHER"}, {"backend_base_url", center_->base_url()}, {"counter_token", TOKEN}};
  };
  config_.force_add_duplicate = true;
  PrinterAutomationResult result = run();
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(setup_results().size(), 0u);
  EXPECT_NE(log_.find("Setup-result reporting failed: Load a fresh setup code to enable device reporting."),
            std::string::npos)
      << log_;
}

class PipelineEndToEndWithFaultyCenter : public PipelineEndToEnd {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which passes faults_ to the center's constructor.
    faults_ = {"status:500@setup-results"};
    PipelineEndToEnd::SetUp();
  }
};

TEST_F(PipelineEndToEndWithFaultyCenter, BackendFailureNeverChangesTheResult) {
  config_.force_add_duplicate = true;
  PrinterAutomationResult result = run();
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Printer configured.");
  EXPECT_NE(log_.find("Setup-result reporting failed: Machine Center is temporarily unavailable."), std::string::npos)
      << log_;
}

// The slower suite: the real provisioning scripts create the print queue, the scan account and
// the share in a private file system against a private CUPS and Samba.
class PipelineWithRealScripts : public PipelineEndToEnd {
 protected:
  void SetUp() override {
    PipelineEndToEnd::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (HasFatalFailure() || IsSkipped()) return;
    // The first step that returns a reason ends the chain, and the later ones are not tried. The
    // order matters: the PPD file is copied to a system path, which must already lie in the
    // private file system, and it has to be there before CUPS starts.
    std::string why = enter_private_filesystem();
    if (why.empty()) {
      fs::copy_file(fs::path(QUORVAN_TEST_DATA_DIR) / "generic-pcl6.ppd", "/usr/share/cups/model/quorvan-test.ppd");
      why = cups_.start();
    }
    if (why.empty()) why = samba_.start();
    if (!why.empty()) {
      // A missing daemon is an error in CI, where the suite is expected to run, and a skip
      // elsewhere. Both macros return from SetUp.
      if (running_in_ci()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    ScriptHost host;
    // These variables point the scripts at the private CUPS and Samba instead of the machine's
    // own.
    host.environment = {{"CUPS_SERVER", cups_.server()}, {"QUORVAN_SAMBA_CONFIG", samba_.config().string()}};
    collaborators_.script_runner = script_runner_for(host);
    // Removes the fake from the base fixture, so that the queue is created by the real script.
    collaborators_.printer_provisioner = nullptr;
    options_.deadline = Deadline::after(120);
  }

  PrivateCups cups_;
  PrivateSamba samba_;
};

TEST_F(PipelineWithRealScripts, JobCreatesQueueShareAndDeviceEntry) {
  config_.force_add_duplicate = true;
  config_.printer_name = "Front Desk";
  PrinterAutomationResult result = run();
  ASSERT_TRUE(result.success) << result.message << "\n" << log_;
  EXPECT_EQ(result.details["driver_result_code"], "ok");
  EXPECT_NE(cups_.client("lpstat", {"-v"}).output.find("socket://192.168.77.20:9100"), std::string::npos);
  // The device got the share the script created, and the account logs on with the job's password.
  auto entries = ricoh_->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].folder_path, result.smb_path);
  // Only the end of the path is fixed; the server part depends on the computer that runs the test.
  EXPECT_TRUE(result.smb_path.ends_with("\\ScanFolder")) << result.smb_path;
  EXPECT_EQ(samba_.smbclient("ScanFolder", "scan", SCAN_PASSWORD, "ls").exit_code, 0);
  EXPECT_EQ(setup_results().size(), 1u);
}

TEST_F(PipelineWithRealScripts, ScanOnlyRepairMakesNoQueue) {
  config_.force_add_duplicate = true;
  options_.scan_only = true;
  // With an empty profile and an empty machine_code below, neither source gives a code to report
  // under.
  options_.machine_profile_loader = [] { return Json::object(); };
  config_.machine_code = "";
  PrinterAutomationResult result = run();
  ASSERT_TRUE(result.success) << result.message << "\n" << log_;
  EXPECT_EQ(cups_.client("lpstat", {"-v"}).output.find("192.168.77.20"), std::string::npos);
  EXPECT_EQ(samba_.smbclient("ScanFolder", "scan", SCAN_PASSWORD, "ls").exit_code, 0);
  EXPECT_EQ(setup_results().size(), 0u);  // no machine code: nothing reported
}

}  // namespace
}  // namespace quorvan
