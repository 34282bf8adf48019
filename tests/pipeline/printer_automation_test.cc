/*
 * Runs run_printer_configuration as a whole while its neighbours are replaced by recording
 * functions. FakeJob holds the configuration, the scripted answers and the recorded calls; a test
 * changes its fields, calls run() and then compares the result with what was recorded. A job goes
 * from the identity probe through the computer's setup to the address book of one vendor's device,
 * and its result is then delivered to the machine center. The tests fix which step decides the
 * outcome, which message the user gets, and that trouble in the delivery does not alter the
 * result.
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/automation/printer_automation.h"
#include "core/provisioning/script_error.h"
#include "support/temp_dir.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

const char* SHARE = "\\\\PC01\\ScanFolder";

// The answer of a computer setup in which nothing failed. The failure tests start from it and
// change single keys, so a new key that the job comes to depend on has to be added here.
Json successful_setup_results() {
  return Json{{"user_created", true},        {"folder_created", true},     {"smb_configured", true},
              {"driver_installed", true},    {"driver_result_code", "ok"}, {"provision_mode", "vendor_tcpip"},
              {"driver_name", "RICOH PCL6 UniversalDriver V4.40"},           {"username", "scan"},
              {"smb_path", SHARE},           {"scan_result_code", "ok"}};
}

// A job against stand-ins for the device, the computer and the machine center; every call is
// recorded.
class FakeJob {
 public:
  // The functions installed here capture this and read the fields when they are called. A test may
  // therefore change brand or profile after construction, but a FakeJob must not be copied or
  // moved, as the functions would still refer to the first object.
  FakeJob() {
    config.printer_ip = "192.168.77.20";
    config.scan_password = "Scan pass 1";
    config.ricoh_admin_password = "wim-secret";
    config.canon_admin_password = "canon-secret";
    config.pantum_admin_password = "pantum-secret";
    config.machine_code = "M-100";
    options.machine_profile_loader = [this] {
      ++profile_loads;
      return profile;
    };
    options.base_url_resolver = [] { return std::string("https://resolved.example"); };
    // Keeps the password file inside this job's own temporary directory, so jobs do not share one
    // and the user's own state is not touched.
    options.scan_password_file = state.path() / "scan_password.json";
    collaborators.probe_identity = [this](const std::string& ip, double timeout, const Deadline&) {
      probe_timeouts.push_back(timeout);
      PrinterDevice device;
      device.ip = ip;
      device.brand = brand;
      device.model = model;
      return device;
    };
    collaborators.setup_system = [this](const SetupSystemRequest& request, const Deadline& deadline) {
      setup_requests.push_back(request);
      // The time left is noted during the call because it keeps shrinking; reading it after the
      // job would give a smaller number.
      setup_remaining.push_back(deadline.remaining());
      return setup_results;
    };
    collaborators.configure_ricoh = [this](const RicohScanDestinationRequest& request) {
      ricoh_requests.push_back(request);
      // Scripted answers are used up from the front, one for each call. Once none are left the
      // device answers "saved", so a test that does not care about Ricoh can leave the list empty.
      RicohSetupResult answer = ricoh_answers.empty() ? RicohSetupResult{RicohSetupOutcome::saved, ""}
                                                      : ricoh_answers.front();
      if (!ricoh_answers.empty()) ricoh_answers.pop_front();
      return answer;
    };
    collaborators.configure_pantum = [this](const PantumDestination& request, const Deadline&) {
      pantum_requests.push_back(request);
      return pantum_answer;
    };
    collaborators.configure_canon = [this](const CanonDestination& request, const Deadline&) {
      canon_requests.push_back(request);
      return canon_answer;
    };
    collaborators.report_setup_result = [this](const SetupResultDelivery& delivery, const Deadline&) {
      // Recorded before the throw, so an attempt that fails is still visible in deliveries.
      deliveries.push_back(delivery);
      if (reporter_throws) throw std::runtime_error("client could not be built");
      SetupResultReport report;
      // An empty report_warning means a delivered report; with text in it the report counts as not
      // delivered.
      report.reported = report_warning.empty();
      report.warning = report_warning;
      return report;
    };
    // A line is kept as kind and text joined by "|", for example "info|Reported setup result for
    // M-100.", which lets logged() check the severity along with the words.
    logger().add_callback([this](const std::string& message, const std::string& kind) {
      log_lines.push_back(kind + "|" + message);
    });
  }
  // The logger outlives this object and would go on calling a function that refers to it. The call
  // removes the callbacks of other FakeJobs too, so where several exist in one test, none gets
  // further lines once the first is destroyed.
  ~FakeJob() { logger().clear_callbacks(); }

  PrinterAutomationResult run() { return run_printer_configuration(config, settings, options, collaborators); }

  bool logged(const std::string& line) const {
    return std::find(log_lines.begin(), log_lines.end(), line) != log_lines.end();
  }

  TempDir state;
  PrinterAutomationConfig config;
  Settings settings;
  PrinterAutomationOptions options;
  PrinterAutomationCollaborators collaborators;

  // What the fake probe finds. Tests change these two to steer the job towards another vendor or
  // another queue name.
  std::string brand = "RICOH";
  std::string model = "MP C3004";
  Json setup_results = successful_setup_results();
  std::deque<RicohSetupResult> ricoh_answers;
  PantumDestinationOutcome pantum_answer{true, "ok"};
  CanonDestinationOutcome canon_answer{true, "Canon address book entry saved successfully.", "import_export", "/b/x.csv"};
  Json profile = Json::object();
  std::string report_warning;
  bool reporter_throws = false;

  // From here on the fields are records of the calls, filled by the functions above and read by
  // the tests after run().
  int profile_loads = 0;
  std::vector<double> probe_timeouts;
  std::vector<SetupSystemRequest> setup_requests;
  std::vector<double> setup_remaining;
  std::vector<RicohScanDestinationRequest> ricoh_requests;
  std::vector<PantumDestination> pantum_requests;
  std::vector<CanonDestination> canon_requests;
  std::vector<SetupResultDelivery> deliveries;
  std::vector<std::string> log_lines;
};

TEST(PrinterAutomation, RecognisedDeviceBrandWinsOverTheUsersChoice) {
  struct Case {
    const char* name;
    const char* brand;
    const char* vendor;
    const char* expected;
  };
  // In a job the device's brand comes before the user's choice, the reverse of what resolve_vendor
  // does with its two arguments. The choice counts only when the brand is not recognised, as with
  // "Unknown" and "Hp"; if the choice is not recognised either, Ricoh is used.
  const Case cases[] = {
      {"Ricoh in capitals beats Canon", "RICOH MP C3004", "Canon", "Ricoh"},
      {"unknown brand takes the choice", "Unknown", "Canon", "Canon"},
      {"unknown brand and unknown choice", "Unknown", "Brother", "Ricoh"},
      {"Savin is Ricoh", "Ricoh (Savin)", "Pantum", "Ricoh"},
      {"Pantum device", "Pantum", "Ricoh", "Pantum"},
      {"Canon device", "Canon", "Ricoh", "Canon"},
      {"unrecognised maker takes the choice", "Hp", "Pantum", "Pantum"},
  };
  for (const Case& c : cases) {
    FakeJob job;
    job.brand = c.brand;
    job.config.vendor = c.vendor;
    PrinterAutomationResult result = job.run();
    EXPECT_TRUE(result.success) << c.name << ": " << result.message;
    EXPECT_EQ(result.vendor, c.expected) << c.name;
    // The result keeps the brand exactly as the probe gave it, "Ricoh (Savin)" for instance, while
    // vendor and the setup request carry the recognised name.
    EXPECT_EQ(result.brand, c.brand) << c.name;
    ASSERT_EQ(job.setup_requests.size(), 1u) << c.name;
    EXPECT_EQ(job.setup_requests[0].brand, c.expected) << c.name;
    // Comparing all three counts shows that the right device was written once and the other two
    // not at all. For the Savin row both arrays are {1, 0, 0}, the comparisons in the second
    // turning into 0 or 1.
    std::size_t writes[] = {job.ricoh_requests.size(), job.canon_requests.size(), job.pantum_requests.size()};
    std::size_t expected_writes[] = {std::string(c.expected) == "Ricoh", std::string(c.expected) == "Canon",
                                     std::string(c.expected) == "Pantum"};
    EXPECT_TRUE(std::equal(std::begin(writes), std::end(writes), std::begin(expected_writes))) << c.name;
  }
}

TEST(PrinterAutomation, RicohDuplicateIsReplacedForceAddedOrReturned) {
  const RicohSetupResult duplicate{RicohSetupOutcome::duplicate_name, "00007"};
  const RicohSetupResult saved{RicohSetupOutcome::saved, ""};
  struct Case {
    const char* name;
    bool replace;
    bool force;
    std::vector<RicohSetupResult> answers;
    bool success;
    std::size_t calls;
    // One expected value for each call. The first call has no index; a second one must carry the
    // index that the duplicate answer named.
    std::vector<std::optional<std::string>> replace_indexes;
    std::vector<bool> force_adds;
  };
  // In the "replace" row the first call returns a duplicate at "00007", so the job calls again
  // with that index and gets "saved". A second duplicate ends the job instead of starting a loop.
  // With force add the first call already skips the check, so replace_duplicate has no effect
  // beside it.
  const Case cases[] = {
      {"neither", false, false, {duplicate}, false, 1, {std::nullopt}, {false}},
      {"replace", true, false, {duplicate, saved}, true, 2, {std::nullopt, "00007"}, {false, false}},
      {"replace retried once only", true, false, {duplicate, duplicate}, false, 2, {std::nullopt, "00007"}, {false, false}},
      {"force add skips the check", false, true, {saved}, true, 1, {std::nullopt}, {true}},
      {"both: force add wins", true, true, {saved}, true, 1, {std::nullopt}, {true}},
  };
  for (const Case& c : cases) {
    FakeJob job;
    job.config.replace_duplicate = c.replace;
    job.config.force_add_duplicate = c.force;
    job.ricoh_answers.assign(c.answers.begin(), c.answers.end());
    PrinterAutomationResult result = job.run();
    EXPECT_EQ(result.success, c.success) << c.name;
    // Stops the test on a wrong count, since the loop below indexes into the recorded requests.
    ASSERT_EQ(job.ricoh_requests.size(), c.calls) << c.name;
    for (std::size_t i = 0; i < c.calls; ++i) {
      EXPECT_EQ(job.ricoh_requests[i].replace_index, c.replace_indexes[i]) << c.name << " call " << i;
      EXPECT_EQ(job.ricoh_requests[i].force_add, c.force_adds[i]) << c.name << " call " << i;
    }
    if (!c.success) {
      EXPECT_EQ(result.message,
                "This scan destination name already exists. Choose whether to replace it, add another entry, or "
                "cancel and use a different name.")
          << c.name;
      // The code lets a caller tell this failure, which a choice by the user can resolve, from the
      // others. On success the key is absent.
      EXPECT_EQ(result.details["result_code"], "duplicate_address_book_name") << c.name;
    } else {
      EXPECT_EQ(result.message, "Printer configured.") << c.name;
      EXPECT_FALSE(result.details.contains("result_code")) << c.name;
    }
    // One report for each job, not one for each device call: the rows with two calls still deliver
    // once.
    ASSERT_EQ(job.deliveries.size(), 1u) << c.name;
  }
}

TEST(PrinterAutomation, RicohOutcomesAndTheRequestItGets) {
  struct Case {
    RicohSetupOutcome outcome;
    bool success;
    const char* message;
  };
  const Case cases[] = {
      {RicohSetupOutcome::saved, true, "Printer configured."},
      {RicohSetupOutcome::auth_failed, false, "Ricoh Web Image Monitor login failed."},
      {RicohSetupOutcome::failed, false, "Printer address book configuration failed."},
  };
  for (const Case& c : cases) {
    FakeJob job;
    job.config.address_book_name = "Front";
    job.config.ricoh_admin_username = "boss";
    job.ricoh_answers = {{c.outcome, ""}};
    PrinterAutomationResult result = job.run();
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.vendor, "Ricoh");
    EXPECT_EQ(result.model, "MP C3004");
    EXPECT_EQ(result.smb_path, SHARE);
    // A failed login or write adds nothing to the details; for Ricoh only the duplicate case puts
    // in a result_code.
    EXPECT_EQ(result.details, job.setup_results);
    ASSERT_EQ(job.ricoh_requests.size(), 1u);
    const RicohScanDestinationRequest& request = job.ricoh_requests[0];
    EXPECT_EQ(request.ip_address, "192.168.77.20");
    EXPECT_EQ(request.smb_path, SHARE);
    EXPECT_EQ(request.username, "scan");
    EXPECT_EQ(request.password, "Scan pass 1");
    EXPECT_EQ(request.entry_name, "Front");
    EXPECT_EQ(request.wim_username, "boss");
    EXPECT_EQ(request.wim_password, "wim-secret");
    // The device request has a fixed timeout of its own, separate from probe_timeout, and it
    // carries a deadline as well.
    EXPECT_DOUBLE_EQ(request.timeout, 10.0);
    ASSERT_TRUE(request.deadline.has_value());
  }
}

TEST(PrinterAutomation, ComputerSetupFailuresGiveTheirMessages) {
  // Builds a results object from the successful one, so a row shows only what went wrong.
  auto with = [](std::initializer_list<std::pair<const char*, Json>> changes, std::vector<const char*> removed = {}) {
    Json results = successful_setup_results();
    for (const auto& [key, value] : changes) results[key] = value;
    for (const char* key : removed) results.erase(key);
    return results;
  };
  // The reference ends in the failure stage and the system error. Stage "S" with error 1326 gives
  // "SCAN-S-1326."; when the setup reports neither, "initialize" and 0 take their places and the
  // text ends in "SCAN-initialize-0."
  const std::string scan_reference =
      "Scan setup could not finish automatically. Please retry. If it fails again, contact Quorvan support with "
      "reference SCAN-";
  struct Case {
    const char* name;
    Json results;
    std::string message;
  };
  // The driver is judged before the scan account: the last row fails at both and gets the driver's
  // message. The network and firewall codes have texts of their own although user_created is false
  // there too. Codes without their own text, such as "timeout", fall back to a general message or
  // to the support reference.
  const Case cases[] = {
      {"driver required", with({{"driver_installed", false}, {"driver_result_code", "driver_required"}}),
       "A compatible Windows print driver is required. Install it with Windows Update or the manufacturer's "
       "installer, then retry."},
      {"download failed", with({{"driver_installed", false}, {"driver_result_code", "driver_download_failed"}}),
       "The universal print driver could not be downloaded from the manufacturer. Check your internet connection "
       "and retry setup."},
      {"integrity failed", with({{"driver_installed", false}, {"driver_result_code", "driver_integrity_failed"}}),
       "The downloaded universal print driver could not be verified. It was not installed. Retry setup or contact "
       "support."},
      {"install failed", with({{"driver_installed", false}, {"driver_result_code", "driver_install_failed"}}),
       "Windows could not install the universal print driver. Retry setup or contact support if Windows policy "
       "blocks driver installation."},
      {"other driver code", with({{"driver_installed", false}, {"driver_result_code", "timeout"}}),
       "Windows printer provisioning failed."},
      {"network profile", with({{"scan_result_code", "network_profile_failed"}, {"user_created", false}}),
       "The printer network could not be set to Private. Check Windows network policy and retry setup."},
      {"firewall", with({{"scan_result_code", "firewall_failed"}, {"user_created", false}}),
       "Windows Firewall could not be configured for scan delivery. Check your organization's firewall policy and "
       "retry setup."},
      {"share stage and error",
       with({{"user_created", false}, {"scan_result_code", "share_failed"}, {"scan_failure_stage", "S"},
             {"scan_os_error", 1326}}),
       scan_reference + "S-1326."},
      {"share without stage", with({{"user_created", false}, {"scan_result_code", "timeout"}}),
       scan_reference + "initialize-0."},
      {"folder", with({{"folder_created", false}}), "SMB folder/share setup failed."},
      {"share", with({{"smb_configured", false}}), "SMB folder/share setup failed."},
      {"vendor not recognised", Json{{"user_created", false}, {"driver_installed", false},
                                     {"driver_result_code", "invalid_request"}},
       "Windows printer provisioning failed."},
  };
  for (const Case& c : cases) {
    FakeJob job;
    job.setup_results = c.results;
    PrinterAutomationResult result = job.run();
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_EQ(result.vendor, "Ricoh") << c.name;
    EXPECT_EQ(result.brand, "RICOH") << c.name;
    EXPECT_EQ(result.model, "MP C3004") << c.name;
    // The path stays empty on failure, even in rows where the setup results still contain one;
    // those results are passed on unchanged in details. The brand and model found by the probe are
    // kept.
    EXPECT_EQ(result.smb_path, "") << c.name;
    EXPECT_EQ(result.details, c.results) << c.name;
    // A device entry would point at a share that may not exist, so the device is not contacted
    // after a failed setup.
    EXPECT_TRUE(job.ricoh_requests.empty()) << c.name;
    ASSERT_EQ(job.deliveries.size(), 1u) << c.name;
    EXPECT_EQ(job.deliveries[0].status, "failed") << c.name;
    EXPECT_EQ(job.deliveries[0].message, c.message) << c.name;
  }
}

TEST(PrinterAutomation, ScanOnlyProvisionsNoQueue) {
  // scan_only reaches the setup as provision_print = false. The device entry is written either
  // way, because only the print queue is left out.
  for (bool scan_only : {false, true}) {
    FakeJob job;
    job.options.scan_only = scan_only;
    PrinterAutomationResult result = job.run();
    EXPECT_TRUE(result.success);
    ASSERT_EQ(job.setup_requests.size(), 1u);
    EXPECT_EQ(job.setup_requests[0].provision_print, !scan_only);
    EXPECT_EQ(job.ricoh_requests.size(), 1u);
  }
}

TEST(PrinterAutomation, ComputerSetupGetsTheQueueNameModelAndABoundedDeadline) {
  FakeJob job;
  job.config.provision_mode = PrinterProvisionMode::ipp_everywhere;
  job.config.machine_code = "A,1";
  job.config.probe_timeout = 2.5;
  // The job has 800 seconds, but the computer's setup is given at most 600 of them. The check on
  // the lower side, above 590, allows for time spent before the call.
  job.options.deadline = Deadline::after(800);
  job.run();
  ASSERT_EQ(job.setup_requests.size(), 1u);
  const SetupSystemRequest& request = job.setup_requests[0];
  // No printer_name is set, so the name is built from the probed model and the machine code, with
  // the comma in "A,1" replaced.
  EXPECT_EQ(request.printer_name, "Quorvan MP C3004 - A-1");
  EXPECT_EQ(request.model_name, "MP C3004");
  EXPECT_EQ(request.printer_ip, "192.168.77.20");
  EXPECT_EQ(request.provision_mode, PrinterProvisionMode::ipp_everywhere);
  EXPECT_LE(job.setup_remaining[0], 600.0);
  EXPECT_GT(job.setup_remaining[0], 590.0);
  ASSERT_EQ(job.probe_timeouts.size(), 1u);
  EXPECT_DOUBLE_EQ(job.probe_timeouts[0], 2.5);

  FakeJob named;
  named.config.printer_name = "Front desk";
  // The deadline is already used up here. The probe still gets MIN_STEP_TIMEOUT_SECONDS rather
  // than zero, and the job still goes on to the setup.
  named.options.deadline = Deadline::after(0);
  named.run();
  EXPECT_EQ(named.setup_requests[0].printer_name, "Front desk");
  EXPECT_DOUBLE_EQ(named.probe_timeouts[0], MIN_STEP_TIMEOUT_SECONDS);  // at least a millisecond
}

TEST(PrinterAutomation, ScanPasswordComesFromTheJobTheFallbackOrIsGenerated) {
  FakeJob own;
  // A fallback is configured, yet the job's own password is used. The fallback matters only when
  // the job brings none, as the next block shows.
  own.settings.fallback_scan_password = "2468";
  own.run();
  EXPECT_EQ(own.setup_requests[0].password, "Scan pass 1");
  EXPECT_EQ(own.ricoh_requests[0].password, "Scan pass 1");

  FakeJob fallback;
  fallback.config.scan_password = "";
  fallback.settings.fallback_scan_password = "2468";
  fallback.run();
  EXPECT_EQ(fallback.setup_requests[0].password, "2468");
  EXPECT_EQ(fallback.ricoh_requests[0].password, "2468");

  // Without either, the account and the device entry still get one and the same password.
  FakeJob generated;
  generated.config.scan_password = "";
  generated.brand = "Pantum";
  generated.run();
  // Checked first because the lines below read the first element of the list.
  ASSERT_EQ(generated.pantum_requests.size(), 1u);
  EXPECT_EQ(generated.setup_requests[0].password.size(), DEFAULT_PASSWORD_LENGTH);
  // If the password were generated once for each use, the device would try to log on with one that
  // the account does not have.
  EXPECT_EQ(generated.pantum_requests[0].password, generated.setup_requests[0].password);
}

TEST(PrinterAutomation, PantumCodesGiveTheirMessages) {
  struct Case {
    PantumDestinationOutcome outcome;
    const char* message;
  };
  // Known codes have their own texts; others, such as "readback_failed", get the general one. The
  // duplicate text is close to Ricoh's but ends differently, so the two cannot share one literal.
  const Case cases[] = {
      {{true, "ok"}, "Printer configured."},
      {{false, "auth_required"}, "Pantum administrator password is required."},
      {{false, "auth_failed"}, "Pantum administrator login failed."},
      {{false, "duplicate_address_book_name"},
       "This scan destination name already exists. Choose whether to replace it, add another entry, or use another "
       "name."},
      {{false, "address_book_full"}, "Pantum SMB address book is full."},
      {{false, "readback_failed"}, "Pantum SMB address book configuration failed."},
  };
  for (const Case& c : cases) {
    FakeJob job;
    job.brand = "Pantum";
    job.model = "CM230";
    job.config.force_add_duplicate = true;
    job.config.address_book_name = "Scan";
    job.pantum_answer = c.outcome;
    PrinterAutomationResult result = job.run();
    EXPECT_EQ(result.success, c.outcome.success) << c.outcome.code;
    EXPECT_EQ(result.message, c.message) << c.outcome.code;
    EXPECT_EQ(result.vendor, "Pantum");
    EXPECT_EQ(result.smb_path, SHARE);
    Json details = job.setup_results;
    // For Pantum the code is added on success too, as "ok", while a successful Ricoh job has no
    // result_code.
    details["result_code"] = c.outcome.code;
    EXPECT_EQ(result.details, details) << c.outcome.code;
    ASSERT_EQ(job.pantum_requests.size(), 1u);
    const PantumDestination& request = job.pantum_requests[0];
    EXPECT_EQ(request.printer_ip, "192.168.77.20");
    EXPECT_EQ(request.smb_path, SHARE);
    EXPECT_EQ(request.username, "scan");
    EXPECT_EQ(request.entry_name, "Scan");
    EXPECT_EQ(request.admin_username, "admin");
    EXPECT_EQ(request.admin_password, "pantum-secret");
    // Both flags are passed on as they are and the device step decides what to do with them. For
    // Ricoh the job itself handles a duplicate by calling again.
    EXPECT_FALSE(request.replace_duplicate);
    EXPECT_TRUE(request.force_add_duplicate);
  }
}

TEST(PrinterAutomation, CanonOutcomeBecomesTheJobsWithWorkflowAndBackup) {
  FakeJob job;
  job.brand = "Canon";
  job.config.replace_duplicate = true;
  job.config.force_add_duplicate = true;
  job.config.canon_address_list = "List 3";
  job.config.canon_backup = false;
  // The four values are success, message, workflow and backup path. The message becomes the job's
  // own word for word, without a table of codes as for Pantum.
  job.canon_answer = {false, "Import completed but verification failed.", "verify", "/backups/canon.csv"};
  PrinterAutomationResult result = job.run();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Import completed but verification failed.");
  EXPECT_EQ(result.details["workflow"], "verify");
  EXPECT_EQ(result.details["backup_path"], "/backups/canon.csv");
  // The workflow and backup path are added to the setup results and do not replace them.
  EXPECT_EQ(result.details["user_created"], true);
  ASSERT_EQ(job.canon_requests.size(), 1u);
  const CanonDestination& request = job.canon_requests[0];
  EXPECT_EQ(request.connection.host, "192.168.77.20");
  EXPECT_EQ(request.connection.username, "admin");
  EXPECT_EQ(request.connection.password, "canon-secret");
  EXPECT_FALSE(request.connection.verify_tls);
  EXPECT_EQ(request.display_name, "ScanFolder");
  EXPECT_EQ(request.address_type, "SMB");
  EXPECT_EQ(request.smb_path, SHARE);
  EXPECT_EQ(request.username, "scan");
  EXPECT_EQ(request.password, "Scan pass 1");
  EXPECT_EQ(request.address_list, "List 3");
  EXPECT_FALSE(request.backup);
  EXPECT_TRUE(request.overwrite);  // force-add does not apply to Canon
}

TEST(PrinterAutomation, MissingAddressFailsBeforeAnythingRuns) {
  FakeJob job;
  job.config.printer_ip = "";
  PrinterAutomationResult result = job.run();
  EXPECT_FALSE(result.success);
  // A job without an address ends before the probe, so no vendor is known. It is reported all the
  // same, since the machine code is enough for that.
  EXPECT_EQ(result.message, "printer_ip is required.");
  EXPECT_EQ(result.vendor, "");
  EXPECT_TRUE(job.probe_timeouts.empty());
  EXPECT_TRUE(job.setup_requests.empty());
  ASSERT_EQ(job.deliveries.size(), 1u);
  EXPECT_EQ(job.deliveries[0].message, "printer_ip is required.");
}

TEST(SetupResultReporting, MachineCodeOriginAndTokenChoice) {
  // The code and origin have spaces around them on purpose; the rows expect both trimmed.
  const Json saved = {{"machine_code", " M-100 "}, {"backend_base_url", " https://saved.example "},
                      {"counter_token", "tok-1"}};
  struct Case {
    const char* name;
    std::string job_code;
    std::string job_origin;
    Json profile;
    bool reported;
    std::string code;
    std::string origin;
    std::string token;
  };
  // The job's own code and origin come before the saved ones, and base_url_resolver is asked only
  // when neither names an origin. The token goes along only if both code and origin equal the
  // saved ones: M-200 still uses the saved origin but gets no token, and neither does M-100 with
  // another origin. Without a code from either source nothing is sent.
  const Case cases[] = {
      {"no code anywhere", "", "", Json::object(), false, "", "", ""},
      {"profile code and origin, with token", "", "", saved, true, "M-100", "https://saved.example", "tok-1"},
      {"same job code", "M-100", "", saved, true, "M-100", "https://saved.example", "tok-1"},
      {"other machine: no token", "M-200", "", saved, true, "M-200", "https://saved.example", ""},
      {"job origin differs: no token", "M-100", "https://job.example", saved, true, "M-100", "https://job.example",
       ""},
      {"job origin equals saved", "M-100", "https://saved.example", saved, true, "M-100", "https://saved.example",
       "tok-1"},
      {"resolver without a profile", "M-100", "", Json::object(), true, "M-100", "https://resolved.example", ""},
      {"empty token", "", "", Json{{"machine_code", "M-9"}, {"backend_base_url", "https://s.example"},
                                   {"counter_token", ""}},
       true, "M-9", "https://s.example", ""},
  };
  for (const Case& c : cases) {
    FakeJob job;
    job.config.machine_code = c.job_code;
    job.config.machine_center_base_url = c.job_origin;
    job.profile = c.profile;
    PrinterAutomationResult result = job.run();
    EXPECT_TRUE(result.success) << c.name;
    // The profile is loaded exactly once for a job, even in the first row, where there turns out
    // to be nothing to report.
    EXPECT_EQ(job.profile_loads, 1) << c.name;
    ASSERT_EQ(job.deliveries.size(), c.reported ? 1u : 0u) << c.name;
    if (!c.reported) continue;
    const SetupResultDelivery& delivery = job.deliveries[0];
    EXPECT_EQ(delivery.machine_code, c.code) << c.name;
    EXPECT_EQ(delivery.base_url, c.origin) << c.name;
    EXPECT_EQ(delivery.counter_token, c.token) << c.name;
    EXPECT_EQ(delivery.status, "success") << c.name;
    EXPECT_EQ(delivery.message, "Printer configured.") << c.name;
    // Compares the whole payload, so a key added to it later fails here until it is listed. The
    // outer parentheses keep the preprocessor from splitting the braces at their commas.
    EXPECT_EQ(delivery.payload, (Json{{"vendor", "Ricoh"},
                                      {"brand", "RICOH"},
                                      {"model", "MP C3004"},
                                      {"smb_path", SHARE},
                                      {"details", result.details}}))
        << c.name;
    EXPECT_TRUE(job.logged("info|Reported setup result for " + c.code + ".")) << c.name;
  }
}

TEST(SetupResultReporting, FailuresAreLoggedAndNeverChangeTheResult) {
  FakeJob warned;
  warned.report_warning = "Machine Center is temporarily unavailable.";
  PrinterAutomationResult result = warned.run();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Printer configured.");
  // The word tells the two cases apart: "failed" is a warning returned by the reporter, "skipped"
  // an exception thrown while reporting.
  EXPECT_TRUE(warned.logged("warn|Setup-result reporting failed: Machine Center is temporarily unavailable."));

  FakeJob thrown;
  thrown.reporter_throws = true;
  result = thrown.run();
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(thrown.logged("warn|Setup-result reporting skipped: client could not be built"));

  // The real client refuses an unusable origin; that too is a skipped report.
  FakeJob unusable;
  // Without a replacement the job uses the real reporting client, which turns down the ftp origin.
  unusable.collaborators.report_setup_result = nullptr;
  unusable.config.machine_center_base_url = "ftp://machine-center.example";
  result = unusable.run();
  EXPECT_TRUE(result.success);
  // Counts exactly one line. The earlier jobs are still alive and receive this line too, but this
  // job was created after they ran, so their warnings are not in its list.
  EXPECT_EQ(std::count_if(unusable.log_lines.begin(), unusable.log_lines.end(),
                          [](const std::string& line) { return line.starts_with("warn|Setup-result reporting skipped: "); }),
            1);
}

TEST(SetupResultReporting, ErrorsThatEscapeReachTheCallerAndReportNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeJob&)> arrange;
  };
  // Errors from the setup, the device step and the profile loader pass through run() to the
  // caller, unlike errors thrown by the reporter. No result exists at that point, so there is
  // nothing to deliver.
  const Case cases[] = {
      {"script contract violation",
       [](FakeJob& job) {
         // The return type has to be written out: a lambda that only throws is taken to return
         // void, and that does not fit a function returning Json.
         job.collaborators.setup_system = [](const SetupSystemRequest&, const Deadline&) -> Json {
           throw WindowsScriptError("Embedded script returned an invalid result.");
         };
       }},
      {"invalid Canon entry",
       [](FakeJob& job) {
         job.brand = "Canon";
         job.collaborators.configure_canon = [](const CanonDestination&, const Deadline&) -> CanonDestinationOutcome {
           throw ValueError("Canon LDIF values cannot contain line breaks.");
         };
       }},
      {"oversized Pantum answer",
       [](FakeJob& job) {
         job.brand = "Pantum";
         job.collaborators.configure_pantum = [](const PantumDestination&, const Deadline&) -> PantumDestinationOutcome {
           throw RuntimeError("response too large");
         };
       }},
      {"profile loader",
       [](FakeJob& job) { job.options.machine_profile_loader = []() -> Json { throw RuntimeError("no profile"); }; }},
  };
  for (const Case& c : cases) {
    FakeJob job;
    c.arrange(job);
    // Accepts whatever type is thrown; the point is that the error is not turned into a failed
    // result.
    EXPECT_ANY_THROW(job.run()) << c.name;
    EXPECT_TRUE(job.deliveries.empty()) << c.name;
  }
}

TEST(SetupResultReporting, NoSecretReachesThePayloadOrTheLog) {
  FakeJob job;
  job.config.machine_center_password = "mc-secret";
  job.config.machine_center_api_key = "mc-key";
  // The code matches the job's and no origin is set in the job, so the token is really used for
  // this delivery. It travels in its own field, counter_token, and must not show up in the
  // payload.
  job.profile = {{"machine_code", "M-100"}, {"backend_base_url", "https://saved.example"}, {"counter_token", "tok-secret"}};
  job.run();
  ASSERT_EQ(job.deliveries.size(), 1u);
  const std::string payload = job.deliveries[0].payload.dump();
  std::string log;
  for (const std::string& line : job.log_lines) log += line + "\n";
  // These include the passwords of vendors that this Ricoh job does not use, so copying the whole
  // configuration into the payload or the log would be noticed.
  for (const char* secret : {"Scan pass 1", "wim-secret", "canon-secret", "pantum-secret", "mc-secret", "mc-key",
                             "tok-secret"}) {
    EXPECT_EQ(payload.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // Shows that lines were captured at all; with an empty log the searches above would pass without
  // proving anything.
  EXPECT_TRUE(job.logged("info|Service job starting for printer 192.168.77.20."));
}

}  // namespace
}  // namespace quorvan
