/*
 * Covers the provisioning path from recognising a maker and picking a driver to creating a print
 * queue and a scan share. No script runs: FakeRunner takes the place of the script runner, records
 * each request and answers from tables that a case can alter beforehand. The tests then compare
 * the result together with the exact sequence of operations, so a skipped, repeated or reordered
 * step fails even when the outcome is right. Queue provisioning is tested first by itself, with a
 * stubbed probe, and later through setup_system, which accepts a provisioner or falls back to one
 * that uses the same runner.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/provisioning/driver_allowlists.h"
#include "core/provisioning/printer_queue_provisioning.h"
#include "core/automation/printer_vendor.h"
#include "core/provisioning/scan_setup.h"
#include "core/provisioning/script_error.h"

namespace quorvan {
namespace {

// Matching ignores case and surrounding text. Savin, Lanier and Nashuatec count as Ricoh. Makers
// are tried in a fixed order, not by position in the text, which is why "Canon and Ricoh" gives
// RICOH.
TEST(PrinterVendorText, RecognisesMakersInOrder) {
  struct Case {
    const char* text;
    std::optional<PrinterVendor> vendor;
  };
  const Case cases[] = {
      {"RICOH IM C3000", PrinterVendor::RICOH}, {"  savin 4035 ", PrinterVendor::RICOH},
      {"Lanier", PrinterVendor::RICOH},         {"NASHUATEC", PrinterVendor::RICOH},
      {"Canon iR-ADV C3520", PrinterVendor::CANON}, {"pantum CM230", PrinterVendor::PANTUM},
      {"Canon and Ricoh", PrinterVendor::RICOH}, {"Unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(printer_vendor_from_text(c.text), c.vendor) << c.text;
  EXPECT_EQ(printer_vendor_text(PrinterVendor::PANTUM), "Pantum");
}

// Repeats each length 200 times because the output is random and a single draw could satisfy the
// rules by luck. Length 2 is the tightest case: one letter and one digit fill it completely.
TEST(RandomPassword, HoldsALetterAndADigitFromTheAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*";
  std::set<std::string> seen;
  for (std::size_t length : {std::size_t{2}, std::size_t{3}, DEFAULT_PASSWORD_LENGTH, std::size_t{64}}) {
    for (int i = 0; i < 200; ++i) {
      // The default length goes through the call without an argument, so the default itself is
      // tested too.
      std::string password = length == DEFAULT_PASSWORD_LENGTH ? generate_random_password() : generate_random_password(length);
      ASSERT_EQ(password.size(), length);
      // The cast to unsigned char is required: isalpha and isdigit have undefined behaviour for
      // negative char values.
      EXPECT_TRUE(std::any_of(password.begin(), password.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }));
      EXPECT_TRUE(std::any_of(password.begin(), password.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }));
      EXPECT_EQ(password.find_first_not_of(alphabet), std::string::npos);
      if (length == DEFAULT_PASSWORD_LENGTH) seen.insert(password);
    }
  }
  // A repeated default-length password would make the set smaller than the 200 draws.
  EXPECT_EQ(seen.size(), 200u);
  // The letter is not always first: the drawn pair is shuffled.
  std::set<bool> first_is_digit;
  // Two-character passwords hold exactly one letter and one digit, so the first character shows
  // the order drawn. With an even shuffle, 200 draws that all agree are practically impossible.
  for (int i = 0; i < 200; ++i) first_is_digit.insert(std::isdigit(static_cast<unsigned char>(generate_random_password(2)[0])) != 0);
  EXPECT_EQ(first_is_digit.size(), 2u);
  // Below two characters a letter and a digit cannot both fit, so the generator throws instead of
  // returning a weaker password. ADD_FAILURE is reached when nothing was thrown.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}}) {
    try {
      generate_random_password(length);
      ADD_FAILURE() << length;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Password length must be at least 2.");
    }
  }
}

// The selection returns a name from the installed list or nothing; it installs nothing itself.
TEST(VendorDriverChoice, FollowsTheListOrderAndTheExactModel) {
  struct Case {
    const char* name;
    PrinterVendor vendor;
    const char* model;
    std::vector<std::string> installed;
    std::optional<std::string> chosen;
  };
  // The built-in preference list decides, not the order of the installed drivers: "Canon UFR II"
  // comes first here, yet "Canon Generic Plus PCL6" is chosen. Driver names must match in exact
  // case. For Pantum the model selects one driver, after the maker prefix and hyphen are dropped,
  // so "Pantum CM230-ADN" finds "Pantum CM230ADN Series", while a driver for a sibling model is
  // not accepted.
  const Case cases[] = {
      {"canon list order", PrinterVendor::CANON, "iR-ADV", {"Canon UFR II", "Canon Generic Plus PCL6"}, "Canon Generic Plus PCL6"},
      {"canon none", PrinterVendor::CANON, "iR", {"RICOH PCL6 UniversalDriver"}, std::nullopt},
      {"ricoh first of list", PrinterVendor::RICOH, "IM C3000", {"RICOH PCL6 V4 UniversalDriver", "Ricoh PCL6 Universal"},
       "Ricoh PCL6 Universal"},
      {"ricoh exact case", PrinterVendor::RICOH, "IM", {"ricoh pcl6 universal"}, std::nullopt},
      {"pantum adw only", PrinterVendor::PANTUM, "CM230ADW",
       {"Pantum CM230ADN Series", "Pantum CM230DN Series", "Pantum CM230ADW Series"}, "Pantum CM230ADW Series"},
      {"pantum model with maker and hyphen", PrinterVendor::PANTUM, "Pantum CM230-ADN", {"Pantum CM230ADN Series"},
       "Pantum CM230ADN Series"},
      {"pantum other model installed", PrinterVendor::PANTUM, "CM230DN", {"Pantum CM230ADN Series"}, std::nullopt},
      {"pantum unknown model", PrinterVendor::PANTUM, "P2500", {"Pantum CM230ADN Series"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(select_fixed_vendor_driver(c.vendor, c.model, c.installed), c.chosen) << c.name;
}

// A runner that answers from a table and records each request.
struct FakeRunner {
  // Requests in the order received, including those that go on to fail or throw.
  std::vector<Json> calls;
  // Holds a Canon driver and the IPP class driver but none for Ricoh or Pantum, so by default
  // those makers need an installer.
  std::vector<std::string> installed = {"Canon Generic PCL6 Driver", std::string(MICROSOFT_IPP_CLASS_DRIVER)};
  // What ListDrivers reports once an Install operation has been recorded. Left empty, it models an
  // installer that ran but added no driver.
  std::vector<std::string> installed_after_install;
  std::map<std::string, ScriptResult> answers;  // by operation; default success
  // Operations that throw instead of answering; an entry here wins over one in answers.
  std::map<std::string, bool> raises;

  // The returned function keeps a pointer to this object, so the FakeRunner must stay alive and in
  // place for as long as the runner is used.
  ScriptRunner runner() {
    return [this](EmbeddedScript, const Json& request, const Deadline&) {
      // Recorded before any outcome is chosen, so a throwing operation still shows up in
      // operations().
      calls.push_back(request);
      std::string operation = request["operation"];
      if (raises[operation]) throw WindowsScriptError("Embedded script returned an invalid result.");
      // A table answer replaces the built-in replies below, including the one for ListDrivers.
      if (auto found = answers.find(operation); found != answers.end()) return found->second;
      if (operation == "ListDrivers") {
        // The switch depends on an Install call having been made, not on its success. The
        // ListDrivers request is already in the list at this point but does not match the prefix.
        bool after = std::any_of(calls.begin(), calls.end(), [](const Json& call) {
          return std::string(call["operation"]).starts_with("Install");
        });
        return ScriptResult{true, "ok", Json{{"drivers", after ? installed_after_install : installed}}};
      }
      if (operation == "SetupScanShare")
        return ScriptResult{true, "ok", Json{{"username", "scan"}, {"smb_path", "\\\\pc\\ScanFolder"}}};
      // Everything else, such as installers and queue creation, succeeds with no data.
      return ScriptResult{true, "ok", Json::object()};
    };
  }
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call["operation"]);
    return out;
  }
};

// A probe that accepts any host and returns the canonical URI for that same host, which the
// provisioning code compares with the address it was asked about.
IppCapability supported_probe(std::string_view host, const Deadline&) { return {true, canonical_ipp_uri(host), "ok"}; }

// Runs configure_printer_with_installed_driver through its branches. Vendor mode lists drivers,
// runs an installer if no suitable driver is found, lists again to confirm it, then creates the
// queue. IPP mode needs both the class driver and a probe that succeeds for the requested address,
// and has no installer step.
TEST(QueueProvisioning, ChoosesDriversRunsInstallersAndCreatesTheQueue) {
  using Ops = std::vector<std::string>;
  struct Case {
    const char* name;
    PrinterProvisionRequest request;
    std::function<void(FakeRunner&)> prepare;
    IppProbe probe;
    const char* code;
    Ops operations;
    Json last_request;  // null: not checked
  };
  const auto vendor = PrinterProvisionMode::vendor_tcpip;
  const auto ipp = PrinterProvisionMode::ipp_everywhere;
  auto none = [](FakeRunner&) {};
  // In IPP mode a failed probe ends as driver_required whatever its own code was, even timeout.
  auto unsupported = [](std::string_view, const Deadline&) { return IppCapability{false, "", "driver_required"}; };
  auto timing_out = [](std::string_view, const Deadline&) { return IppCapability{false, "", "timeout"}; };
  // Claims support but names a different address. Accepting it would point the queue at another
  // device than the requested one, so it must be refused.
  auto other_uri = [](std::string_view, const Deadline&) {
    return IppCapability{true, "ipp://192.168.1.99:631/ipp/print", "ok"};
  };
  // Invalid requests expect an empty operation list: they are refused before the runner is called.
  // A script's failure code is passed on, for example driver_integrity_failed, while an exception,
  // a malformed driver list or a failure labelled "ok" becomes os_error. When no queue name is
  // given, printer_name is left out of the request instead of being sent empty.
  const Case cases[] = {
      {"canon vendor queue", {vendor, PrinterVendor::CANON, "iR-ADV C3520", "192.168.1.20", ""}, none, supported_probe, "ok",
       Ops{"ListDrivers", "EnsureVendorTcpIpPrinter"},
       Json{{"operation", "EnsureVendorTcpIpPrinter"}, {"printer_host", "192.168.1.20"}, {"driver_name", "Canon Generic PCL6 Driver"}}},
      {"named queue", {vendor, PrinterVendor::CANON, "iR", "10.0.0.7", "Front Desk"}, none, supported_probe, "ok",
       Ops{"ListDrivers", "EnsureVendorTcpIpPrinter"},
       Json{{"operation", "EnsureVendorTcpIpPrinter"}, {"printer_host", "10.0.0.7"}, {"driver_name", "Canon Generic PCL6 Driver"},
            {"printer_name", "Front Desk"}}},
      {"pantum CM230DN has no installer", {vendor, PrinterVendor::PANTUM, "CM230DN", "192.168.1.20", ""}, none, supported_probe,
       "driver_required", Ops{"ListDrivers"}, nullptr},
      {"pantum CM230ADN runs its installer", {vendor, PrinterVendor::PANTUM, "CM230ADN", "192.168.1.20", ""},
       [](FakeRunner& r) { r.installed_after_install = {"Pantum CM230ADN Series"}; }, supported_probe, "ok",
       Ops{"ListDrivers", "InstallPantumCM230Driver", "ListDrivers", "EnsureVendorTcpIpPrinter"},
       Json{{"operation", "EnsureVendorTcpIpPrinter"}, {"printer_host", "192.168.1.20"}, {"driver_name", "Pantum CM230ADN Series"}}},
      {"ricoh installer integrity failure", {vendor, PrinterVendor::RICOH, "IM C3000", "192.168.1.20", ""},
       [](FakeRunner& r) { r.answers["InstallRicohUniversalDriver"] = {false, "driver_integrity_failed", Json::object()}; },
       supported_probe, "driver_integrity_failed", Ops{"ListDrivers", "InstallRicohUniversalDriver"}, nullptr},
      {"ricoh installer leaves no driver", {vendor, PrinterVendor::RICOH, "IM C3000", "192.168.1.20", ""}, none, supported_probe,
       "os_error", Ops{"ListDrivers", "InstallRicohUniversalDriver", "ListDrivers"}, nullptr},
      {"ricoh readback fails", {vendor, PrinterVendor::RICOH, "IM C3000", "192.168.1.20", ""},
       [](FakeRunner& r) {
         // The listing itself fails here, so its code, timeout, becomes the result and no
         // installer is tried.
         r.installed.clear();
         r.answers["ListDrivers"] = {false, "timeout", Json::object()};
       },
       supported_probe, "timeout", Ops{"ListDrivers"}, nullptr},
      {"installer raises", {vendor, PrinterVendor::RICOH, "IM", "192.168.1.20", ""},
       [](FakeRunner& r) { r.raises["InstallRicohUniversalDriver"] = true; }, supported_probe, "os_error",
       Ops{"ListDrivers", "InstallRicohUniversalDriver"}, nullptr},
      {"printer name with a comma", {vendor, PrinterVendor::CANON, "iR", "192.168.1.20", "a,b"}, none, supported_probe,
       "invalid_request", Ops{}, nullptr},
      {"public address", {vendor, PrinterVendor::CANON, "iR", "8.8.4.4", ""}, none, supported_probe, "invalid_request", Ops{},
       nullptr},
      {"model too long", {vendor, PrinterVendor::CANON, std::string(129, 'm'), "192.168.1.20", ""}, none, supported_probe,
       "invalid_request", Ops{}, nullptr},
      {"listing raises", {vendor, PrinterVendor::CANON, "iR", "192.168.1.20", ""}, [](FakeRunner& r) { r.raises["ListDrivers"] = true; },
       supported_probe, "os_error", Ops{"ListDrivers"}, nullptr},
      {"listing malformed", {vendor, PrinterVendor::CANON, "iR", "192.168.1.20", ""},
       [](FakeRunner& r) { r.answers["ListDrivers"] = {true, "ok", Json{{"drivers", {1, 2}}}}; }, supported_probe, "os_error",
       Ops{"ListDrivers"}, nullptr},
      {"queue creation fails", {vendor, PrinterVendor::CANON, "iR", "192.168.1.20", ""},
       [](FakeRunner& r) { r.answers["EnsureVendorTcpIpPrinter"] = {false, "os_error", Json::object()}; }, supported_probe,
       "os_error", Ops{"ListDrivers", "EnsureVendorTcpIpPrinter"}, nullptr},
      {"failure claiming ok becomes os_error", {vendor, PrinterVendor::CANON, "iR", "192.168.1.20", ""},
       [](FakeRunner& r) { r.answers["EnsureVendorTcpIpPrinter"] = {false, "ok", Json::object()}; }, supported_probe, "os_error",
       Ops{"ListDrivers", "EnsureVendorTcpIpPrinter"}, nullptr},
      {"ipp queue", {ipp, PrinterVendor::CANON, "iR", "192.168.1.20", ""}, none, supported_probe, "ok",
       Ops{"ListDrivers", "EnsureIppPrinter"},
       Json{{"operation", "EnsureIppPrinter"}, {"ipp_uri", "ipp://192.168.1.20:631/ipp/print"},
            {"driver_name", "Microsoft IPP Class Driver"}}},
      {"ipp without the class driver", {ipp, PrinterVendor::CANON, "iR", "192.168.1.20", ""},
       [](FakeRunner& r) { r.installed = {"Canon UFR II"}; }, supported_probe, "driver_required", Ops{"ListDrivers"}, nullptr},
      {"ipp device not everywhere", {ipp, PrinterVendor::CANON, "iR", "192.168.1.20", ""}, none, unsupported, "driver_required",
       Ops{"ListDrivers"}, nullptr},
      {"ipp probe timeout", {ipp, PrinterVendor::RICOH, "iR", "192.168.1.20", ""}, none, timing_out, "driver_required",
       Ops{"ListDrivers"}, nullptr},
      {"ipp probe answers another address", {ipp, PrinterVendor::RICOH, "iR", "192.168.1.20", ""}, none, other_uri,
       "driver_required", Ops{"ListDrivers"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner for each case, since recorded calls would otherwise carry over and also change
    // what ListDrivers answers.
    FakeRunner fake;
    c.prepare(fake);
    PrinterProvisionResult result =
        configure_printer_with_installed_driver(c.request, Deadline::after(30), fake.runner(), c.probe);
    EXPECT_EQ(result.result_code, c.code);
    EXPECT_EQ(result.success, std::string(c.code) == "ok");
    EXPECT_EQ(fake.operations(), c.operations);
    if (!c.last_request.is_null()) {
      // Stops the test here if nothing was recorded, because back() on an empty vector is
      // undefined.
      ASSERT_FALSE(fake.calls.empty());
      EXPECT_EQ(fake.calls.back(), c.last_request);
    }
    if (result.success) {
      EXPECT_EQ(result.provision_mode, c.request.provision_mode);
      // Reads the expected driver from the last request, so each case that expects "ok" has to
      // supply one.
      EXPECT_EQ(result.driver_name, c.last_request["driver_name"]);
    } else {
      // A failed run must not report a mode or driver, even if a driver had already been selected.
      EXPECT_FALSE(result.provision_mode);
      EXPECT_EQ(result.driver_name, "");
    }
  }
}

// The report as it stands before any stage has succeeded. The scan_ keys are left out on purpose:
// they appear once the scan stages are reached, and the comparison covers the whole object, so an
// unexpected key fails the test.
Json initial(const char* mode = "vendor_tcpip") {
  return Json{{"user_created", false},  {"folder_created", false},  {"smb_configured", false},
              {"driver_installed", false}, {"driver_result_code", "invalid_request"}, {"provision_mode", mode},
              {"driver_name", ""},      {"username", "scan"},       {"smb_path", ""}};
}

// The stages are maker lookup, printer provisioning, network profile, firewall and share. The
// first failure ends the run, and the report keeps what earlier stages achieved.
TEST(SetupSystem, RunsTheStagesInOrderAndReportsEachOutcome) {
  using Ops = std::vector<std::string>;
  struct Case {
    const char* name;
    SetupSystemRequest request;
    std::function<void(FakeRunner&)> prepare;
    PrinterProvisionResult provision;
    bool expect_provisioner;
    Ops operations;
    Json expected;
  };
  auto none = [](FakeRunner&) {};
  const PrinterProvisionResult printed{true, "ok", PrinterProvisionMode::vendor_tcpip, "Canon Generic PCL6 Driver"};
  // The expected reports are built by copying an earlier one and changing fields, so an edit here
  // also reaches the no_print copy below.
  Json done = initial();
  done["user_created"] = true;
  done["folder_created"] = true;
  done["smb_configured"] = true;
  done["driver_installed"] = true;
  done["driver_result_code"] = "ok";
  done["driver_name"] = "Canon Generic PCL6 Driver";
  done["smb_path"] = "\\\\pc\\ScanFolder";
  done["scan_result_code"] = "ok";
  // Skipping the print part still counts as success, with driver_installed true and code ok; the
  // empty driver_name is what tells the two reports apart.
  Json no_print = done;
  no_print["driver_name"] = "";
  // Has no scan_result_code, because a printer failure ends the run before the scan stages begin.
  Json required = initial();
  required["driver_result_code"] = "driver_required";
  // The base for the scan failures: the printer part succeeded, while user, folder and share are
  // still unset.
  Json firewall = initial();
  firewall["driver_installed"] = true;
  firewall["driver_result_code"] = "ok";
  firewall["driver_name"] = "Canon Generic PCL6 Driver";
  Json profile = firewall;
  // Failures of the two preparation stages get a fixed code that hides the script's own. In the
  // cases below the firewall script answers timeout and the profile script os_error, yet the
  // report says firewall_failed and network_profile_failed.
  firewall["scan_result_code"] = "firewall_failed";
  profile["scan_result_code"] = "network_profile_failed";
  // The share stage, by contrast, keeps the script's code and adds the stage and system error
  // number from its data.
  Json share = firewall;
  share["scan_result_code"] = "os_error";
  share["scan_failure_stage"] = "share_create";
  share["scan_os_error"] = 5;
  // A failure that arrives without diagnostic data falls back to stage "initialize" and error 0,
  // so both keys are still present.
  Json share_timeout = firewall;
  share_timeout["scan_result_code"] = "timeout";
  share_timeout["scan_failure_stage"] = "initialize";
  share_timeout["scan_os_error"] = 0;
  const Ops all{"EnsureScanNetworkProfile", "EnsureScanFirewall", "SetupScanShare"};
  // An unknown maker stops the run before the provisioner and the runner are used, which leaves
  // the initial report with its invalid_request code. The seventh request field switches printing
  // on or off.
  const Case cases[] = {
      {"complete", {"pw1", PrinterProvisionMode::vendor_tcpip, "iR", "192.168.1.20", "Canon", "", true, ""}, none, printed, true, all,
       done},
      {"printing skipped", {"pw1", PrinterProvisionMode::vendor_tcpip, "iR", "192.168.1.20", "Canon", "", false, ""}, none, printed,
       false, all, no_print},
      {"unknown maker", {"pw1", PrinterProvisionMode::ipp_everywhere, "X", "192.168.1.20", "Unknown", "", true, ""}, none, printed,
       false, Ops{}, initial("ipp_everywhere")},
      {"no driver", {"pw1", PrinterProvisionMode::vendor_tcpip, "iR", "192.168.1.20", "canon", "", true, ""}, none,
       {false, "driver_required", std::nullopt, ""}, true, Ops{}, required},
      {"network profile fails", {"pw1", PrinterProvisionMode::vendor_tcpip, "iR", "192.168.1.20", "Canon", "", true, ""},
       [](FakeRunner& r) { r.answers["EnsureScanNetworkProfile"] = {false, "os_error", Json::object()}; }, printed, true,
       Ops{"EnsureScanNetworkProfile"}, profile},
      {"firewall fails", {"pw1", PrinterProvisionMode::vendor_tcpip, "iR", "192.168.1.20", "Canon", "", true, ""},
       [](FakeRunner& r) { r.answers["EnsureScanFirewall"] = {false, "timeout", Json::object()}; }, printed, true,
       Ops{"EnsureScanNetworkProfile", "EnsureScanFirewall"}, firewall},
      {"share fails with a diagnostic", {"pw1", PrinterProvisionMode::vendor_tcpip, "iR", "192.168.1.20", "Canon", "", true, ""},
       [](FakeRunner& r) { r.answers["SetupScanShare"] = {false, "os_error", Json{{"stage", "share_create"}, {"os_error", 5}}}; },
       printed, true, all, share},
      {"share times out", {"pw1", PrinterProvisionMode::vendor_tcpip, "iR", "192.168.1.20", "Canon", "", true, ""},
       [](FakeRunner& r) { r.answers["SetupScanShare"] = {false, "timeout", Json::object()}; }, printed, true, all, share_timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    c.prepare(fake);
    std::vector<PrinterProvisionRequest> provisioned;
    // The stub provisioner records its request and returns the prepared result, so the runner sees
    // scan operations alone in this test.
    Json results = setup_system(c.request, Deadline::after(30), fake.runner(),
                                [&](const PrinterProvisionRequest& request, const Deadline&) {
                                  provisioned.push_back(request);
                                  return c.provision;
                                });
    EXPECT_EQ(results, c.expected);
    EXPECT_EQ(fake.operations(), c.operations);
    // Asserted, not merely expected, because the block below reads the first element.
    ASSERT_EQ(provisioned.size(), c.expect_provisioner ? 1u : 0u);
    if (c.expect_provisioner) {
      EXPECT_EQ(provisioned[0].printer_host, c.request.printer_ip);
      // The optional can be dereferenced here because cases that expect the provisioner name a
      // known maker.
      EXPECT_EQ(provisioned[0].vendor, *printer_vendor_from_text(c.request.brand));
      EXPECT_EQ(provisioned[0].model_name, c.request.model_name);
    }
    // The password is checked on the share request, and the printer address on both EnsureScan
    // requests, which lets those two be tied to the one device.
    for (const auto& call : fake.calls) {
      if (call["operation"] == "SetupScanShare") {
        EXPECT_EQ(call["password"], "pw1");
      }
      if (std::string(call["operation"]).starts_with("EnsureScan")) {
        EXPECT_EQ(call["printer_host"], "192.168.1.20");
      }
    }
  }
}

// With printing off, the calls are network profile, firewall and share, so index 2 is the request
// that carries the password. The generated password has to reach that request, since the one in
// the setup request is empty.
TEST(SetupSystem, EmptyPasswordBecomesARandomOneForTheAccount) {
  FakeRunner fake;
  SetupSystemRequest request{"", PrinterProvisionMode::vendor_tcpip, "iR", "192.168.1.20", "Canon", "Desk", false, ""};
  Json results = setup_system(request, Deadline::after(30), fake.runner());
  EXPECT_EQ(results["scan_result_code"], "ok");
  ASSERT_EQ(fake.calls.size(), 3u);
  std::string password = fake.calls[2]["password"];
  EXPECT_EQ(password.size(), 20u);
  EXPECT_TRUE(std::any_of(password.begin(), password.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }));
  EXPECT_TRUE(std::any_of(password.begin(), password.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }));
}

// No provisioner is passed, so the built-in one runs and its two operations appear in the same
// recording, ahead of the scan stages. The queue name "Desk" travels from the setup request into
// the queue creation call, at index 1.
TEST(SetupSystem, DefaultProvisionerUsesTheSameRunnerAndQueueName) {
  FakeRunner fake;
  SetupSystemRequest request{"pw", PrinterProvisionMode::vendor_tcpip, "iR", "192.168.1.20", "Canon", "Desk", true, ""};
  Json results = setup_system(request, Deadline::after(30), fake.runner());
  EXPECT_EQ(results["driver_name"], "Canon Generic PCL6 Driver");
  EXPECT_EQ(fake.operations(), (std::vector<std::string>{"ListDrivers", "EnsureVendorTcpIpPrinter", "EnsureScanNetworkProfile",
                                                          "EnsureScanFirewall", "SetupScanShare"}));
  EXPECT_EQ(fake.calls[1]["printer_name"], "Desk");
}

// An exception from a scan stage leaves setup_system as it is, unlike in queue provisioning, where
// it is turned into os_error. Callers of setup_system therefore have to handle WindowsScriptError
// themselves. Printing is off, so the missing Ricoh driver plays no part.
TEST(SetupSystem, UntrustworthyScriptAnswersReachTheCaller) {
  for (const char* operation : {"EnsureScanFirewall", "SetupScanShare"}) {
    FakeRunner fake;
    fake.raises[operation] = true;
    SetupSystemRequest request{"pw", PrinterProvisionMode::vendor_tcpip, "iR", "192.168.1.20", "Ricoh", "", false, ""};
    EXPECT_THROW(setup_system(request, Deadline::after(30), fake.runner()), WindowsScriptError) << operation;
  }
}

}  // namespace
}  // namespace quorvan
