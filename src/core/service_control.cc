/*
 * Queries, starts, stops and restarts services through a ServiceManagerApi, with one deadline
 * covering all the manager calls of an operation. The public functions set the deadline, choose
 * the caller's manager or the shared default, and pass both to the helpers. Those read the raw
 * state, let a pending change finish, give the command if it is needed and poll until the goal is
 * reached. Raw states are turned into ServiceState only at the end. query_service_state turns
 * manager errors and time-outs into states, while the control functions let them through.
 */
#include "core/service_control.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "core/runtime_paths.h"
#include "core/ipc/service_endpoint_location.h"

namespace quorvan {
namespace {

// Read in both directions, by service_state_text and parse_service_state. A new state needs a row
// here, or it prints as "unavailable" and its text cannot be parsed.
constexpr std::array<std::pair<ServiceState, const char*>, 6> STATE_TEXTS = {{
    {ServiceState::missing, "missing"},
    {ServiceState::stopped, "stopped"},
    {ServiceState::starting, "starting"},
    {ServiceState::stopping, "stopping"},
    {ServiceState::running, "running"},
    {ServiceState::unavailable, "unavailable"},
}};

std::shared_ptr<ServiceManagerApi> manager_or_default(std::shared_ptr<ServiceManagerApi> manager) {
  return manager ? std::move(manager) : default_service_manager();
}

// Throws the time-out error once the budget is spent.
std::uint32_t budget_ms(const Deadline& deadline) {
  // Callers use the result as the limit for the next manager call, or drop it and use the function
  // purely as a check.
  if (deadline.expired()) throw ServiceStateTimeoutError();
  return deadline.remaining_milliseconds();
}

std::uint32_t read_state(ServiceManagerApi& manager, const std::string& name, const Deadline& deadline) {
  std::uint32_t raw = manager.query_state(name, budget_ms(deadline));
  // A reading that arrives after the deadline is thrown away with a time-out, even if it shows the
  // wanted state.
  budget_ms(deadline);
  return raw;
}

// Reads until the service is in `target`, napping at most 0.1 s between reads.
std::uint32_t wait_for_state(ServiceManagerApi& manager, const std::string& name, std::uint32_t target,
                             const Deadline& deadline) {
  while (true) {
    std::uint32_t raw = read_state(manager, name, deadline);
    // Nothing but the target ends the wait: a service that falls back to another state is polled
    // until the budget is spent.
    if (raw == target) return raw;
    // The last nap is cut to the time left: with 0.03 s remaining it lasts 0.03 s, not 0.1.
    double nap = std::min(SERVICE_STATE_POLL_SECONDS, deadline.remaining());
    if (nap <= 0.0) throw ServiceStateTimeoutError();
    std::this_thread::sleep_for(std::chrono::duration<double>(nap));
  }
}

// A running service returns at once, and one already starting is only waited for. A stopping one
// must first reach stopped, because the start command is given only in that state. Any other raw
// state gets no command and is just polled for running until the time-out.
ServiceState start_within(ServiceManagerApi& manager, const std::string& name, const Deadline& deadline) {
  std::uint32_t raw = read_state(manager, name, deadline);
  if (raw == RAW_SERVICE_STOP_PENDING) raw = wait_for_state(manager, name, RAW_SERVICE_STOPPED, deadline);
  if (raw == RAW_SERVICE_STOPPED) {
    manager.start(name, budget_ms(deadline));
    budget_ms(deadline);
  }
  // `raw` still says stopped after the start command, so a service just started is waited for here
  // as well.
  if (raw != RAW_SERVICE_RUNNING) raw = wait_for_state(manager, name, RAW_SERVICE_RUNNING, deadline);
  return service_state_of_raw(raw);
}

// The mirror of start_within: a service that is still starting must reach running before it gets
// the stop command, and one already stopping is only waited for.
ServiceState stop_within(ServiceManagerApi& manager, const std::string& name, const Deadline& deadline) {
  std::uint32_t raw = read_state(manager, name, deadline);
  if (raw == RAW_SERVICE_START_PENDING) raw = wait_for_state(manager, name, RAW_SERVICE_RUNNING, deadline);
  if (raw == RAW_SERVICE_RUNNING) {
    manager.stop(name, budget_ms(deadline));
    budget_ms(deadline);
  }
  if (raw != RAW_SERVICE_STOPPED) raw = wait_for_state(manager, name, RAW_SERVICE_STOPPED, deadline);
  return service_state_of_raw(raw);
}

}  // namespace

const char* service_state_text(ServiceState state) {
  for (const auto& [value, text] : STATE_TEXTS) {
    if (value == state) return text;
  }
  return "unavailable";
}

std::optional<ServiceState> parse_service_state(std::string_view text) {
  for (const auto& [value, name] : STATE_TEXTS) {
    // The match is exact, including case: "Running" gives nullopt.
    if (text == name) return value;
  }
  return std::nullopt;
}

// Never answers `missing`, since no raw state stands for it; query_service_state derives that from
// the manager's error code.
ServiceState service_state_of_raw(std::uint32_t raw_state) {
  switch (raw_state) {
    case RAW_SERVICE_STOPPED: return ServiceState::stopped;
    case RAW_SERVICE_START_PENDING: return ServiceState::starting;
    case RAW_SERVICE_STOP_PENDING: return ServiceState::stopping;
    case RAW_SERVICE_RUNNING: return ServiceState::running;
    default: return ServiceState::unavailable;
  }
}

ProductServiceLayout product_service_layout() {
  ProductServiceLayout layout;
  layout.service_name = SERVICE_NAME;
  layout.unit_name = SERVICE_SYSTEMD_UNIT;
  layout.runtime_directory = SERVICE_RUNTIME_DIRECTORY;
  layout.executable = install_root() / EXECUTABLE_NAME;
  layout.run_argument = SERVICE_RUN_MODE;
  // What a root shell may hand a daemon it starts: locale, the runtime roots, and the private
  // print and share servers the provisioning scripts honour.
  layout.passed_environment = {"LANG",        "LC_ALL",      "TZ",
                               "ProgramW6432", "ProgramData", "QUORVAN_ENVIRONMENT",
                               "CUPS_SERVER", "QUORVAN_SAMBA_CONFIG"};
  return layout;
}

std::shared_ptr<ServiceManagerApi> default_service_manager() {
  static std::mutex mutex;
  static std::shared_ptr<ServiceManagerApi> manager;
  // Held while the manager is made, so that two first callers end up with the same one. If making
  // it throws, the pointer stays null and the next call tries again.
  std::lock_guard lock(mutex);
  if (!manager) manager = make_service_manager(product_service_layout());
  return manager;
}

std::uint32_t query_raw_state(const std::string& service_name, const Deadline& deadline,
                              std::shared_ptr<ServiceManagerApi> manager) {
  // Checked before the manager is chosen, so a spent budget does not create the default one.
  budget_ms(deadline);
  auto api = manager_or_default(std::move(manager));
  return read_state(*api, service_name, deadline);
}

ServiceState query_service_state(const std::string& service_name, double timeout_seconds,
                                 std::shared_ptr<ServiceManagerApi> manager) {
  try {
    Deadline deadline = Deadline::after(timeout_seconds);
    return service_state_of_raw(query_raw_state(service_name, deadline, std::move(manager)));
  } catch (const ServiceControlError& error) {
    // Only these two error types become states; any other exception reaches the caller.
    return error.code() == SERVICE_ERROR_DOES_NOT_EXIST ? ServiceState::missing : ServiceState::unavailable;
  } catch (const ServiceStateTimeoutError&) {
    return ServiceState::unavailable;
  }
}

ServiceState start_existing_service(const std::string& service_name, double timeout_seconds,
                                    std::shared_ptr<ServiceManagerApi> manager) {
  Deadline deadline = Deadline::after(timeout_seconds);
  budget_ms(deadline);
  auto api = manager_or_default(std::move(manager));
  return start_within(*api, service_name, deadline);
}

ServiceState stop_existing_service(const std::string& service_name, double timeout_seconds,
                                   std::shared_ptr<ServiceManagerApi> manager) {
  Deadline deadline = Deadline::after(timeout_seconds);
  budget_ms(deadline);
  auto api = manager_or_default(std::move(manager));
  return stop_within(*api, service_name, deadline);
}

ServiceState restart_existing_service(const std::string& service_name, double timeout_seconds,
                                      std::shared_ptr<ServiceManagerApi> manager) {
  // One deadline covers both halves: if stopping takes 12 of 30 seconds, 18 are left for starting.
  Deadline deadline = Deadline::after(timeout_seconds);
  budget_ms(deadline);
  auto api = manager_or_default(std::move(manager));
  // If this throws, the start is not attempted. A service that was already stopped passes straight
  // through and is then started.
  stop_within(*api, service_name, deadline);
  return start_within(*api, service_name, deadline);
}

bool service_is_running(double timeout_seconds) {
  // A service that is starting, missing or could not be queried in time also counts as not
  // running.
  return query_service_state(SERVICE_NAME, timeout_seconds) == ServiceState::running;
}

ServiceState service_status(double timeout_seconds) { return query_service_state(SERVICE_NAME, timeout_seconds); }

// These three use the default budgets of 15, 15 and 30 seconds and the shared manager, and their
// errors reach the caller.
ServiceState start_service() { return start_existing_service(SERVICE_NAME); }
ServiceState stop_service() { return stop_existing_service(SERVICE_NAME); }
ServiceState restart_service() { return restart_existing_service(SERVICE_NAME); }

}  // namespace quorvan
