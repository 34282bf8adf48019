#pragma once

// The counter reporting runtime as the service's loop and handlers use it.

#include <memory>
#include <optional>

#include "core/settings.h"
#include "service/counter_reporting.h"
#include "service/service_collaborators.h"

namespace quorvan {

// CounterReportingRuntime behind the service's interface; per-printer runtimes are wrapped too.
class ServiceCounterReporting final : public ServiceCounterRuntime {
 public:
  explicit ServiceCounterReporting(std::shared_ptr<CounterReportingRuntime> runtime);

  std::shared_ptr<ServiceCounterRuntime> for_printer(const std::string& printer_ip) override;
  bool configure_from_setup(const Json& job, const PrinterAutomationResult& result) override;
  Json report(const std::string& trigger, const std::optional<Deadline>& deadline) override;
  Json refresh(const std::optional<Deadline>& deadline) override;
  std::optional<Json> run_automatic_if_due(const std::optional<Deadline>& deadline) override;
  Json public_status() override;

 private:
  std::shared_ptr<CounterReportingRuntime> runtime_;
};

// The service's counter runtime: the root store (default: on the service state root), the
// committed machine profile as profile source, the settings' machine-center origin as the base
// URL of new targets and its CA bundle for reports. `collaborators` may replace any default.
std::shared_ptr<ServiceCounterRuntime> make_service_counter_runtime(
    const Settings& settings, CounterReportingCollaborators collaborators = {},
    std::optional<CounterStateStore> store = std::nullopt);

}  // namespace quorvan
