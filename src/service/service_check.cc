/*
 * Runs one diagnostic pass over the installation and turns the answers into a JSON report and an
 * exit code. The product overload checks the arguments and builds the real probes; the other
 * overload works only through the probes it is given. Report and list of unavailable checks are
 * created before the try block and filled by reference, so whatever was gathered before a failure
 * still reaches the file. Service and settings failures become report entries, while other
 * exceptions are held until the report is written and then rethrown.
 */
#include "service/service_check.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>

#include "core/reporting/error_reporting.h"
#include "core/updates/installer_identity.h"
#include "core/runtime_paths.h"
#include "core/protocol/service_protocol.h"
#include "core/settings.h"
#include "core/settings_failure.h"
#include "platform/atomic_file.h"
#include "service/installation_health.h"
#include "core/ipc/service_ipc.h"

namespace quorvan {
namespace {

constexpr const char* INSTALLATION_MEMBERS[] = {"payload_state",    "identity_state", "service_state",
                                                "tray_running",     "migration_review_required",
                                                "message",          "ready"};

// The directory has to exist before the file is written; create_directories accepts one that is
// already there.
void write_report(const ServiceCheckProbes& probes, const Json& report) {
  std::filesystem::create_directories(probes.user_log_root);
  write_file_atomically(probes.user_log_root / SERVICE_CHECK_REPORT_NAME, report.dump(2, ' ', true) + "\n");
}

// Steps that may fail; a service failure stops them and is recorded, anything else escapes.
void run_checks(const std::vector<std::string>& arguments, const ServiceCheckProbes& probes, Json& report,
                std::vector<std::string>& unavailable) {
  // Asked first: if this throws, the installation, repair and profile steps are skipped and the
  // report has no "health" entry.
  report["health"] = probes.service_health(SERVICE_CHECK_TIMEOUT_SECONDS);

  bool ready = false;
  if (probes.installation_health) {
    Json health = probes.installation_health(SERVICE_CHECK_TIMEOUT_SECONDS);
    Json installation = Json::object();
    for (const char* member : INSTALLATION_MEMBERS) installation[member] = health.at(member);
    // Compared with JSON true, so a text value such as "true" does not count as ready.
    ready = installation["ready"] == true;
    report["installation"] = installation;
  } else {
    unavailable.push_back("installation");
  }

  // Stays empty without a repair probe, and an empty optional never equals "available", so success
  // is then false.
  std::optional<std::string> repair;
  if (probes.repair_availability) {
    repair = probes.repair_availability();
    report["repair_availability"] = *repair;
  } else {
    unavailable.push_back("repair_availability");
  }
  // Recorded before the profile sync, so the list is kept in the report even when the sync throws.
  if (!unavailable.empty()) report["unavailable_checks"] = unavailable;

  if (arguments.size() == 1 && ready) {
    Json profile = probes.sync_machine_profile(arguments.front());
    // Only the member names go into the report, not their values. An empty profile gives
    // "profile_loaded" false and an empty list, and neither affects "success".
    std::vector<std::string> fields;
    if (profile.is_object()) {
      for (auto it = profile.begin(); it != profile.end(); ++it) fields.push_back(it.key());
    }
    std::sort(fields.begin(), fields.end());
    report["profile_loaded"] = !fields.empty();
    report["profile_fields"] = fields;
  }
  report["success"] = ready && repair == "available";
}

}  // namespace

std::string iso_utc_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::time_t seconds = system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[16];
  // Padded to six digits: 1250000 microseconds since the epoch leave 250000 and print
  // ".250000+00:00", while a remainder of 42 prints ".000042+00:00".
  std::snprintf(fraction, sizeof fraction, ".%06lld+00:00", static_cast<long long>(micros));
  return std::string(text, length) + fraction;
}

int run_service_check(const std::vector<std::string>& arguments, const ServiceCheckProbes& probes) {
  // Refused before the report or any probe is touched, so an earlier report file stays as it was.
  if (arguments.size() > 1 || (arguments.size() == 1 && !is_setup_code(arguments.front()))) return 2;

  Json report = Json::object();
  report["time"] = iso_utc_time(probes.now());
  report["success"] = false;
  std::vector<std::string> unavailable;
  std::exception_ptr escaped;
  try {
    run_checks(arguments, probes, report, unavailable);
  } catch (const ServiceIpcError& error) {
    report["success"] = false;
    report["error"] = error.what();
    // Without an event id probe, or when it has no id, the report carries an explicit null.
    auto event = probes.last_event_id ? probes.last_event_id() : std::nullopt;
    report["event_id"] = event ? Json(*event) : Json(nullptr);
  } catch (const SettingsError& error) {
    // Without the installation's settings the service is not asked at all.
    report["success"] = false;
    report["error"] = settings_failure_text(error);
    report["event_id"] = nullptr;
    std::cerr << settings_failure_text(error) << "\n";
  } catch (...) {
    report["success"] = false;
    escaped = std::current_exception();
  }

  if (probes.flush_error_reports) probes.flush_error_reports(SERVICE_CHECK_TIMEOUT_SECONDS);
  write_report(probes, report);
  if (escaped) std::rethrow_exception(escaped);
  if (!unavailable.empty()) {
    std::cerr << "Not available in this build:";
    for (const auto& check : unavailable) std::cerr << " " << check;
    std::cerr << "\n";
  }
  return report["success"] == true ? 0 : 1;
}

ServiceCheckProbes product_service_check_probes() {
  ServiceCheckProbes probes;
  // The client is made on first use, so that unreadable settings fail inside the check.
  auto client = std::make_shared<std::unique_ptr<ServiceClient>>();
  // Both service lambdas copy the shared pointer and so use one client. If loading the settings
  // throws, the slot stays empty and the next call tries again.
  auto ensure_client = [client]() -> const ServiceClient& {
    if (!*client) *client = std::make_unique<ServiceClient>(load_settings().machine_center_origin);
    return **client;
  };
  probes.service_health = [ensure_client](double timeout) { return ensure_client().get_service_health(timeout); };
  probes.sync_machine_profile = [ensure_client](const std::string& code) {
    return ensure_client().sync_machine_profile(code);
  };
  probes.installation_health = [](double timeout) {
    return installation_health_json(check_installation_health(timeout));
  };
  probes.repair_availability = [] { return repair_availability(); };
  probes.flush_error_reports = flush_error_reporting;
  probes.last_event_id = last_error_event_id;
  probes.user_log_root = user_log_root();
  return probes;
}

int run_service_check(const std::vector<std::string>& arguments) {
  // Checked here as well so that bad arguments return before the product probes are built.
  if (arguments.size() > 1 || (arguments.size() == 1 && !is_setup_code(arguments.front()))) return 2;
  return run_service_check(arguments, product_service_check_probes());
}

}  // namespace quorvan
