/*
 * Puts CounterReportingRuntime behind the interface the service's loop and handlers use, and
 * builds the root instance from the settings. Calls are forwarded unchanged; only the per-printer
 * lookup does more, wrapping the runtime it finds in a new adapter.
 */
#include "service/service_counter_runtime.h"

#include <utility>

#include "service/profile_transaction.h"

namespace quorvan {

ServiceCounterReporting::ServiceCounterReporting(std::shared_ptr<CounterReportingRuntime> runtime)
    : runtime_(std::move(runtime)) {}

std::shared_ptr<ServiceCounterRuntime> ServiceCounterReporting::for_printer(const std::string& printer_ip) {
  auto target = runtime_->for_printer(printer_ip);
  // No match has to stay a null pointer. Wrapped, it would look like a usable runtime to the
  // caller and fail on the first forwarded call.
  if (!target) return nullptr;
  return std::make_shared<ServiceCounterReporting>(std::move(target));
}

bool ServiceCounterReporting::configure_from_setup(const Json& job, const PrinterAutomationResult& result) {
  return runtime_->configure_from_setup(job, result);
}

Json ServiceCounterReporting::report(const std::string& trigger, const std::optional<Deadline>& deadline) {
  return runtime_->report(trigger, deadline);
}

Json ServiceCounterReporting::refresh(const std::optional<Deadline>& deadline) { return runtime_->refresh(deadline); }

std::optional<Json> ServiceCounterReporting::run_automatic_if_due(const std::optional<Deadline>& deadline) {
  return runtime_->run_automatic_if_due(deadline);
}

Json ServiceCounterReporting::public_status() { return runtime_->public_status(); }

std::shared_ptr<ServiceCounterRuntime> make_service_counter_runtime(const Settings& settings,
                                                                    CounterReportingCollaborators collaborators,
                                                                    std::optional<CounterStateStore> store) {
  // Filled in only when the caller left it unset. The origin is captured by value, so the loader
  // does not depend on the settings object outliving this call, and the profile is loaded when
  // asked for, not here.
  if (!collaborators.load_profile)
    collaborators.load_profile = [origin = settings.machine_center_origin] {
      return load_committed_machine_profile(origin);
    };
  if (!collaborators.resolve_base_url)
    collaborators.resolve_base_url = [origin = settings.machine_center_origin] { return origin; };
  // An empty bundle counts as not given and takes the one from the settings.
  if (collaborators.machine_center_ca_bundle.empty())
    collaborators.machine_center_ca_bundle = settings.machine_center_ca_bundle;
  // The collaborators are moved only now, after every default has been filled in.
  return std::make_shared<ServiceCounterReporting>(
      std::make_shared<CounterReportingRuntime>(store ? std::move(*store) : CounterStateStore(),
                                                std::move(collaborators)));
}

}  // namespace quorvan
