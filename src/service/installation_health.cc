/*
 * Asks five probes about the installation one after another against a single deadline and folds
 * their answers into one record with one message. check_installation_health passes each probe to
 * bounded_probe, which runs it on a detached thread and answers a pessimistic fallback when it is
 * absent, throws or is late; a slow early probe therefore leaves less time for the later ones.
 * ensure_deskwright_tray builds on that record: it starts the tray only when the tray alone is
 * missing, then repeats the check until the tray shows up or the wait ends.
 */
#include "service/installation_health.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/deadline.h"
#include "core/migration/migration_review.h"
#include "core/process_launch.h"
#include "core/service_control.h"
#include "core/product_version.h"
#include "platform/file_status.h"
#include "desktop/tray_launch.h"
#include "desktop/tray_lock.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// The closed set of service answers: check_installation_health turns text outside it into
// "unavailable", so a new state must be added here before installation_health_message can ever see
// it.
const std::string SERVICE_STATES[] = {"missing", "stopped", "starting", "stopping", "running", "unavailable"};

// What a probe thread hands back; shared so an abandoned probe can still finish safely.
template <typename T>
struct ProbeOutcome {
  std::mutex mutex;
  std::condition_variable finished;
  // The wait predicate, set under the mutex together with the answer. A probe that finishes before
  // the caller starts waiting is therefore still noticed, and a spurious wakeup is ignored.
  bool done = false;
  bool failed = false;
  T value{};
};

// Runs the probe on its own thread and waits at most until `expires_at`; the fallback when
// no time is left, when it runs out, or when the probe fails.
template <typename T>
T bounded_probe(const char* name, double expires_at, T fallback, std::function<T(double)> probe) {
  double left = expires_at - monotonic_seconds();
  if (left <= 0.0) {
    logger().warning(std::string("Quorvan installation health budget expired before ") + name + " check.");
    return fallback;
  }
  // Shared ownership matters here: after a timeout this call returns while the thread may still be
  // running, and its copy of the pointer keeps the mutex and the fields alive.
  auto outcome = std::make_shared<ProbeOutcome<T>>();
  try {
    std::thread([outcome, probe, left] {
      T value{};
      bool failed = false;
      try {
        // Raised inside the try so that an empty probe ends as a failed one and takes the
        // fallback.
        if (!probe) throw RuntimeError("probe unavailable");
        value = probe(left);
      } catch (...) {
        // An exception that left the thread function would end the whole process, so it becomes a
        // flag that the waiting side reads.
        failed = true;
      }
      std::lock_guard lock(outcome->mutex);
      outcome->value = value;
      outcome->failed = failed;
      outcome->done = true;
      outcome->finished.notify_all();
    }).detach();
  } catch (const std::exception&) {
    logger().warning(std::string("Could not check Quorvan installation health (") + name + ").");
    return fallback;
  }
  std::unique_lock lock(outcome->mutex);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(left);
  if (!outcome->finished.wait_until(lock, until, [&] { return outcome->done; })) {
    logger().warning(std::string("Quorvan installation health budget expired during ") + name + " check.");
    return fallback;
  }
  if (outcome->failed) {
    logger().warning(std::string("Could not check Quorvan installation health (") + name + ").");
    return fallback;
  }
  return outcome->value;
}

template <typename T>
std::function<T(double)> ignoring_budget(const std::function<T()>& probe) {
  // An empty probe stays empty instead of becoming a wrapper that looks callable, which lets
  // bounded_probe recognise it.
  if (!probe) return nullptr;
  return [probe](double) { return probe(); };
}

std::string payload_state(const InstallationLayout& layout) {
  try {
    fs::path root = layout.install_root();
    auto status = status_without_following(root / INSTALLED_EXECUTABLE_NAME);
    if (!status || status->kind != FileKind::regular) return "missing";
    // Called only for its exception: the version itself is dropped, and a throw here turns an
    // existing executable into "damaged".
    current_version(root / "resources" / VERSION_FILE_NAME);
    return "present";
  } catch (const std::exception&) {
    return "damaged";
  }
}

}  // namespace

InstallationProbes installed_probes(const InstallationLayout& layout, ServiceStateQuery service_state) {
  InstallationProbes probes;
  // The probes capture copies, not references, because an abandoned probe thread can outlive the
  // caller's layout.
  probes.payload = [layout] { return payload_state(layout); };
  probes.installer_identity = [layout] {
    try {
      read_repair_identity(layout);
      // Only an identity error is answered quietly. Other exceptions pass on to bounded_probe,
      // which gives the same "invalid" but logs a warning.
      return std::string("valid");
    } catch (const InstallerIdentityError&) {
      return std::string("invalid");
    }
  };
  probes.service = [service_state](double seconds) -> std::string {
    if (!service_state) return service_state_text(query_service_state(SERVICE_NAME, seconds));
    return service_state(seconds);
  };
  OptionalBase data_base = layout.data_base;
  probes.migration_review = [data_base] {
    return read_migration_review_state(service_state_root(data_base), shared_state_root(data_base)).required;
  };
  probes.tray = [] { return tray_is_running(); };
  return probes;
}

// The order of the tests is the precedence: an invalid identity with a stopped service gives the
// identity message. The last line is reached only when the conditions of ready() hold.
std::string installation_health_message(const InstallationHealth& health) {
  if (health.migration_review_required) return "Legacy machine state requires review before setup can continue.";
  if (health.identity_state != "valid") return "Installation identity could not be verified. Reinstall the latest MSI.";
  if (health.payload_state != "present") return "The Quorvan installation needs repair.";
  if (health.service_state == "starting" || health.service_state == "stopping")
    return "Quorvan service state is changing; refresh shortly.";
  if (health.service_state == "stopped") return "Quorvan service is stopped. Start the service to continue.";
  if (health.service_state == "missing") return "Quorvan service is missing. Repair the installation.";
  if (health.service_state != "running") return "Quorvan service status is unavailable.";
  if (!health.tray_running) return "Quorvan tray is not running. Start the tray to continue.";
  return "Quorvan installation is ready.";
}

InstallationHealth check_installation_health(double timeout_seconds, const InstallationProbes& probes) {
  if (!std::isfinite(timeout_seconds) || timeout_seconds < 0.0) {
    InstallationHealth unchecked;
    // Nothing was looked at, so no review is claimed; ready() is still false because the other
    // fields keep their pessimistic defaults.
    unchecked.migration_review_required = false;
    unchecked.message = HEALTH_NOT_CHECKED_MESSAGE;
    return unchecked;
  }
  // One absolute deadline for the whole run. With 2.0 seconds and a payload probe that takes 1.5,
  // the identity probe gets about 0.5; a timeout of 0 is accepted and gives each probe's fallback.
  double expires_at = monotonic_seconds() + std::min(timeout_seconds, MAX_INSTALLATION_HEALTH_SECONDS);
  InstallationHealth health;
  health.payload_state = bounded_probe<std::string>("payload", expires_at, "damaged", ignoring_budget(probes.payload));
  if (health.payload_state != "present" && health.payload_state != "missing") health.payload_state = "damaged";
  health.identity_state =
      bounded_probe<std::string>("installer identity", expires_at, "invalid", ignoring_budget(probes.installer_identity));
  if (health.identity_state != "valid") health.identity_state = "invalid";
  health.service_state = bounded_probe<std::string>("service", expires_at, "unavailable", probes.service);
  bool known = false;
  for (const auto& state : SERVICE_STATES) known = known || health.service_state == state;
  if (!known) health.service_state = "unavailable";
  health.migration_review_required =
      bounded_probe<bool>("migration review", expires_at, true, ignoring_budget(probes.migration_review));
  health.tray_running = bounded_probe<bool>("tray", expires_at, false, ignoring_budget(probes.tray));
  health.message = installation_health_message(health);
  return health;
}

Json installation_health_json(const InstallationHealth& health) {
  Json record = Json::object();
  record["payload_state"] = health.payload_state;
  record["identity_state"] = health.identity_state;
  record["service_state"] = health.service_state;
  record["tray_running"] = health.tray_running;
  record["migration_review_required"] = health.migration_review_required;
  record["message"] = health.message;
  record["ready"] = health.ready();
  return record;
}

int start_installed_tray(const InstallationLayout& layout) {
  fs::path executable = canonical_installed_executable(layout);
  return launch_tray_detached(executable);
}

InstallationHealth ensure_deskwright_tray(const InstallationHealth& health, const TrayStartup& startup) {
  if (health.tray_running || health.payload_state != "present" || health.identity_state != "valid" ||
      health.service_state != "running" || health.migration_review_required)
    return health;
  auto check = startup.check_health ? startup.check_health
                                    : [](double seconds) { return check_installation_health(seconds); };
  try {
    if (startup.start_tray)
      startup.start_tray();
    else
      start_installed_tray();
  } catch (const std::exception&) {
    logger().warning("Could not start the validated installed tray during deskwright startup.");
    return health;
  }
  // The record to return if the wait is zero or negative and no check runs.
  InstallationHealth latest = health;
  double expires_at = monotonic_seconds() + startup.wait_seconds;
  for (;;) {
    double left = expires_at - monotonic_seconds();
    if (left <= 0.0) break;
    // A single check may not outlast the wait: with 0.7 seconds left it gets 0.7, not the usual
    // 2.0.
    latest = check(std::min(INSTALLATION_HEALTH_SECONDS, left));
    if (latest.tray_running) return latest;
    // Measured again because the check itself used up time; the pause below is cut to what
    // remains.
    left = expires_at - monotonic_seconds();
    if (left <= 0.0) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(startup.poll_seconds, left)));
  }
  logger().warning("The installed tray did not become ready during deskwright startup.");
  return latest;
}

}  // namespace quorvan
