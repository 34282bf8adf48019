// A signed-in user asks the service to set up "their" printer under the name of a queue the
// program did not create, with an address the user controls: the other users' jobs would then go
// to that address. Each case states what the attacker got.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/automation/printer_automation.h"
#include "core/provisioning/embedded_script.h"
#include "core/provisioning/printer_queue_provisioning.h"
#include "core/provisioning/queue_repair.h"
#include "repair/fake_print_spooler.h"
#include "repair/fake_scan_share.h"
#include "support/private_daemons.h"
#include "support/private_network.h"

namespace quorvan {
namespace {

const std::string NOT_MANAGED = "Printer queue HR-Printer exists and is not managed by Quorvan AI Deskwright.";

// Stands in for the foomatic PCL 6 colour model the vendor drivers map to.
const char* PCL6_PPD = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "QTEST.PPD"
*Manufacturer: "Generic"
*Product: "(Test)"
*ModelName: "Generic PCL 6/PCL XL Printer"
*ShortNickName: "Generic PCL 6"
*NickName: "Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: True
*DefaultColorSpace: RGB
*FileSystem: False
*Throughput: "1"
*OpenUI *PageSize/Media Size: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize
*DefaultImageableArea: A4
*ImageableArea A4/A4: "18 36 577 806"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
)PPD";

// The real printing script against a private scheduler that already has the HR department's
// queue, stopped by its administrator.
class QueueTakeoverThroughTheScript : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24");
    QUORVAN_REQUIRE_READY(enter_private_filesystem());
    std::ofstream("/usr/share/cups/model/quorvan-test.ppd") << PCL6_PPD;
    QUORVAN_REQUIRE_READY(cups_.start());
    auto added = cups_.client("lpadmin", {"-p", "HR-Printer", "-v", "socket://192.168.77.50:9100", "-m", "raw", "-D",
                                          "HR department", "-E"});
    ASSERT_EQ(added.exit_code, 0) << added.output;
    ASSERT_EQ(cups_.client("cupsdisable", {"HR-Printer"}).exit_code, 0);
    before_ = attributes("HR-Printer");
  }

  ScriptResult ensure(const std::string& name, const std::string& host) {
    ScriptHost script_host;
    script_host.environment = {{"CUPS_SERVER", cups_.server()}};
    return run_embedded_script(EmbeddedScript::PRINTING,
                               {{"operation", "EnsureVendorTcpIpPrinter"},
                                {"printer_host", host},
                                {"driver_name", "Canon Generic PCL6 Driver"},
                                {"printer_name", name}},
                               Deadline::after(60), script_host);
  }

  // The attributes that decide where and whether the queue prints.
  std::string attributes(const std::string& queue) {
    std::string options = cups_.client("lpoptions", {"-p", queue}).output;
    std::string out;
    for (const char* name : {"device-uri=[^ ]*", "printer-info='[^']*'", "printer-state=[0-9]",
                             "printer-make-and-model='[^']*'", "printer-is-accepting-jobs=[a-z]*"}) {
      std::smatch match;
      if (std::regex_search(options, match, std::regex(name))) out += match.str() + "\n";
    }
    return out;
  }

  PrivateCups cups_;
  std::string before_;
};

TEST_F(QueueTakeoverThroughTheScript, AnotherQueueIsNeverRepointed) {
  ScriptResult result = ensure("HR-Printer", "192.168.77.66");
  // The attacker got a refusal; the queue still prints to HR's printer, keeps its description
  // and model, and stays stopped as its administrator left it.
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.result_code, "queue_not_managed");
  EXPECT_EQ(attributes("HR-Printer"), before_);
  EXPECT_NE(before_.find("device-uri=socket://192.168.77.50:9100"), std::string::npos) << before_;
  EXPECT_NE(before_.find("printer-state=5"), std::string::npos) << before_;
}

TEST_F(QueueTakeoverThroughTheScript, TheProgramsOwnQueueIsStillRepointed) {
  ASSERT_TRUE(ensure("Front Desk", "192.168.77.30").success);
  ScriptResult again = ensure("Front Desk", "192.168.77.31");
  EXPECT_TRUE(again.success) << again.result_code;
  EXPECT_NE(attributes("Front_Desk").find("device-uri=socket://192.168.77.31:9100"), std::string::npos);
  EXPECT_EQ(attributes("HR-Printer"), before_);
}

// The whole setup with the script answering as it does above: the user reads why, and nothing
// else of the computer or the device is touched.
TEST(QueueTakeoverThroughTheService, SetupStopsWithTheReasonAndTouchesNothingElse) {
  std::vector<std::string> operations;
  int device_writes = 0;
  std::vector<std::pair<std::string, std::string>> recorded;
  PrinterAutomationConfig config;
  config.printer_ip = "192.168.77.66";
  config.printer_name = "HR-Printer";
  config.scan_password = "Scan pass 1";
  config.ricoh_admin_password = "wim-secret";
  config.machine_code = "M-100";
  PrinterAutomationOptions options;
  options.machine_profile_loader = [] { return Json::object(); };
  options.base_url_resolver = [] { return std::string("https://resolved.example"); };
  PrinterAutomationCollaborators collaborators;
  collaborators.probe_identity = [](const std::string& ip, double, const Deadline&) {
    PrinterDevice device;
    device.ip = ip;
    device.brand = "RICOH";
    device.model = "IM C3000";
    return device;
  };
  collaborators.script_runner = [&](EmbeddedScript, const Json& request, const Deadline&) {
    std::string operation = request["operation"].get<std::string>();
    operations.push_back(operation);
    if (operation == "ListDrivers") return ScriptResult{true, "ok", {{"drivers", {"RICOH PCL6 UniversalDriver"}}}};
    if (operation == "EnsureVendorTcpIpPrinter") return ScriptResult{false, "queue_not_managed", Json::object()};
    return ScriptResult{true, "ok", Json::object()};
  };
  collaborators.queue_recorder = [&](const std::string& queue, const std::string& display) {
    recorded.emplace_back(queue, display);
  };
  collaborators.configure_ricoh = [&](const RicohScanDestinationRequest&) {
    ++device_writes;
    return RicohSetupResult{RicohSetupOutcome::saved, ""};
  };
  collaborators.report_setup_result = [](const SetupResultDelivery&, const Deadline&) { return SetupResultReport{}; };

  PrinterAutomationResult result = run_printer_configuration(config, Settings{}, options, collaborators);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, NOT_MANAGED);
  // No firewall, share or account change, no device entry, and the queue is not recorded as ours.
  EXPECT_EQ(operations, (std::vector<std::string>{"ListDrivers", "EnsureVendorTcpIpPrinter"}));
  EXPECT_EQ(device_writes, 0);
  EXPECT_TRUE(recorded.empty());
}

// The queue repairs, asked for HR's paused queue with failed jobs.
class QueueTakeoverThroughRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    SpoolerQueue& hr = spooler.add("HR-Printer", "socket://192.168.77.50:9100", "HR department");
    hr.status.paused = true;
    hr.status.error = true;
    spooler.job_table["HR-Printer"] = {{21, true, false, false}, {22, false, false, true}};
    spooler.drivers["Generic PCL 6"] = SpoolerDriver{"Generic PCL 6", 3, true, "*PPD-Adobe: \"4.3\""};
    host.spooler = &spooler;
    host.scan_share = &share;
    host.restart_spooler = [this] {
      spooler.log.push_back("restart spooler");
      return RepairOutcome{true, "Print Spooler restarted successfully."};
    };
    host.spooler_running = [](const Deadline&) { return true; };
    host.check_printer = [](std::string_view) { return RepairOutcome{true, "online"}; };
  }

  FakePrintSpooler spooler;
  FakeScanShare share;
  QueueRepairHost host;
};

TEST_F(QueueTakeoverThroughRepair, PrintAndReinstallLeaveAnotherQueueAlone) {
  for (const char* repair : {"print", "reinstall"}) {
    SCOPED_TRACE(repair);
    auto result = repair_installed_printer("HR-Printer", repair, [] { return Json::object(); }, Deadline::after(30), host);
    // The attacker got the refusal: the spooler was not restarted, the queue not resumed, no job
    // of another user deleted, and the queue neither deleted nor added again.
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, NOT_MANAGED);
    EXPECT_TRUE(spooler.log.empty()) << spooler.log.front();
    EXPECT_TRUE(spooler.queue("HR-Printer", 1).status.paused);
    EXPECT_EQ(spooler.job_table["HR-Printer"].size(), 2u);
  }
}

}  // namespace
}  // namespace quorvan
