/*
 * Runs the service loop on a simulated clock and checks when it makes passes, when it runs printer
 * jobs and how it stops. The fixture's now is the shared state: the fake nap advances it, the stop
 * condition compares it, and the runtime and job handler record it. options() wires in the fakes
 * and checks that the parts and the server get the same printer gate. Two tests use a stop flag
 * instead of the clock, and one of them sleeps for real.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/migration/migration_review.h"
#include "service/service_loop.h"
#include "service_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeCounterRuntime;
using testing_support::ServiceLogCapture;
using testing_support::ServiceStateTest;
using testing_support::TEST_ORIGIN;

// A runtime that notes the (simulated) time of every pass.
class PassClockRuntime : public FakeCounterRuntime {
 public:
  // Keeps a reference, not a copy, so that later passes see the advanced clock. The double has to
  // outlive this object.
  explicit PassClockRuntime(const double& now) : now_(now) {}
  std::optional<Json> run_automatic_if_due(const std::optional<Deadline>& deadline) override {
    pass_times.push_back(now_);
    EXPECT_TRUE(deadline.has_value());
    // EXPECT_TRUE does not end the function, so this guards the access to an empty optional. The
    // margin of 5 seconds shows that each pass starts with a nearly full budget.
    if (deadline) {
      EXPECT_GT(deadline->remaining(), SERVICE_SCHEDULED_OPERATION_TIMEOUT_SECONDS - 5);
    }
    return FakeCounterRuntime::run_automatic_if_due(deadline);
  }
  std::vector<double> pass_times;

 private:
  const double& now_;
};

// Runs the loop with fakes and a simulated clock that only the naps advance.
class ServiceLoopTest : public ServiceStateTest {
 protected:
  fs::path config() const { return service_state_root() / SERVICE_CONFIG_FILENAME; }

  void write_config(const std::string& text) {
    fs::create_directories(config().parent_path());
    std::ofstream(config()) << text;
  }

  // Null removes the key, which is how a case tests the loop's own default instead of an explicit
  // value.
  static Json enabled_config(const Json& run_on_start, const Json& interval) {
    Json document = default_service_config(TEST_ORIGIN);
    document["enabled"] = true;
    if (run_on_start.is_null())
      document.erase("run_on_start");
    else
      document["run_on_start"] = run_on_start;
    if (interval.is_null())
      document.erase("repeat_interval_seconds");
    else
      document["repeat_interval_seconds"] = interval;
    document["jobs"][0]["printer_ip"] = "192.168.77.20";
    return document;
  }

  ServiceLoopOptions options() {
    ServiceLoopOptions o;
    o.config_path = config();
    o.log_path = service_state_root() / SERVICE_LOG_FILENAME;
    o.settings.machine_center_origin = TEST_ORIGIN;
    o.make_counter_runtime = [this](const Settings&) { return runtime; };
    o.build_parts = [this](std::shared_ptr<ServiceCounterRuntime> r, const fs::path& path,
                           std::shared_ptr<OperationSlot> gate) {
      EXPECT_EQ(path, config());
      printer_gate = gate;
      // Taking the gate before the loop starts stands for another printer operation that never
      // finishes.
      if (hold_gate) {
        EXPECT_TRUE(gate->try_acquire());
      }
      ServiceHandlerOptions handler_options;
      handler_options.runtime = r;
      handler_options.config_path = config();
      ServiceLoopParts parts;
      parts.handlers = std::make_shared<ServiceHandlers>(build_service_handlers(handler_options));
      // The loop itself must hold the gate around the job, so that a request from the server
      // cannot use the printer at the same time.
      parts.job_handler = [this](const Json&, const std::optional<Deadline>&) {
        job_times.push_back(now);
        EXPECT_TRUE(printer_gate->is_held());
        PrinterAutomationResult result;
        result.success = true;
        return result;
      };
      return parts;
    };
    // Returns a null server, so the loop runs without any IPC. The gate comparison relies on
    // build_parts having run first.
    o.start_server = [this](const ServiceHandlers&, CancelPredicate, std::shared_ptr<OperationSlot> gate) {
      EXPECT_EQ(gate, printer_gate);
      server_started = true;
      return std::unique_ptr<ServiceIpcServerThread>();
    };
    // Pauses must arrive in slices of at most one second, since a stop request is noticed between
    // slices. No real time passes here.
    o.nap = [this](double seconds) {
      EXPECT_LE(seconds, 1.0);
      now += seconds;
    };
    return o;
  }

  // Runs until the simulated clock reaches `seconds`.
  void run_for(double seconds) {
    // A pass happens only while now is below the limit: 65 seconds with a 30 second pause gives
    // passes at 0, 30 and 60.
    run_service_loop([this, seconds] { return now >= seconds; }, options());
  }

  double now = 0;
  std::shared_ptr<PassClockRuntime> runtime = std::make_shared<PassClockRuntime>(now);
  std::shared_ptr<OperationSlot> printer_gate;
  bool hold_gate = false;
  bool server_started = false;
  std::vector<double> job_times;
};

TEST_F(ServiceLoopTest, PassesAndJobRunsFollowTheSwitches) {
  struct Case {
    const char* name;
    Json run_on_start;
    Json interval;
    double run_for;
    std::vector<double> passes;
    std::vector<double> jobs;
  };
  // The interval can shorten the pause but not stretch it past 30 seconds: 10 gives passes at 0,
  // 10 and 20, while 3600 still gives 0, 30 and 60. Any nonzero interval here runs the jobs on
  // each pass, and run_on_start false only takes away the run at 0. With interval 0 the jobs run
  // on the first pass or not at all.
  const Case cases[] = {
      {"once on the first pass", true, 0, 65, {0, 30, 60}, {0}},
      {"run_on_start absent counts as true", nullptr, nullptr, 35, {0, 30}, {0}},
      {"not on start, no repeat", false, 0, 65, {0, 30, 60}, {}},
      {"every ten seconds", true, 10, 25, {0, 10, 20}, {0, 10, 20}},
      {"not on start, then every pass", false, 10, 25, {0, 10, 20}, {10, 20}},
      {"an hour still brings a pass every 30 seconds", true, 3600, 65, {0, 30, 60}, {0, 30, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = 0;
    runtime = std::make_shared<PassClockRuntime>(now);
    job_times.clear();
    write_config(enabled_config(c.run_on_start, c.interval).dump());
    run_for(c.run_for);
    EXPECT_EQ(runtime->pass_times, c.passes);
    EXPECT_EQ(job_times, c.jobs);
    EXPECT_TRUE(server_started);
    EXPECT_FALSE(printer_gate->is_held());
  }
}

TEST_F(ServiceLoopTest, BadConfigurationFailsThePassButNeverTheLoop) {
  struct Case {
    const char* name;
    std::string text;
  };
  // This document has an interval of 10, yet three errors are expected in 61 seconds, at 0, 30 and
  // 60. A rejected configuration therefore falls back to the 30 second pause.
  Json jobs_object = enabled_config(true, 10);
  jobs_object["jobs"] = Json::object();
  const Case cases[] = {
      {"not JSON", "{broken"},
      {"a list", "[]"},
      {"jobs an object", jobs_object.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = 0;
    job_times.clear();
    write_config(c.text);
    ServiceLogCapture log;
    run_for(61);
    EXPECT_EQ(log.count("ERROR Service loop error."), 3u) << log.dump();
    EXPECT_EQ(log.count("INFO Quorvan AI Deskwright service loop stopped."), 1u);
    EXPECT_TRUE(job_times.empty());
  }
  // Repaired on disk, the next pass runs the job: the first-pass rule still applies.
  now = 0;
  write_config("{broken");
  ServiceLoopOptions o = options();
  auto nap = o.nap;
  // Wraps the fixture's nap to rewrite the file in mid-pause. The exact comparison needs a slice
  // to end at precisely 10. The pass at 0 fails, the one at 30 runs the job, and the one at 60
  // does not repeat it.
  o.nap = [&](double seconds) {
    nap(seconds);
    if (now == 10) write_config(enabled_config(true, 0).dump());
  };
  run_service_loop([&] { return now >= 65; }, o);
  EXPECT_EQ(job_times, (std::vector<double>{30}));
}

// Without the marker this configuration would run at 0, 10 and 20. The server still starts, so
// requests can be answered during the review.
TEST_F(ServiceLoopTest, PendingReviewStopsJobsAndTheAutomaticReport) {
  write_config(enabled_config(true, 10).dump());
  std::ofstream(service_state_root() / MIGRATION_REVIEW_MARKER) << R"({"issues":[]})";
  run_for(25);
  EXPECT_TRUE(runtime->pass_times.empty());
  EXPECT_TRUE(job_times.empty());
  EXPECT_TRUE(server_started);
}

TEST_F(ServiceLoopTest, ABusyPrinterGateSkipsTheScheduledJobs) {
  write_config(enabled_config(true, 10).dump());
  hold_gate = true;
  ServiceLogCapture log;
  // Passes at 0 and 10 each find the gate taken, hence two warnings.
  run_for(15);
  EXPECT_TRUE(job_times.empty());
  EXPECT_EQ(log.count("WARNING Scheduled printer jobs skipped because another printer operation is active."), 2u)
      << log.dump();
  EXPECT_TRUE(printer_gate->is_held());  // still the other holder's
}

// No configuration is written beforehand: the loop creates the file, and the default document
// makes passes without running a job.
TEST_F(ServiceLoopTest, DefaultDocumentIsWrittenAndNothingRuns) {
  run_for(31);
  EXPECT_TRUE(fs::exists(config()));
  EXPECT_EQ(runtime->pass_times, (std::vector<double>{0, 30}));
  EXPECT_TRUE(job_times.empty());
}

TEST_F(ServiceLoopTest, AStopDuringThePauseEndsTheLoopWithinASecond) {
  write_config(enabled_config(false, 0).dump());
  ServiceLoopOptions o = options();
  o.nap = nullptr;  // real sleeps
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto started = std::chrono::steady_clock::now();
  run_service_loop([&] { return stop.load(); }, o);
  stopper.join();
  // The bound is 300 ms until the stop, up to one second for the slice in progress, and 200 ms to
  // spare.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(runtime->pass_times.size(), 1u);
}

TEST_F(ServiceLoopTest, ThePassBudgetIsCancelledByTheStopRequest) {
  write_config(enabled_config(true, 0).dump());
  ServiceLoopOptions o = options();
  std::atomic<bool> stop{false};
  bool budget_cancelled = false;
  auto build = o.build_parts;
  // Wraps the fixture's builder, so its handlers and gate checks stay and only the job handler is
  // replaced.
  o.build_parts = [&](std::shared_ptr<ServiceCounterRuntime> r, const fs::path& path, std::shared_ptr<OperationSlot> gate) {
    ServiceLoopParts parts = build(r, path, gate);
    parts.job_handler = [&](const Json&, const std::optional<Deadline>& deadline) {
      EXPECT_GT(deadline->remaining(), 1.0);
      stop = true;
      // Over a second was left just before the flag was set, so a remaining time of zero can only
      // come from the stop request and not from an expired budget. A long job can thus see the
      // stop through its deadline.
      budget_cancelled = deadline->remaining() == 0.0;
      return PrinterAutomationResult{};
    };
    return parts;
  };
  run_service_loop([&] { return stop.load(); }, o);
  EXPECT_TRUE(budget_cancelled);
}

}  // namespace
}  // namespace quorvan
