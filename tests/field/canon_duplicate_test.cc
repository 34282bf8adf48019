// A Canon entry name that is already taken, with neither replace nor force-add: the job ends with
// a failed result that is reported once, and the service does not run it again (with a new Remote
// UI session and a new backup each time) until the job is changed.

#include <gtest/gtest.h>

#include "core/automation/printer_automation.h"
#include "core/canon/canon_csv_address_book.h"
#include "core/canon/canon_duplicate_entry_error.h"
#include "field/service_loop_fixture.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

const std::string TAKEN = "Canon address book entry 'ScanFolder' already exists.";
const char* EXPORT =
    "# Canon imageRUNNER ADVANCE address list export\n\n"
    "objectclass,cn,cnread,cnshort,subdbid,url,path,protocol,username,pwd,indxid\n"
    "remotefilesystem,ScanFolder,ScanFolder,,1,PC01,ScanFolder,smb,scan,,201\n";

// A Canon device whose export already holds "ScanFolder": the writer edits the export as the
// manager does, so a duplicate fails where it fails on a real device.
PrinterAutomationCollaborators canon_device(int& writes, std::vector<SetupResultDelivery>& deliveries) {
  PrinterAutomationCollaborators c;
  c.probe_identity = [](const std::string& ip, double, const Deadline&) {
    PrinterDevice device;
    device.ip = ip;
    device.brand = "Canon";
    device.model = "iR-ADV C3530";
    return device;
  };
  c.setup_system = [](const SetupSystemRequest&, const Deadline&) {
    return Json{{"user_created", true},         {"folder_created", true},     {"smb_configured", true},
                {"driver_installed", true},     {"driver_result_code", "ok"}, {"username", "scan"},
                {"smb_path", "\\\\PC01\\ScanFolder"}, {"scan_result_code", "ok"}};
  };
  c.configure_canon = [&writes](const CanonDestination& destination, const Deadline&) {
    ++writes;
    CanonAddressBookEntry entry;
    entry.display_name = destination.display_name;
    entry.smb_path = destination.smb_path;
    entry.username = destination.username;
    entry.password = destination.password;
    update_canon_csv_address_book(EXPORT, entry, destination.overwrite);
    return CanonDestinationOutcome{true, "Canon address book entry saved successfully.", "import_export", "/b/x.csv"};
  };
  c.report_setup_result = [&deliveries](const SetupResultDelivery& delivery, const Deadline&) {
    deliveries.push_back(delivery);
    SetupResultReport report;
    report.reported = true;
    return report;
  };
  return c;
}

TEST(CanonDuplicate, EndsTheJobWithAFailedResultThatIsReportedOnce) {
  TempDir state;
  int writes = 0;
  std::vector<SetupResultDelivery> deliveries;
  PrinterAutomationCollaborators device = canon_device(writes, deliveries);
  PrinterAutomationConfig config;
  config.printer_ip = "192.168.77.40";
  config.vendor = "Canon";
  config.machine_code = "MC-7";
  config.scan_password = "Scan pass 1";
  PrinterAutomationOptions options;
  options.machine_profile_loader = [] { return Json::object(); };
  options.base_url_resolver = [] { return std::string("https://mc.example.test"); };
  options.scan_password_file = state.path() / "scan_password.json";

  PrinterAutomationResult result = run_printer_configuration(config, Settings{}, options, device);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, TAKEN);
  EXPECT_EQ(result.vendor, "Canon");
  EXPECT_EQ(result.details.value("result_code", ""), "duplicate_address_book_name");
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].status, "failed");
  EXPECT_EQ(deliveries[0].message, TAKEN);
  EXPECT_EQ(writes, 1);

  // With replace the same name is written over.
  config.replace_duplicate = true;
  EXPECT_TRUE(run_printer_configuration(config, Settings{}, options, device).success);
  EXPECT_EQ(deliveries.size(), 2u);
}

class HeldDuplicate : public field::ServiceLoopFixture {};

TEST_F(HeldDuplicate, IsNotRunAgainUntilTheJobChanges) {
  Json document = running_config();
  write_config(document.dump(2));
  answer = [](const Json& job) {
    PrinterAutomationResult result;
    result.vendor = "Canon";
    if (job.value("replace_duplicate", false)) {
      result.success = true;
      return result;
    }
    result.message = TAKEN;
    result.details = {{"result_code", "duplicate_address_book_name"}};
    return result;
  };
  // Choosing replace is a change of the job: it runs on the next pass, and on every pass after.
  between_passes = [&](double time) {
    if (time == 40) {
      document["jobs"][0]["replace_duplicate"] = true;
      write_config(document.dump(2));
    }
  };
  testing_support::ServiceLogCapture log;
  run_for(75);  // passes every 10 seconds from 0 to 70
  ASSERT_EQ(jobs.size(), 5u) << log.dump();
  EXPECT_EQ(jobs[0].value("replace_duplicate", true), false);
  for (std::size_t i = 1; i < jobs.size(); ++i) EXPECT_EQ(jobs[i].value("replace_duplicate", false), true);
  EXPECT_EQ(log.count("WARNING Job 1 skipped: its scan destination name already exists on the printer; change the "
                      "job to run it again."),
            3u)
      << log.dump();
}

TEST_F(HeldDuplicate, OtherFailuresAreStillRetriedOnEveryPass) {
  write_config(running_config().dump(2));
  answer = [](const Json&) {
    PrinterAutomationResult result;
    result.message = "Canon address book import failed.";
    result.details = {{"workflow", "import"}};
    return result;
  };
  run_for(35);
  EXPECT_EQ(jobs.size(), 4u);
}

}  // namespace
}  // namespace quorvan
