#pragma once

// The service's one owner of counter reporting: turns a successful printer setup into a counter
// target, reports counters after setup, on request and once a day, serialises every operation
// that writes counter state, and answers the public, secret-free counter status.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine_center/counter_report.h"
#include "core/deadline.h"
#include "core/local_time.h"
#include "core/machine_center/machine_center_client.h"
#include "core/automation/printer_automation_result.h"
#include "core/strict_json.h"
#include "service/counter_state.h"
#include "utils/errors.h"

namespace quorvan {

inline constexpr const char* VALID_TRIGGERS[] = {"setup", "manual", "automatic"};
// Longest SNMP read of one report.
inline constexpr double COUNTER_READ_SECONDS = 3.0;
// Budget of one automatic report.
inline constexpr double AUTOMATIC_REPORT_SECONDS = 15.0;

inline constexpr const char* COUNTER_BUSY_MESSAGE = "A counter operation is already running.";
inline constexpr const char* COUNTER_REFRESH_TIMEOUT_MESSAGE = "Counter reporting timed out.";
inline constexpr const char* COUNTERS_UNREADABLE_MESSAGE = "The printer counters could not be read.";
inline constexpr const char* INTERRUPTED_REPORT_MESSAGE = "The previous counter report was interrupted.";
inline constexpr const char* INSTALLED_PRINTERS_FAILED_ERROR =
    "Could not enumerate installed printers for counter reporting.";
inline constexpr const char* AUTOMATIC_REPORT_FAILED_ERROR = "Counter reporting failed for one configured printer.";

// A refresh could not run or read nothing: COUNTER_BUSY_MESSAGE or COUNTERS_UNREADABLE_MESSAGE.
class CounterOperationError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The public counter names ("total", "color", "black_and_white") that a reading or a stored
// mapping feeds, each from the first of its keys holding a whole number >= 0.
Json canonical_counters(const Json& reading);

// Reads a printer's counters: (address, timeout seconds, community, deadline) -> reading.
using CounterReader =
    std::function<Json(const std::string&, double, const std::string&, const std::optional<Deadline>&)>;
// Builds the machine-center client of a target; throws when it cannot.
using CounterClientFactory = std::function<std::unique_ptr<MachineCenterClient>(const CounterTarget&)>;
// Sends one reading: (client, machine code, reading, fallback serial, deadline).
using CounterReporter = std::function<CounterReportResult(MachineCenterClient&, std::string_view, const Json&,
                                                          const std::string&, const std::optional<Deadline>&)>;

// Everything the runtime talks to; every member left empty takes the default named beside it.
struct CounterReportingCollaborators {
  CounterReader read_counters;           // read_printer_counters
  CounterClientFactory make_client;      // MachineCenterClient on the target's base URL and token
  CounterReporter report;                // report_machine_counters
  std::function<Json()> load_profile;    // load_machine_profile()
  std::function<std::string()> resolve_base_url;  // machine_center_base_url()
  // Addresses of the installed print queues (the program's own queues' printer addresses).
  std::function<std::vector<std::string>()> installed_printer_addresses;
  std::function<SystemTime()> clock;     // the system clock
  std::shared_ptr<const TimeZone> time_zone;  // the system's zone
  // Trust store of the default client factory (settings' machine_center_ca_bundle); empty = system.
  std::filesystem::path machine_center_ca_bundle;
};

class CounterReportingRuntime {
 public:
  // Takes the store (a root store) and the collaborators, copies a root-only target into its own
  // directory and turns every status left "reporting" into "report_rejected" with
  // INTERRUPTED_REPORT_MESSAGE. Store write failures propagate.
  explicit CounterReportingRuntime(CounterStateStore store = CounterStateStore(),
                                   CounterReportingCollaborators collaborators = {});

  // The runtime of the one enabled target with that address (same collaborators, same lock);
  // nullptr when none or several match.
  std::shared_ptr<CounterReportingRuntime> for_printer(std::string_view printer_ip) const;

  // Saves the job's printer as the current target when the job asked for counter reports
  // ("report_counters") and the setup succeeded or at least installed the driver (details
  // "driver_installed" true). `configuration` is a canonical printer configuration payload.
  // Waits for the lock. True when a target was saved.
  bool configure_from_setup(const Json& configuration, const PrinterAutomationResult& result);

  // Runs one report ("setup", "manual" or "automatic") and answers {"result_code", "message"}.
  // Never waits for the lock ("already_running") and never throws for device or backend trouble;
  // store write failures propagate.
  Json report(std::string_view trigger, const std::optional<Deadline>& deadline = std::nullopt);

  // Reads the counters without reporting, stores them and answers the public status. Throws
  // CounterOperationError (busy, nothing read), TimeoutError COUNTER_REFRESH_TIMEOUT_MESSAGE
  // (no time left) or the reader's own failure.
  Json refresh(const std::optional<Deadline>& deadline = std::nullopt);

  // Sends the automatic report of every enabled, installed target that is due, each within
  // AUTOMATIC_REPORT_SECONDS cut to `deadline`. The last report's result, or nullopt when none
  // ran. Never throws.
  std::optional<Json> run_automatic_if_due(const std::optional<Deadline>& deadline = std::nullopt);

  // The public status; no device or network work, no secret.
  Json public_status() const;

  const CounterStateStore& store() const { return store_; }

 private:
  struct Shared {
    CounterReportingCollaborators collaborators;
    std::mutex lock;  // non-reentrant; shared by every per-target copy
  };

  CounterReportingRuntime(CounterStateStore store, std::shared_ptr<Shared> shared);
  LocalDateTime now() const;
  Json report_locked(std::string_view trigger, const std::optional<Deadline>& deadline);
  void clear_interrupted_attempts() const;

  CounterStateStore store_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvan
