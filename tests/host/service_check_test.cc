// The "service-check" report with substituted probes.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/strict_json.h"
#include "service/service_check.h"
#include "core/ipc/service_ipc.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// A false `ready` changes `tray_running`, `message` and `ready` together and leaves the payload,
// identity and service members healthy, so a not-ready answer always means that just the tray is
// missing.
Json installation(bool ready) {
  return Json{{"payload_state", "present"},
              {"identity_state", "valid"},
              {"service_state", "running"},
              {"tray_running", ready},
              {"migration_review_required", false},
              {"message", ready ? "Quorvan installation is ready." : "Quorvan tray is not running. Start the tray to continue."},
              {"ready", ready}};
}

// Supplies scripted probes and reads back the report they lead to. The probes capture `this`, so a
// harness must outlive the ServiceCheckProbes it hands out. `installation_probe` and
// `repair_probe` are read when probes() runs and must be set before it; `service_fails`, `ready`,
// `repair` and `profile` are read when a probe is called.
struct Harness {
  TempDir logs;
  // Names of the probes in the order they were called; the sync entry also carries the setup code
  // it was given.
  std::vector<std::string> calls;
  bool service_fails = false;
  // False leaves the matching std::function empty, which stands for a build that does not contain
  // that check.
  bool installation_probe = true;
  bool repair_probe = true;
  bool ready = true;
  std::string repair = "available";
  // The members are deliberately out of alphabetical order and `address_book` is empty: the report
  // must list the names sorted and still count the empty one.
  Json profile = Json{{"machine_code", "M-1"}, {"customer_name", "Acme"}, {"address_book", Json::object()}};

  ServiceCheckProbes probes() {
    ServiceCheckProbes probes;
    probes.service_health = [this](double timeout) {
      // Pins the time limit handed to the service; the flush probe below expects the same value.
      EXPECT_DOUBLE_EQ(timeout, 10.0);
      calls.push_back("health");
      if (service_fails) throw ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE);
      return Json{{"service_state", "running"}, {"protocol_version", 1}};
    };
    probes.sync_machine_profile = [this](const std::string& code) {
      calls.push_back("sync " + code);
      return profile;
    };
    if (installation_probe) {
      probes.installation_health = [this](double) {
        calls.push_back("installation");
        return installation(ready);
      };
    }
    if (repair_probe) {
      probes.repair_availability = [this] {
        calls.push_back("repair");
        return repair;
      };
    }
    probes.flush_error_reports = [this](double timeout) {
      EXPECT_DOUBLE_EQ(timeout, 10.0);
      calls.push_back("flush");
      return true;
    };
    // Shows up in the report as `event_id` when the service fails; a successful report has no such
    // member.
    probes.last_event_id = [] { return std::optional<std::string>("0123456789abcdef0123456789abcdef"); };
    // Microseconds since the epoch: 1781424000 seconds is 2026-06-14 08:00:00 UTC and the
    // remaining 123456 become the fraction, so the report's time can be compared as exact text.
    probes.now = [] { return std::chrono::system_clock::time_point(std::chrono::microseconds(1781424000123456)); };
    // Neither directory exists at the start, so a run that writes its report has to create both.
    probes.user_log_root = logs.path() / "nested" / "logs";
    return probes;
  }

  fs::path report_path() const { return logs.path() / "nested" / "logs" / "service-check.json"; }
  // Reads the file afresh on each call, and through the strict reader, so a missing or malformed
  // report fails the test here.
  Json report() const {
    std::ifstream in(report_path());
    std::stringstream text;
    text << in.rdbuf();
    return read_strict_json(text.str());
  }
  // Returns the names in the order the document holds them. The tests compare this list as a
  // whole, so an extra member, a lost one or a changed order is noticed.
  std::vector<std::string> members() const {
    std::vector<std::string> names;
    Json document = report();
    for (auto it = document.begin(); it != document.end(); ++it) names.push_back(it.key());
    return names;
  }
};

// A refused argument list ends with exit code 2 before a probe is called or a report file exists,
// which sets it apart from exit code 1, where a report is written.
TEST(ServiceCheck, RefusesAnythingButNothingOrOneSetupCode) {
  // The last entry is six full-width digits: they look like a setup code but take three UTF-8
  // bytes each, so a check that accepts any Unicode digit would let them through.
  for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
           {"12345"}, {"1234567"}, {"12345a"}, {"123456", "123456"}, {" 123456"}, {"１２３４５６"}}) {
    Harness harness;
    EXPECT_EQ(run_service_check(arguments, harness.probes()), 2) << arguments.front();
    EXPECT_TRUE(harness.calls.empty()) << arguments.front();
    EXPECT_FALSE(fs::exists(harness.report_path())) << arguments.front();
  }
}

TEST(ServiceCheck, ReadyInstallationWithSetupCodeSynchronisesTheProfile) {
  Harness harness;
  EXPECT_EQ(run_service_check({"123456"}, harness.probes()), 0);
  // The order matters: the profile is synchronised after both checks have answered, because the
  // next test expects no sync when one of them objects.
  EXPECT_EQ(harness.calls, (std::vector<std::string>{"health", "installation", "repair", "sync 123456", "flush"}));
  Json report = harness.report();
  EXPECT_EQ(harness.members(), (std::vector<std::string>{"time", "success", "health", "installation",
                                                         "repair_availability", "profile_loaded", "profile_fields"}));
  EXPECT_EQ(report["time"], "2026-06-14T08:00:00.123456+00:00");
  EXPECT_EQ(report["success"], true);
  EXPECT_EQ(report["health"]["service_state"], "running");
  EXPECT_EQ(report["installation"]["ready"], true);
  EXPECT_EQ(report["profile_loaded"], true);
  // The profile's member names are recorded, sorted, and not its values, so customer data such as
  // "Acme" stays out of the report.
  EXPECT_EQ(report["profile_fields"], Json::array({"address_book", "customer_name", "machine_code"}));
}

// A setup code alone does not cause a sync: an installation that is not ready, or checks that are
// absent, end with exit code 1 and a report without the profile members.
TEST(ServiceCheck, OutcomesOfAnInstallationThatIsNotReady) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool ready;
    std::string repair;
    bool installation_probe;
    bool repair_probe;
    std::vector<std::string> members;
  } cases[] = {
      {"tray not running: no sync", {"123456"}, false, "available", true, true,
       {"time", "success", "health", "installation", "repair_availability"}},
      {"repair needs a reinstall", {}, true, "reinstall_required", true, true,
       {"time", "success", "health", "installation", "repair_availability"}},
      {"installation checks not in this build", {"123456"}, true, "available", false, false,
       {"time", "success", "health", "unavailable_checks"}},
  };
  for (const auto& c : cases) {
    Harness harness;
    harness.ready = c.ready;
    harness.repair = c.repair;
    harness.installation_probe = c.installation_probe;
    harness.repair_probe = c.repair_probe;
    EXPECT_EQ(run_service_check(c.arguments, harness.probes()), 1) << c.name;
    EXPECT_EQ(harness.members(), c.members) << c.name;
    EXPECT_EQ(harness.report()["success"], false) << c.name;
    // rfind with position 0 can match at the start only, so it gives 0 exactly when the call
    // begins with "sync".
    for (const auto& call : harness.calls) EXPECT_NE(call.rfind("sync", 0), 0u) << c.name;
  }
  // The table compares member names alone; this run looks at the value and expects both absent
  // checks to be listed by name.
  Harness missing;
  missing.installation_probe = missing.repair_probe = false;
  run_service_check({}, missing.probes());
  EXPECT_EQ(missing.report()["unavailable_checks"], Json::array({"installation", "repair_availability"}));
}

TEST(ServiceCheck, ServiceFailureIsRecordedAndAnyOtherFailureEscapesAfterTheReport) {
  Harness stopped;
  stopped.service_fails = true;
  // An older report is put in place first. The exact member list below proves that it is replaced
  // as a whole and not merged with the new one.
  fs::create_directories(stopped.report_path().parent_path());
  std::ofstream(stopped.report_path()) << "{\"old\": true}";
  EXPECT_EQ(run_service_check({"123456"}, stopped.probes()), 1);
  // After the health probe fails the installation, repair and sync probes are skipped, but the
  // error reports are still flushed.
  EXPECT_EQ(stopped.calls, (std::vector<std::string>{"health", "flush"}));
  EXPECT_EQ(stopped.members(), (std::vector<std::string>{"time", "success", "error", "event_id"}));
  EXPECT_EQ(stopped.report()["error"], "Quorvan service is unavailable.");
  EXPECT_EQ(stopped.report()["event_id"], "0123456789abcdef0123456789abcdef");

  Harness no_event;
  no_event.service_fails = true;
  ServiceCheckProbes probes = no_event.probes();
  probes.last_event_id = [] { return std::optional<std::string>(); };
  EXPECT_EQ(run_service_check({}, probes), 1);
  // Without an event id the member stays in the report as null, so a reader can rely on its
  // presence after a service failure.
  EXPECT_TRUE(no_event.report()["event_id"].is_null());

  Harness broken;
  ServiceCheckProbes broken_probes = broken.probes();
  // A std::logic_error is not a service failure, so it must reach the caller. The health answer
  // obtained before it is still in the report, with `success` false.
  broken_probes.installation_health = [](double) -> Json { throw std::logic_error("probe bug"); };
  EXPECT_THROW(run_service_check({}, broken_probes), std::logic_error);
  EXPECT_EQ(broken.report()["success"], false);
  EXPECT_EQ(broken.report()["health"]["service_state"], "running");
}

}  // namespace
}  // namespace quorvan
