// A service started over a legacy state directory refuses jobs and counter reports until the
// administrator has completed the migration review.

#include <gtest/gtest.h>

#include <fstream>

#include "core/migration/migration_review.h"
#include "core/runtime_paths.h"
#include "service/service_loop.h"
#include "service_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeCounterRuntime;
using testing_support::ServiceStateTest;
using testing_support::TEST_ORIGIN;

// Runs the real service loop with the counter runtime and the job runner replaced by recorders.
// The handler table outlives the loop, so a test can call actions after the loop has returned.
class MigrationGateTest : public ServiceStateTest {
 protected:
  // One loop start over the default paths, stopped after its first pass; keeps the handler table.
  void start_service_once() {
    ServiceLoopOptions options;
    options.settings.machine_center_origin = TEST_ORIGIN;
    options.log_path = root() / "service.log";
    // Every start gets the same runtime, so its counts add up over the starts of one test.
    options.make_counter_runtime = [this](const Settings&) { return runtime; };
    options.handlers.automation = [this](const Json& job, const std::function<Json()>&,
                                         const std::optional<Deadline>&) {
      jobs.push_back(job);
      PrinterAutomationResult result;
      result.success = true;
      result.message = "Printer is ready.";
      return result;
    };
    // No server thread is created. The table is copied because the reference is only good for this
    // call, and the test calls the handlers directly.
    options.start_server = [this](const ServiceHandlers& table, CancelPredicate, std::shared_ptr<OperationSlot>) {
      handlers = std::make_shared<ServiceHandlers>(table);
      return std::unique_ptr<ServiceIpcServerThread>();
    };
    bool first_pause = false;
    // The first pause sets the flag that the stop predicate reads, so the loop ends without really
    // sleeping.
    options.nap = [&](double) { first_pause = true; };
    run_service_loop([&] { return first_pause; }, options);
  }

  Json printer_job() {
    // Starting from a default job keeps the other fields valid for the payload check in call().
    Json job = default_service_config(TEST_ORIGIN)["jobs"][0];
    job["printer_ip"] = "192.168.77.20";
    return job;
  }

  Json call(ServiceAction action, const Json& payload) {
    return (*handlers)[action](validate_action_payload(action, payload, TEST_ORIGIN), Deadline::after(10));
  }

  std::shared_ptr<FakeCounterRuntime> runtime = std::make_shared<FakeCounterRuntime>();
  std::shared_ptr<ServiceHandlers> handlers;
  std::vector<Json> jobs;
};

TEST_F(MigrationGateTest, LegacyStateKeepsTheServiceFromRunningJobsUntilReviewed) {
  fs::path legacy_root = machine_state_root();
  fs::create_directories(legacy_root);
  // The old file is enabled and set to run on start, so a start that ignored the gate would have a
  // job to run.
  std::string legacy = R"({"enabled": true, "run_on_start": true, "repeat_interval_seconds": 0,
    "jobs": [{"printer_ip": "192.168.77.20", "vendor": "Ricoh", "scan_password": "pw"}]})";
  std::ofstream(legacy_root / SERVICE_CONFIG_FILENAME) << legacy;

  start_service_once();
  ASSERT_TRUE(handlers);
  EXPECT_TRUE(migration_review_pending(service_state_root()));
  EXPECT_EQ(read_migration_review(service_state_root()),
            (std::vector<MigrationIssue>{{"service_config.json", "review_required"}}));
  Json imported = load_service_config(service_state_root() / SERVICE_CONFIG_FILENAME, TEST_ORIGIN, MigrationGate{true});
  // The old file says true, but the imported copy is switched off. That is why the last start
  // below runs no job even after the review.
  EXPECT_EQ(imported["enabled"], false);
  EXPECT_EQ(runtime->automatic_passes, 0);

  // Both refusals come back as ordinary results, not exceptions. The empty job and report lists
  // show that they were given before any work began.
  Json refused = call(ServiceAction::RUN_PRINTER_CONFIGURATION, printer_job());
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["message"], "Legacy machine state requires explicit review.");
  EXPECT_EQ(call(ServiceAction::REPORT_COUNTERS_NOW, Json::object())["result_code"], "migration_review_required");
  EXPECT_TRUE(jobs.empty());
  EXPECT_TRUE(runtime->reports.empty());

  // The migration runs again at the next start and finds everything in place.
  start_service_once();
  EXPECT_TRUE(migration_review_pending(service_state_root()));
  EXPECT_EQ(runtime->automatic_passes, 0);

  complete_migration_review(service_state_root());
  // No restart lies between the review and this call: the handlers from the second start must look
  // up the review state on each call instead of keeping what they saw at startup.
  EXPECT_EQ(call(ServiceAction::RUN_PRINTER_CONFIGURATION, printer_job())["success"], true);
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(call(ServiceAction::REPORT_COUNTERS_NOW, Json::object())["result_code"], "success");

  start_service_once();
  // The first two starts added nothing, so the single pass belongs to this one. The one job is
  // still the explicit call above.
  EXPECT_EQ(runtime->automatic_passes, 1);
  EXPECT_EQ(jobs.size(), 1u) << "imported jobs arrive disabled";
  // The legacy file is never changed.
  std::ifstream in(legacy_root / SERVICE_CONFIG_FILENAME);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), legacy);
}

}  // namespace
}  // namespace quorvan
