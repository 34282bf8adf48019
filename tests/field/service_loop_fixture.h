#pragma once

// The service loop with a stand-in job handler and a simulated clock that only its pauses
// advance; the configuration document can be rewritten between passes.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "service/service_loop.h"
#include "service/service_test_support.h"

namespace quorvan::field {

class ServiceLoopFixture : public testing_support::ServiceStateTest {
 protected:
  std::filesystem::path config_path() const { return service_state_root() / SERVICE_CONFIG_FILENAME; }

  void write_config(const std::string& text) {
    std::filesystem::create_directories(config_path().parent_path());
    std::ofstream(config_path()) << text;
  }

  // An enabled document that runs its one job on every pass.
  static Json running_config() {
    Json document = default_service_config(testing_support::TEST_ORIGIN);
    document["enabled"] = true;
    document["run_on_start"] = true;
    document["repeat_interval_seconds"] = 10;
    document["jobs"][0]["printer_ip"] = "192.168.77.20";
    return document;
  }

  // Runs the loop until the simulated clock reaches `seconds`; `between_passes` runs at every
  // pause with the time.
  void run_for(double seconds) {
    ServiceLoopOptions o;
    o.config_path = config_path();
    o.log_path = service_state_root() / SERVICE_LOG_FILENAME;
    o.settings.machine_center_origin = testing_support::TEST_ORIGIN;
    o.make_counter_runtime = [this](const Settings&) { return runtime; };
    o.build_parts = [this](std::shared_ptr<ServiceCounterRuntime> r, const std::filesystem::path& path,
                           std::shared_ptr<OperationSlot>) {
      ServiceHandlerOptions handler_options;
      handler_options.runtime = r;
      handler_options.config_path = path;
      ServiceLoopParts parts;
      parts.handlers = std::make_shared<ServiceHandlers>(build_service_handlers(handler_options));
      parts.job_handler = [this](const Json& job, const std::optional<Deadline>&) {
        jobs.push_back(job);
        return answer(job);
      };
      return parts;
    };
    o.start_server = [](const ServiceHandlers&, CancelPredicate, std::shared_ptr<OperationSlot>) {
      return std::unique_ptr<ServiceIpcServerThread>();
    };
    o.nap = [this](double step) {
      now += step;
      if (between_passes) between_passes(now);
    };
    run_service_loop([this, seconds] { return now >= seconds; }, o);
  }

  double now = 0;
  std::vector<Json> jobs;
  std::function<PrinterAutomationResult(const Json&)> answer = [](const Json&) {
    PrinterAutomationResult result;
    result.success = true;
    return result;
  };
  std::function<void(double)> between_passes;
  std::shared_ptr<testing_support::FakeCounterRuntime> runtime =
      std::make_shared<testing_support::FakeCounterRuntime>();
};

}  // namespace quorvan::field
