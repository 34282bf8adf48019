#include "service/service_counter_runtime.h"

#include <gtest/gtest.h>

#include "counter_test_support.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

const std::string PRINTER = "192.168.77.20";

// The service's runtime takes the settings' origin for new targets and hands out wrapped
// per-printer runtimes that share the one lock.
TEST(ServiceCounterRuntime, UsesTheSettingsOriginAndWrapsPerPrinterRuntimes) {
  TempDir dir;
  Settings settings;
  settings.machine_center_origin = "https://192.168.77.90";
  settings.machine_center_ca_bundle = (dir.path() / "ca.pem").string();
  std::vector<std::string> client_bundles;
  CounterReportingCollaborators c;
  // Machine code and origin both match the setup below, which is what lets the new target take
  // this token.
  c.load_profile = [] {
    return Json{{"machine_code", "M-01"}, {"backend_base_url", "https://192.168.77.90"}, {"counter_token", "tok"}};
  };
  c.read_counters = [](const std::string&, double, const std::string&, const std::optional<Deadline>&) {
    return Json{{"total_pages", 3}};
  };
  c.report = [](MachineCenterClient& client, std::string_view, const Json&, const std::string&,
                const std::optional<Deadline>&) {
    CounterReportResult result;
    // Reporting succeeds only if the client was built with the settings' origin, so the "success"
    // below also proves that the origin was passed through.
    result.reported = client.base_url() == "https://192.168.77.90";
    return result;
  };
  c.installed_printer_addresses = [] { return std::vector<std::string>{PRINTER}; };
  auto runtime = make_service_counter_runtime(settings, c, CounterStateStore(dir.path()));

  PrinterAutomationResult setup;
  setup.success = true;
  ASSERT_TRUE(runtime->configure_from_setup(
      Json{{"printer_ip", PRINTER}, {"report_counters", true}, {"machine_code", "M-01"}}, setup));
  // A new store on the same directory shows that the target reached the disk.
  auto target = CounterStateStore(dir.path()).load_target();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->machine_center_base_url, "https://192.168.77.90");
  EXPECT_EQ(target->counter_token, "tok") << "the profile of the same machine and origin lends its token";

  auto per_printer = runtime->for_printer(PRINTER);
  ASSERT_TRUE(per_printer);
  EXPECT_EQ(runtime->for_printer("192.168.77.99"), nullptr);
  EXPECT_EQ(per_printer->report("manual", Deadline::after(30))["result_code"], "success");
  // The reader's total_pages is published as total, and the main runtime sees what the per-printer
  // one reported.
  EXPECT_EQ(runtime->public_status()["latest_counters"], (Json{{"total", 3}}));
  EXPECT_EQ(runtime->report("weekly", Deadline::after(30))["result_code"], "invalid_request");
}

}  // namespace
}  // namespace quorvan
