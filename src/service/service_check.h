#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/strict_json.h"

namespace quorvan {

inline constexpr const char* SERVICE_CHECK_REPORT_NAME = "service-check.json";
inline constexpr double SERVICE_CHECK_TIMEOUT_SECONDS = 10.0;

// What the check asks; tests substitute every piece. An empty installation_health or
// repair_availability is a check this build does not have: the report names it under
// "unavailable_checks" and never counts as ready.
struct ServiceCheckProbes {
  // The service's health answer over the local protocol; throws ServiceIpcError.
  std::function<Json(double timeout)> service_health;
  // The public profile after the service synchronised it with the setup code; throws ServiceIpcError.
  std::function<Json(const std::string& setup_code)> sync_machine_profile;
  // The installation health record: "payload_state", "identity_state", "service_state",
  // "tray_running", "migration_review_required", "message" and "ready".
  std::function<Json(double timeout)> installation_health;
  // "available" or "reinstall_required".
  std::function<std::string()> repair_availability;
  std::function<bool(double timeout)> flush_error_reports;
  std::function<std::optional<std::string>()> last_event_id;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  std::filesystem::path user_log_root;
};

// "YYYY-MM-DDTHH:MM:SS.ffffff+00:00".
std::string iso_utc_time(std::chrono::system_clock::time_point time);

// The "service-check" mode: no argument or one setup code, else 2 without a report. Writes
// "service-check.json" in the user log root in every case (replacing an earlier one) and
// returns 0 when the installation is ready and repair available, else 1. A failure other than
// the service's is let through after the report is written.
int run_service_check(const std::vector<std::string>& arguments, const ServiceCheckProbes& probes);
int run_service_check(const std::vector<std::string>& arguments);

// The probes of this build.
ServiceCheckProbes product_service_check_probes();

}  // namespace quorvan
