/*
 * Drives the counter runtime from setup to daily report, with an SNMP agent as the printer, a
 * machine center process as the receiver and a clock the test moves by hand. Each table row
 * changes the profile, sets up a target, reports, and compares the answer, the public status and
 * what the center recorded. All rows share one runtime and one center, so the later ones, and the
 * steps after the table, build on the state left before them.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "service/counter_reporting.h"
#include "counter_test_support.h"
#include "machine_center_process.h"
#include "support/private_network.h"
#include "support/snmpd_agent.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

const std::string PRINTER = "192.168.77.20";
// No agent runs here and packets to it are dropped, so a reading gets no answer at all.
const std::string SILENT_PRINTER = "192.168.77.21";
const std::string CENTER = "192.168.77.90:8443";

// Meant for use directly in a test body: FAIL and GTEST_SKIP return from the function that
// contains them. The expression is stored first so that it runs only once.
#define REQUIRE_FIXTURE(why_expression)                                          \
  do {                                                                           \
    std::string fixture_why = (why_expression);                                  \
    if (!fixture_why.empty()) {                                                  \
      if (::quorvan::running_in_ci()) FAIL() << fixture_why;                     \
      GTEST_SKIP() << fixture_why;                                               \
    }                                                                            \
  } while (0)

// Both machines are known to the center, but the fault on M-02 makes it answer counter reports
// with status 500.
Json seed() {
  return Json::parse(R"({"machines": [
    {"code": "123456", "machine_code": "M-01", "customer_name": "Test", "machine_model": "IM C3000",
     "vendor": "Ricoh", "printer_id": 7, "counter_token": "token-one", "expires_at": "2030-01-01T00:00:00Z",
     "faults": []},
    {"code": "654321", "machine_code": "M-02", "customer_name": "Test", "machine_model": "IM C3000",
     "vendor": "Ricoh", "printer_id": 8, "counter_token": "token-two", "expires_at": "2030-01-01T00:00:00Z",
     "faults": ["status:500@counters"]}]})");
}

// Setup, report and refresh against snmpd and the reference machine center; the machine profile
// is the one the service would have committed for each machine.
TEST(CounterReportingNetwork, SetupReportsReachTheMachineCenter) {
  // The network must exist first. The address range and the dropped packets are then arranged
  // inside it, before the agent and the center start listening.
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  REQUIRE_FIXTURE(make_range_local("192.168.77.0/24"));
  REQUIRE_FIXTURE(drop_packets_to(SILENT_PRINTER));
  // These are the Printer MIB entries for the page life count and the serial number. They come
  // back below as total 345 and machine serial E1234.
  SnmpdAgent agent(PRINTER, {"override .1.3.6.1.2.1.43.10.2.1.4.1.1 counter 345",
                             "override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str \"E1234\""});
  REQUIRE_FIXTURE(agent.start());
  MachineCenterProcess center(seed(), CENTER);
  REQUIRE_FIXTURE(center.why());

  // The schedule counts seconds from midnight: 13 x 3600 + 53 x 60 + 20 = 50000. Writing the files
  // before the runtime is created fixes the report time for both machines.
  TempDir state;
  // Every target reports at 13:53:20 (UTC), after the setup reports at noon.
  for (const char* machine_code : {"M-01", "M-02"})
    state.write(std::filesystem::path(COUNTERS_DIRECTORY_NAME) / counter_target_key(machine_code) / SCHEDULE_FILE_NAME,
                R"({"second":50000})");
  // The clock and the profile are captured by reference, so assigning to them later changes what
  // the running runtime sees. They are declared before the runtime and therefore outlive it.
  std::atomic<SystemTime> now{utc(2026, 6, 1, 12, 0, 0)};
  Json profile;
  CounterReportingCollaborators collaborators;
  collaborators.clock = [&] { return now.load(); };
  collaborators.time_zone = named_time_zone("UTC");
  collaborators.machine_center_ca_bundle = center.ca_bundle();
  collaborators.load_profile = [&] { return profile; };
  collaborators.resolve_base_url = [&] { return center.base_url(); };
  collaborators.installed_printer_addresses = [] { return std::vector<std::string>{PRINTER, SILENT_PRINTER}; };
  CounterReportingRuntime counters(CounterStateStore(state.path()), collaborators);

  // The recorded count stays at 1 throughout: the first row is stored, the next two are rejected,
  // and the last has no fresh reading. The order matters, because the last row expects the 345
  // read earlier for M-01.
  struct Case {
    const char* name;
    std::string printer;
    std::string machine_code;
    std::string token;
    const char* code;
    Json counters;
    std::size_t reports_recorded;
  } cases[] = {
      {"accepted", PRINTER, "M-01", "token-one", "success", Json{{"total", 345}}, 1},
      {"backend answers 500", PRINTER, "M-02", "token-two", "report_rejected", Json{{"total", 345}}, 1},
      {"unknown token", PRINTER, "M-01", "not-a-token", "report_rejected", Json{{"total", 345}}, 1},
      // M-01 keeps the counters of its last good reading.
      {"printer silent", SILENT_PRINTER, "M-01", "token-one", "printer_unreachable", Json{{"total", 345}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before the setup call, so that both setup and report work with this row's machine
    // and token.
    profile = Json{{"machine_code", c.machine_code},
                   {"backend_base_url", center.base_url()},
                   {"serial_number", "P-SERIAL"},
                   {"counter_token", c.token}};
    Json job{{"printer_ip", c.printer}, {"report_counters", true}, {"machine_code", c.machine_code}};
    PrinterAutomationResult setup;
    setup.success = true;
    ASSERT_TRUE(counters.configure_from_setup(job, setup));
    Json answer = counters.report("setup", Deadline::after(20));
    EXPECT_EQ(answer["result_code"], c.code);
    Json shown = counters.public_status();
    EXPECT_EQ(shown["result_code"], c.code);
    EXPECT_EQ(shown["machine_code"], c.machine_code);
    EXPECT_EQ(shown["latest_counters"], c.counters);
    // Searches the whole status for the word itself. All the token values used here contain it, so
    // this covers the values as well as a field name.
    EXPECT_EQ(shown.dump().find("token"), std::string::npos);
    Json reports = center.state()["counter_reports"];
    ASSERT_EQ(reports.size(), c.reports_recorded);
  }

  // The profile offers P-SERIAL while the agent offers E1234, so this record shows which of the
  // two was sent.
  Json recorded = center.state()["counter_reports"][0];
  EXPECT_EQ(recorded["machine_code"], "M-01");
  EXPECT_EQ(recorded["payload"]["total_pages"], 345);
  EXPECT_EQ(recorded["payload"]["machine_serial"], "E1234") << "the device's serial wins over the target's";
  EXPECT_EQ(recorded["payload"]["meter_type"], "device_total");

  // M-01 took the address back from M-02 and then moved to the silent printer: nothing is left
  // enabled on the first printer.
  EXPECT_EQ(counters.for_printer(PRINTER), nullptr);
  // The current target is still M-01 on the silent printer, so a refresh has to fail. The block
  // checks the message along with the type.
  try {
    counters.refresh(Deadline::after(20));
    ADD_FAILURE() << "the silent printer gave no counters";
  } catch (const CounterOperationError& error) {
    EXPECT_STREQ(error.what(), "The printer counters could not be read.");
  }

  // Back on the first printer, the daily pass reports once its time has come.
  profile["counter_token"] = "token-one";
  PrinterAutomationResult setup;
  setup.success = true;
  // Setting up M-01 again moves its target back to the answering printer. No report is requested
  // here, so the next one recorded can only come from the automatic pass.
  ASSERT_TRUE(counters.configure_from_setup(
      Json{{"printer_ip", PRINTER}, {"report_counters", true}, {"machine_code", "M-01"}}, setup));
  // One second before the scheduled time nothing is due, and the call returns no value.
  now = utc(2026, 6, 1, 13, 53, 19);
  EXPECT_EQ(counters.run_automatic_if_due(Deadline::after(60)), std::nullopt);
  // The scheduled second itself already counts as due. The successful report brings the center's
  // records from 1 to 2.
  now = utc(2026, 6, 1, 13, 53, 20);
  auto automatic = counters.run_automatic_if_due(Deadline::after(60));
  ASSERT_TRUE(automatic);
  EXPECT_EQ((*automatic)["result_code"], "success");
  EXPECT_EQ(center.state()["counter_reports"].size(), 2u);
  // The clock still stands at 13:53:20, which gives the last success. Today's report is done, so
  // the next falls on the same second of the following day.
  Json refreshed = counters.for_printer(PRINTER)->refresh(Deadline::after(20));
  EXPECT_EQ(refreshed["latest_counters"], (Json{{"total", 345}}));
  EXPECT_EQ(refreshed["last_success_at"], "2026-06-01T13:53:20");
  EXPECT_EQ(refreshed["next_scheduled_report"], "2026-06-02T13:53:20");
}

}  // namespace
}  // namespace quorvan
