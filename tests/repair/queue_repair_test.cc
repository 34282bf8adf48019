/*
 * Drives the repair of an installed printer queue from request to final message, with fakes in
 * place of the spooler, the scan share and the setup pipeline. A repair first validates the
 * request and the queue, then checks that the printer answers, and only then works on printing,
 * reinstalling or scanning. The fakes write to logs and lists that the tests compare, so the order
 * of steps and the absence of steps are both checked. Messages are compared in full because they
 * are what the user gets to see.
 */
#include "core/provisioning/queue_repair.h"

#include <gtest/gtest.h>

#include "repair/fake_print_spooler.h"
#include "repair/fake_scan_share.h"

namespace quorvan {
namespace {

// Expected where a step fails without a message of its own, such as an unknown driver, a failed
// first driver registration, an invalid saved job or an exception from a callback.
const std::string CATCH_ALL = "Printer repair could not complete. Check the Quorvan service and open the troubleshooter.";
const std::string NO_SETTINGS = "No saved scan settings match this printer. Run its setup in the Deskwright first.";

// The duplicate and counter flags are set to the opposite of what a scan repair must send, so a
// test can tell that the repair overrides them and does not just pass the job on.
Json saved_job(const std::string& ip, const Json& scan_password = "Saved pass 1") {
  return {{"printer_ip", ip}, {"provision_mode", "vendor_tcpip"}, {"vendor", "Ricoh"},
          {"scan_password", scan_password}, {"replace_duplicate", false}, {"force_add_duplicate", true},
          {"report_counters", true}};
}

// A computer with one queue of the program on a reachable private printer, a healthy scan
// side and a scan-only pipeline that records its calls.
class QueueRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    spooler.add("Quorvan_Printer_192.168.77.30", "socket://192.168.77.30:9100", "Quorvan AI Deskwright");
    // Version 3 with its files present: the state in which a reinstall may refresh the driver,
    // provided no other queue uses it.
    spooler.drivers["Generic PCL 6"] = SpoolerDriver{"Generic PCL 6", 3, true, "*PPD-Adobe: \"4.3\""};
    host.spooler = &spooler;
    host.scan_share = &share;
    // Logs to the fixture's own spooler, even when a test points host.spooler at another one; a
    // restart would then not appear in the other log.
    host.restart_spooler = [this] {
      spooler.log.push_back("restart spooler");
      return RepairOutcome{restart_ok, restart_ok ? "Print Spooler restarted successfully." : "Failed"};
    };
    host.spooler_running = [this](const Deadline&) { return spooler_running; };
    // Records the address before answering, so an empty list proves that the repair stopped before
    // any contact with the printer.
    host.check_printer = [this](std::string_view address) {
      checked.push_back(std::string(address));
      return printer_online ? RepairOutcome{true, "online"}
                            : RepairOutcome{false, "Printer at " + std::string(address) + " is offline or unreachable."};
    };
    host.scan_only_pipeline = [this](const Json& payload, const Deadline&) {
      pipeline_payloads.push_back(payload);
      // Independent of pipeline_ok, so a test can have a pipeline that reports failure after the
      // share was fixed, or one that reports success and leaves it broken.
      if (pipeline_fixes_share) share.set_healthy(true);
      PrinterAutomationResult result;
      result.success = pipeline_ok;
      result.message = pipeline_ok ? "Printer configured." : "Ricoh Web Image Monitor login failed.";
      result.vendor = "Ricoh";
      // A detail the repair must not pass on; the scan test expects an empty object in the final
      // result.
      result.details = {{"result_code", "x"}};
      return result;
    };
    host.settings.fallback_scan_password = "4711";
    config = {{"jobs", Json::array({saved_job("192.168.77.30")})}};
  }

  // The configuration is handed over as a callback, so the repair sees whatever a test has put
  // into config by the time it asks. The 60 second budget is meant to be ample; tests about time
  // call the function directly.
  PrinterAutomationResult repair(const std::string& what, std::string queue = "Quorvan_Printer_192.168.77.30") {
    return repair_installed_printer(queue, what, [this] { return config; }, Deadline::after(60), host);
  }

  FakePrintSpooler spooler;
  FakeScanShare share;
  QueueRepairHost host;
  Json config;
  std::vector<std::string> checked;
  std::vector<Json> pipeline_payloads;
  bool restart_ok = true;
  bool spooler_running = true;
  bool printer_online = true;
  bool pipeline_ok = true;
  bool pipeline_fixes_share = true;
};

// Covers the refusals that come before the reachability check: an unknown repair name, a queue
// that is not local, and a port without a private IPv4 address.
TEST_F(QueueRepair, RefusesBeforeTouchingAnything) {
  spooler.add("USB printer", "usb://Ricoh/MP?serial=1");
  spooler.add("Public", "socket://8.8.8.8:9100");
  // The address is private and the queue exists, so only the server field can cause the refusal.
  spooler.add("Remote", "socket://192.168.77.40:9100").server = "print-server";
  struct Case {
    const char* name;
    std::string repair;
    std::string queue;
    std::string message;
  };
  const std::string not_private =
      "This repair requires a printer on a private IPv4 network. USB and virtual printers must be repaired in "
      "Windows Settings.";
  // Repair names and queue names are both matched with their exact case: "PRINT" and
  // "quorvan_printer_..." are refused although they differ from valid input only in capitals.
  const Case cases[] = {
      {"unknown repair", "restart", "Quorvan_Printer_192.168.77.30", "Invalid printer repair request."},
      {"repair name in capitals", "PRINT", "Quorvan_Printer_192.168.77.30", "Invalid printer repair request."},
      {"no such queue", "print", "Gone", "The selected local printer is no longer installed."},
      {"name differs in case", "print", "quorvan_printer_192.168.77.30", "The selected local printer is no longer installed."},
      {"connection to a server", "print", "Remote", "The selected local printer is no longer installed."},
      {"USB queue", "print", "USB printer", not_private},
      {"public address", "reinstall", "Public", not_private},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = repair(c.repair, c.queue);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message);
  }
  // Neither the printer was contacted nor the spooler changed in any of the cases, since both
  // lists collect over the whole loop.
  EXPECT_TRUE(checked.empty());
  EXPECT_TRUE(spooler.log.empty());
}

TEST_F(QueueRepair, AnOfflinePrinterOrAnExhaustedBudgetEndsTheRepair) {
  printer_online = false;
  auto offline = repair("print");
  // The first sentence is the text of the reachability check; the repair adds the advice after it.
  EXPECT_EQ(offline.message, "Printer at 192.168.77.30 is offline or unreachable. Check power and network, then retry.");
  printer_online = true;
  // A budget of 0 seconds is used up from the start. The printer is online again, so the timeout
  // is the only reason left to stop.
  auto late = repair_installed_printer("Quorvan_Printer_192.168.77.30", "print", [this] { return config; },
                                       Deadline::after(0), host);
  EXPECT_FALSE(late.success);
  EXPECT_EQ(late.message, "Printer repair timed out before making changes. Retry the repair.");
  EXPECT_TRUE(spooler.log.empty());
}

TEST_F(QueueRepair, PrintResumesThePausedQueueAndRemovesOnlyFailedJobs) {
  auto& queue_state = spooler.add("Quorvan Printer 10.0.0.5", "QUORVAN_TCP_10.0.0.5", "Quorvan AI Deskwright");
  queue_state.status.paused = true;
  // After the id come three flags. Jobs 11, 13 and 14 each have a different one set and count as
  // failed; job 12 has none and must survive.
  spooler.job_table["Quorvan Printer 10.0.0.5"] = {{11, true, false, false}, {12, false, false, false},
                                                   {13, false, false, true}, {14, false, true, false}};
  auto result = repair("print", "Quorvan Printer 10.0.0.5");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Printer reachable; spooler running; 3 failed print job(s) removed. Try printing a page.");
  // The restart comes first, then the queue is resumed, then the failed jobs go in list order. The
  // three deletions match the count in the message.
  EXPECT_EQ(spooler.log, (std::vector<std::string>{"restart spooler", "resume Quorvan Printer 10.0.0.5", "delete job 11",
                                                   "delete job 13", "delete job 14"}));
  ASSERT_EQ(spooler.job_table["Quorvan Printer 10.0.0.5"].size(), 1u);
  EXPECT_EQ(spooler.job_table["Quorvan Printer 10.0.0.5"][0].id, 12);
  EXPECT_EQ(checked, std::vector<std::string>{"10.0.0.5"});
}

TEST_F(QueueRepair, PrintStopsWhenTheSpoolerDoesNotComeBack) {
  const std::string message = "Windows could not start the Print Spooler. Open the troubleshooter or contact support.";
  restart_ok = false;
  EXPECT_EQ(repair("print").message, message);
  restart_ok = true;
  // Now the restart reports success but the spooler is not running, so the repair must not rely on
  // the restart's answer alone.
  spooler_running = false;
  EXPECT_EQ(repair("print").message, message);
  // One restart per repair and nothing after it: no queue was resumed and no job deleted.
  EXPECT_EQ(spooler.log, (std::vector<std::string>{"restart spooler", "restart spooler"}));
}

// Restarting does not clear the error state in the fake, so the print repair has to go on to a
// reinstall. The re-added queue starts with a fresh status.
TEST_F(QueueRepair, PrintReinstallsAQueueThatStaysInError) {
  spooler.add("Office", "IP_192.168.77.31", "Quorvan AI Deskwright").status.not_available = true;
  auto result = repair("print", "Office");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message,
            "Printer queue reinstalled with its previous settings. The shared or Windows-managed driver was kept. "
            "Try printing a page.");
  // The driver is left alone because the fixture's first queue uses the same one; the fake gives
  // all added queues one driver name. There is no resume entry, as the queue was not paused.
  EXPECT_EQ(spooler.log, (std::vector<std::string>{"restart spooler", "delete queue Office", "add queue Office with Generic PCL 6"}));
}

TEST_F(QueueRepair, ReinstallRefreshesOnlyAnUnsharedVersion3Driver) {
  struct Case {
    const char* name;
    std::uint32_t version;
    bool shared;
    std::vector<std::string> log;
    std::string message;
  };
  const std::string queue = "Quorvan_Printer_192.168.77.30";
  // With an own version 3 driver, the first registration proves that it can be installed while the
  // old queue still exists. The queue is then deleted before the driver, since Windows does not
  // remove a driver that a queue still uses. The other two cases replace only the queue.
  const Case cases[] = {
      {"own version 3 driver", 3, false,
       {"add driver Generic PCL 6", "delete queue " + queue, "delete driver Generic PCL 6", "add driver Generic PCL 6",
        "add queue " + queue + " with Generic PCL 6"},
       "Printer queue reinstalled with its previous settings. Its cached Windows driver was removed and reinstalled. "
       "Try printing a page."},
      {"driver another queue uses", 3, true,
       {"delete queue " + queue, "add queue " + queue + " with Generic PCL 6"},
       "Printer queue reinstalled with its previous settings. The shared or Windows-managed driver was kept. Try "
       "printing a page."},
      {"managed driver", 4, false,
       {"delete queue " + queue, "add queue " + queue + " with Generic PCL 6"},
       "Printer queue reinstalled with its previous settings. The shared or Windows-managed driver was kept. Try "
       "printing a page."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrintSpooler fresh;
    // The fields are set before the next add, which may move the queues and invalidate this
    // reference. This shared flag belongs to the queue, whereas c.shared says whether a second
    // queue uses the driver.
    auto& original = fresh.add(queue, "socket://192.168.77.30:9100", "Quorvan AI Deskwright");
    original.location = "Second floor";
    original.shared = true;
    if (c.shared) fresh.add("Other", "usb://x");
    fresh.drivers["Generic PCL 6"] = SpoolerDriver{"Generic PCL 6", c.version, true, "ppd"};
    // A new spooler is made in each pass, so the host must be pointed at it before every repair.
    host.spooler = &fresh;
    auto result = repair("reinstall");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(fresh.log, c.log);
    // Read back from the fake after the reinstall: location, sharing and port must come from the
    // old queue and not from defaults.
    SpoolerQueue back = fresh.queue(queue, 1);
    EXPECT_EQ(back.location, "Second floor");
    EXPECT_TRUE(back.shared);
    EXPECT_EQ(back.port, "socket://192.168.77.30:9100");
  }
}

// The obstacles are removed one after another, because each one ends the repair before the next
// can show: waiting jobs, then missing driver files, then no driver record at all.
TEST_F(QueueRepair, ReinstallLeavesTheQueueAloneWhenItCannotProceed) {
  const std::string queue = "Quorvan_Printer_192.168.77.30";
  // This job has no failure flag, and a healthy waiting job is enough to block a reinstall, since
  // deleting the queue would lose it.
  spooler.job_table[queue] = {{5, false, false, false}};
  EXPECT_EQ(repair("reinstall").message,
            "Print jobs are still queued. Finish or cancel them in Windows, then run Fix print again.");
  spooler.job_table[queue].clear();
  spooler.drivers["Generic PCL 6"].files_present = false;
  EXPECT_EQ(repair("reinstall").message, "Windows driver files are missing. Install the manufacturer's driver, then retry.");
  // With the table empty, driver_of returns nothing. That has no message of its own, so the
  // catch-all text is expected.
  spooler.drivers.clear();
  EXPECT_EQ(repair("reinstall").message, CATCH_ALL);
  EXPECT_TRUE(spooler.log.empty());
}

TEST_F(QueueRepair, AFailedReinstallPutsThePreviousQueueBack) {
  const std::string queue = "Quorvan_Printer_192.168.77.30";
  // The first add_queue, with the new settings, throws; the second one puts the old queue back.
  // The repair still counts as failed.
  spooler.failing_add_queue = 1;
  auto restored = repair("reinstall");
  EXPECT_FALSE(restored.success);
  EXPECT_EQ(restored.message, "Reinstall failed; the previous printer queue was restored.");
  EXPECT_EQ(spooler.queue(queue, 1).comment, "Quorvan AI Deskwright");

  spooler.log.clear();
  // Now both the attempt and the recovery throw, and the queue is gone. The log has to be cleared
  // first, since it still holds the steps of the repair above.
  spooler.failing_add_queue = 2;
  auto lost = repair("reinstall");
  EXPECT_FALSE(lost.success);
  EXPECT_EQ(lost.message, "Reinstall and recovery failed. Reinstall this printer using the Deskwright.");
  // The same add queue line appears twice: first the reinstall, then the attempt to restore the
  // previous queue. There is no third try.
  EXPECT_EQ(spooler.log, (std::vector<std::string>{"add driver Generic PCL 6", "delete queue " + queue, "delete driver Generic PCL 6",
                                                   "add driver Generic PCL 6", "add queue " + queue + " with Generic PCL 6",
                                                   "add queue " + queue + " with Generic PCL 6"}));
}

TEST_F(QueueRepair, AFailedFirstDriverRegistrationChangesNothing) {
  FakePrintSpooler strict;
  strict.add("Quorvan_Printer_192.168.77.30", "socket://192.168.77.30:9100", "Quorvan AI Deskwright");
  strict.drivers["Generic PCL 6"] = SpoolerDriver{"Generic PCL 6", 3, true, "ppd"};
  host.spooler = &strict;
  // The first registration (before the queue is deleted) failing stops the repair unchanged.
  strict.fail_add_driver = true;
  // The log ends with the failed registration. Without a "delete queue" entry after it, the
  // existing queue is known to be untouched.
  EXPECT_EQ(repair("reinstall").message, CATCH_ALL);
  EXPECT_EQ(strict.log, std::vector<std::string>{"add driver Generic PCL 6"});
}

// The saved job is found by address and must be unique: with two candidates the repair cannot tell
// whose password and settings apply, so it treats them like none.
TEST_F(QueueRepair, ScanFindsExactlyOneSavedJobForTheAddress) {
  struct Case {
    const char* name;
    Json jobs;
  };
  const Case cases[] = {
      {"no jobs", Json::array()},
      {"another printer", Json::array({saved_job("192.168.77.31")})},
      {"two jobs for the address", Json::array({saved_job("192.168.77.30"), saved_job("192.168.77.30", "Other 2")})},
      {"job that is not an object", Json::array({"192.168.77.30"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config = {{"jobs", c.jobs}};
    // Both scan repairs must give the same answer, so a reset does not get around the search for a
    // saved job.
    for (const char* what : {"scan", "reset-scan"}) EXPECT_EQ(repair(what).message, NO_SETTINGS);
  }
  // A configuration without a "jobs" key counts as having no saved jobs and not as an error.
  config = Json::object();
  EXPECT_EQ(repair("scan").message, NO_SETTINGS);
  // A saved job that breaks the payload rules is an error, not a missing job.
  config = {{"jobs", Json::array({saved_job("192.168.77.30"), Json{{"printer_ip", "192.168.77.31"}}})}};
  // The extra key goes onto job 0, whose address matches the printer, so the answer changes from
  // missing settings to the catch-all.
  config["jobs"][0]["command"] = "rm";
  EXPECT_EQ(repair("scan").message, CATCH_ALL);
  // Covers all repairs above: neither missing nor invalid settings may reach the pipeline.
  EXPECT_TRUE(pipeline_payloads.empty());
}

TEST_F(QueueRepair, ScanOnAHealthyComputerChangesNothing) {
  auto result = repair("scan");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message,
            "Printer reachable; scan account, password, shared folder and write access passed. Try a scan.");
  EXPECT_TRUE(pipeline_payloads.empty());
  // The recorded text is share, account, password and content. A single entry means that a passed
  // check ends the repair without a second write.
  EXPECT_EQ(share.written, std::vector<std::string>{"ScanFolder scan Saved pass 1 Quorvan scan access check"});
}

TEST_F(QueueRepair, ScanSetsTheScanSideUpAgainWhenTheCheckFails) {
  // The fake throws ScanShareError here. Called directly, check_scan_access lets that error out;
  // the repair has to turn it into a reason to run the setup.
  share.write_ok = false;  // a failed log-on counts as a failed check
  auto result = repair("scan");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Scan account, folder, sharing, network and printer destination were set up again. Try a scan.");
  EXPECT_EQ(result.vendor, "Ricoh");
  // The pipeline fake returned a result_code; only its vendor is passed on, not its details.
  EXPECT_EQ(result.details, Json::object());
  ASSERT_EQ(pipeline_payloads.size(), 1u);
  const Json& payload = pipeline_payloads[0];
  EXPECT_EQ(payload["printer_name"], "Quorvan_Printer_192.168.77.30");
  // The saved job holds false here and true for the next two. The repair reverses them, so the
  // existing entry on the printer is replaced, no duplicate is forced and no counters are
  // reported.
  EXPECT_EQ(payload["replace_duplicate"], true);
  EXPECT_EQ(payload["force_add_duplicate"], false);
  EXPECT_EQ(payload["report_counters"], false);
  EXPECT_EQ(payload["scan_password"], "Saved pass 1");
  // One write check before the pipeline and one after it; the second confirms that the setup
  // really worked.
  EXPECT_EQ(share.written.size(), 2u);
}

TEST_F(QueueRepair, ResetScanAlwaysRunsThePipelineAndReportsWhatFollows) {
  struct Case {
    const char* name;
    bool pipeline_ok;
    bool fixes_share;
    bool success;
    std::string message;
  };
  // In the second case the pipeline repairs the share but reports failure, and that report
  // decides. In the third it reports success, but the check that follows finds the folder still
  // missing.
  const Case cases[] = {
      {"fixed", true, true, true,
       "Scan account, folder, sharing, network and printer destination were set up again. Try a scan."},
      {"pipeline failed", false, true, false,
       "Scan setup could not finish. Open the Deskwright to check the saved printer credentials and setup settings."},
      {"share still broken", true, false, false,
       "Scan setup ran, but the shared folder checks still fail. Open the troubleshooter."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline_payloads.clear();
    // Undoes what the previous pass left behind. The folder must be taken away after this call,
    // which would otherwise bring it back.
    share.set_healthy(true);
    share.folder_exists = false;
    pipeline_ok = c.pipeline_ok;
    pipeline_fixes_share = c.fixes_share;
    auto result = repair("reset-scan");
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(pipeline_payloads.size(), 1u);
  }
}

TEST_F(QueueRepair, ScanCheckUsesTheFallbackPasswordForAJobWithoutOne) {
  // An empty string and a null both count as no password, so the check logs on with the fallback
  // "4711" set in SetUp.
  for (const Json& saved : {Json(""), Json(nullptr)}) {
    share.written.clear();
    config = {{"jobs", Json::array({saved_job("192.168.77.30", saved)})}};
    EXPECT_TRUE(repair("scan").success);
    EXPECT_EQ(share.written, std::vector<std::string>{"ScanFolder scan 4711 Quorvan scan access check"});
  }
}

// Calls the access check without the repair around it. Each case breaks one step of a healthy
// share, so no other step can cover for it.
TEST(ScanAccessCheck, EveryStepMustPass) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*breaks)(FakeScanShare&);
  };
  const Case cases[] = {
      {"file server stopped", [](FakeScanShare& s) { s.server_running = false; }},
      {"account disabled", [](FakeScanShare& s) { s.account_ok = false; }},
      {"no share", [](FakeScanShare& s) { s.path.clear(); }},
      {"share on another folder", [](FakeScanShare& s) { s.path = "/srv/ScanFolder/sub"; }},
      {"folder missing", [](FakeScanShare& s) { s.folder_exists = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScanShare share;
    c.breaks(share);
    EXPECT_FALSE(check_scan_access(share, "pw", Deadline::after(5)));
    // The write test comes last: when an earlier step fails, no log-on with the password is
    // attempted.
    EXPECT_TRUE(share.written.empty());
  }
  FakeScanShare healthy;
  EXPECT_TRUE(check_scan_access(healthy, "pw", Deadline::after(5)));
  healthy.write_ok = false;
  // A failed write leaves the check as an exception and not as false, so callers must handle both.
  EXPECT_THROW(check_scan_access(healthy, "pw", Deadline::after(5)), ScanShareError);
}

TEST_F(QueueRepair, ScanSetupRunsThePipelineScanOnlyWithoutAProfile) {
  // Without this callback the repair goes through the steps in host.pipeline, so the test sees the
  // requests that the real pipeline builds from the payload.
  host.scan_only_pipeline = nullptr;
  share.write_ok = false;
  std::vector<SetupSystemRequest> setups;
  std::vector<RicohScanDestinationRequest> destinations;
  int reports = 0;
  // Reports a RICOH device, so the run goes on to configure_ricoh with the destination.
  host.pipeline.probe_identity = [](const std::string& ip, double, const Deadline&) {
    PrinterDevice device;
    device.ip = ip;
    device.brand = "RICOH";
    device.model = "MP C3004";
    return device;
  };
  host.pipeline.setup_system = [&](const SetupSystemRequest& request, const Deadline&) {
    setups.push_back(request);
    // Makes the repair's second access check pass, as a real setup would; with write_ok still
    // false the result would be a failure.
    share.write_ok = true;
    return Json{{"user_created", true},     {"folder_created", true},   {"smb_configured", true},
                {"driver_installed", true}, {"driver_result_code", "ok"}, {"provision_mode", "vendor_tcpip"},
                {"driver_name", ""},        {"username", "scan"},       {"smb_path", "\\\\desk\\ScanFolder"},
                {"scan_result_code", "ok"}};
  };
  host.pipeline.configure_ricoh = [&](const RicohScanDestinationRequest& request) {
    destinations.push_back(request);
    return RicohSetupResult{RicohSetupOutcome::saved, ""};
  };
  host.pipeline.report_setup_result = [&](const SetupResultDelivery&, const Deadline&) {
    ++reports;
    return SetupResultReport{};
  };
  auto result = repair("scan");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Scan account, folder, sharing, network and printer destination were set up again. Try a scan.");
  ASSERT_EQ(setups.size(), 1u);
  // Only the scan side is set up again: the print queue is named in the request but must not be
  // provisioned.
  EXPECT_FALSE(setups[0].provision_print);
  EXPECT_EQ(setups[0].printer_name, "Quorvan_Printer_192.168.77.30");
  EXPECT_EQ(setups[0].password, "Saved pass 1");
  ASSERT_EQ(destinations.size(), 1u);
  EXPECT_FALSE(destinations[0].force_add) << "the saved job's force-add gives way to replacing the entry";
  EXPECT_EQ(reports, 0) << "no machine code in the job and an empty profile: nothing to report";
}

TEST_F(QueueRepair, ErrorsBecomeTheCatchAllMessage) {
  host.scan_only_pipeline = [](const Json&, const Deadline&) -> PrinterAutomationResult {
    throw RuntimeError("script answer outside the contract");
  };
  // Needed to reach the throwing pipeline at all, since a healthy share would end the repair after
  // the first check.
  share.write_ok = false;
  EXPECT_EQ(repair("scan").message, CATCH_ALL);
  // Here the configuration callback itself throws. That too must come back as a failed result, so
  // callers get a message and no exception.
  auto throwing = repair_installed_printer("Quorvan_Printer_192.168.77.30", "scan",
                                           []() -> Json { throw RuntimeError("configuration unreadable"); },
                                           Deadline::after(5), host);
  EXPECT_EQ(throwing.message, CATCH_ALL);
}

}  // namespace
}  // namespace quorvan
