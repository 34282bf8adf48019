/*
 * Reads a printer's page counters, sends them to the machine center and keeps the outcome in a
 * per-target status store. configure_from_setup saves a target; report, refresh and
 * run_automatic_if_due then load it, read the printer and write the status back. Runtimes made for
 * a single target share the collaborators and one lock with the runtime they came from, so only
 * one counter operation runs among them at a time. The public constructor must run before the
 * others are used, since it fills in the default collaborators and settles attempts left
 * unfinished by an earlier run.
 */
#include "service/counter_reporting.h"

#include <algorithm>
#include <utility>

#include "core/provisioning/installed_printers.h"
#include "core/machine_center/machine_profile.h"
#include "core/snmp/snmp_counters.h"
#include "core/timeout_error.h"
#include "core/unicode_text.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

// The code goes both into the returned JSON and into the stored status, so changing one also
// changes what public_status shows.
struct Outcome {
  const char* code;
  const char* message;
};

constexpr Outcome INVALID_REQUEST{"invalid_request", "The counter request was invalid."};
constexpr Outcome ALREADY_RUNNING{"already_running", "A counter report is already running."};
constexpr Outcome NOT_CONFIGURED{"not_configured", "Counter reporting is not configured."};
constexpr Outcome DISABLED{"disabled", "Counter reporting is disabled."};
constexpr Outcome PRINTER_UNREACHABLE{"printer_unreachable", "The printer counters could not be read."};
constexpr Outcome REPORT_REJECTED{"report_rejected", "Machine Center did not accept the counter report."};
constexpr Outcome SUCCESS{"success", "Printer counters were reported successfully."};

// keys only refers to an array that the braces create. The table below keeps those arrays alive
// for the whole program; assigning a new list to keys at run time would leave it dangling.
struct CounterAlias {
  const char* name;
  std::initializer_list<const char*> keys;
};

// Order matters within a row: canonical_counters takes the first key that holds a usable value, so
// the preferred spelling comes first.
const CounterAlias COUNTER_ALIASES[] = {
    {"total", {"total", "total_pages", "page_count"}},
    {"color", {"color", "color_total"}},
    {"black_and_white", {"black_and_white", "black_white_total", "bw_total"}},
};

Json result(const Outcome& outcome) { return Json{{"result_code", outcome.code}, {"message", outcome.message}}; }

// A non-object, a missing key and a non-string value all give "", so callers need only one
// emptiness check.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string trimmed_text(const Json& object, const char* key) { return strip_unicode_space(text_of(object, key)); }

bool is_valid_trigger(std::string_view trigger) {
  return std::any_of(std::begin(VALID_TRIGGERS), std::end(VALID_TRIGGERS),
                     [&](const char* valid) { return trigger == valid; });
}

// The read timeout of one report: min(COUNTER_READ_SECONDS, time left), at least 1 ms; nullopt
// when the deadline has no time left.
std::optional<double> read_timeout(const std::optional<Deadline>& deadline) {
  // Without a deadline the full read time applies. With 0.0004 s left the result is 0.001, so the
  // reader never gets a timeout that rounds to nothing; with exactly 0 left there is no read.
  if (!deadline) return COUNTER_READ_SECONDS;
  double remaining = deadline->remaining();
  if (remaining <= 0.0) return std::nullopt;
  return std::max(0.001, std::min(COUNTER_READ_SECONDS, remaining));
}

// Fills only the slots the caller left empty, so a test or host can replace one collaborator and
// keep the real ones for the rest.
CounterReportingCollaborators with_defaults(CounterReportingCollaborators c) {
  if (!c.read_counters) c.read_counters = read_printer_counters;
  if (!c.make_client) {
    // The bundle is captured by value because c is a parameter that is gone by the time the lambda
    // runs.
    c.make_client = [ca_bundle = c.machine_center_ca_bundle](const CounterTarget& target) {
      MachineCenterClientOptions options;
      options.ca_bundle = ca_bundle;
      options.counter_token = target.counter_token;
      return std::make_unique<MachineCenterClient>(target.machine_center_base_url, std::move(options));
    };
  }
  if (!c.report) c.report = report_machine_counters;
  if (!c.load_profile) c.load_profile = [] { return load_machine_profile(); };
  if (!c.resolve_base_url) c.resolve_base_url = [] { return machine_center_base_url(); };
  if (!c.installed_printer_addresses) {
    c.installed_printer_addresses = [] {
      std::vector<std::string> addresses;
      for (const InstalledPrinter& printer : list_installed_printers()) {
        std::string address = printer_address(printer);
        // Printers without an address are left out, so an empty string can never match a target in
        // run_automatic_if_due.
        if (!address.empty()) addresses.push_back(std::move(address));
      }
      return addresses;
    };
  }
  if (!c.clock) c.clock = [] { return std::chrono::system_clock::now(); };
  if (!c.time_zone) c.time_zone = system_time_zone();
  return c;
}

}  // namespace

// Reduces a reading to the names total, color and black_and_white, omitting those with no usable
// value. A non-object gives an empty object, which callers treat as an unreadable printer.
Json canonical_counters(const Json& reading) {
  Json out = Json::object();
  if (!reading.is_object()) return out;
  for (const CounterAlias& alias : COUNTER_ALIASES) {
    for (const char* key : alias.keys) {
      auto it = reading.find(key);
      if (it == reading.end()) continue;
      // The unsigned test comes first so that values above the signed 64-bit range are never
      // converted. An unusable value falls through to the next alias: {"total": -5, "page_count":
      // 900} gives {"total": 900}.
      if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
        out[alias.name] = *it;
        break;
      }
    }
  }
  return out;
}

CounterReportingRuntime::CounterReportingRuntime(CounterStateStore store, CounterReportingCollaborators collaborators)
    : store_(std::move(store)), shared_(std::make_shared<Shared>()) {
  shared_->collaborators = with_defaults(std::move(collaborators));
  // Migration comes before clearing, so that the clearing pass sees the targets and statuses as
  // they stand afterwards.
  store_.migrate_legacy();
  clear_interrupted_attempts();
}

// Used for single-target views. It neither migrates nor clears, because clearing here could mark a
// report that is still running as interrupted.
CounterReportingRuntime::CounterReportingRuntime(CounterStateStore store, std::shared_ptr<Shared> shared)
    : store_(std::move(store)), shared_(std::move(shared)) {}

LocalDateTime CounterReportingRuntime::now() const {
  const auto& c = shared_->collaborators;
  return c.time_zone->to_local(c.clock());
}

// A stored reporting flag at startup means the process ended between save_attempt and the final
// save. Such a status becomes a rejected report with its own message; its counters and times stay
// as they were.
void CounterReportingRuntime::clear_interrupted_attempts() const {
  auto clear = [](const CounterStateStore& store) {
    auto status = store.load_status();
    if (!status || !status->reporting) return;
    status->reporting = false;
    status->result_code = REPORT_REJECTED.code;
    status->message = INTERRUPTED_REPORT_MESSAGE;
    store.save_status(*status);
  };
  clear(store_);
  for (const CounterTarget& target : store_.list_targets()) clear(store_.for_target(target));
}

std::shared_ptr<CounterReportingRuntime> CounterReportingRuntime::for_printer(std::string_view printer_ip) const {
  std::optional<CounterTarget> match;
  for (const CounterTarget& target : store_.list_targets()) {
    if (!target.enabled || target.printer_ip != printer_ip) continue;
    // Two enabled targets with the same address are ambiguous, so the answer is null, just as for
    // no match, rather than an arbitrary pick.
    if (match) return nullptr;
    match = target;
  }
  if (!match) return nullptr;
  return std::shared_ptr<CounterReportingRuntime>(new CounterReportingRuntime(store_.for_target(*match), shared_));
}

// Returns false without touching the store unless the setup asked for reporting with a real
// boolean true and either succeeded or at least installed the driver. A printer address and a
// machine code are also required.
bool CounterReportingRuntime::configure_from_setup(const Json& configuration, const PrinterAutomationResult& outcome) {
  if (!configuration.is_object()) return false;
  auto asked = configuration.find("report_counters");
  if (asked == configuration.end() || *asked != true) return false;
  bool driver_installed = outcome.details.is_object() && outcome.details.contains("driver_installed") &&
                          outcome.details["driver_installed"] == true;
  if (!outcome.success && !driver_installed) return false;

  const auto& c = shared_->collaborators;
  Json profile = c.load_profile();
  if (!profile.is_object()) profile = Json::object();
  std::string printer_ip = trimmed_text(configuration, "printer_ip");
  std::string machine_code = trimmed_text(configuration, "machine_code");
  if (machine_code.empty()) machine_code = trimmed_text(profile, "machine_code");
  if (printer_ip.empty() || machine_code.empty()) return false;
  std::string base_url = trimmed_text(configuration, "machine_center_base_url");
  if (base_url.empty()) base_url = strip_unicode_space(c.resolve_base_url());
  // The profile may describe another machine or another server. It is then emptied, so that its
  // model, serial number and counter token are not attached to this target.
  if (text_of(profile, "machine_code") != machine_code || text_of(profile, "backend_base_url") != base_url)
    profile = Json::object();

  CounterTarget target;
  target.printer_ip = printer_ip;
  target.machine_code = machine_code;
  target.model = strip_unicode_space(outcome.model);
  if (target.model.empty()) target.model = trimmed_text(profile, "machine_model");
  target.serial_number = trimmed_text(profile, "serial_number");
  if (target.serial_number.empty()) target.serial_number = trimmed_text(outcome.details, "serial_number");
  target.machine_center_base_url = base_url;
  target.counter_token = text_of(profile, "counter_token");
  target.snmp_community = "public";
  target.enabled = true;

  // This waits for a running report instead of giving up as report does, so the target cannot
  // change halfway through an operation.
  std::lock_guard lock(shared_->lock);
  store_.save_target(target);
  return true;
}

// Never waits: a second caller gets already_running at once, and the stored status is left alone.
Json CounterReportingRuntime::report(std::string_view trigger, const std::optional<Deadline>& deadline) {
  if (!is_valid_trigger(trigger)) return result(INVALID_REQUEST);
  std::unique_lock lock(shared_->lock, std::try_to_lock);
  if (!lock.owns_lock()) return result(ALREADY_RUNNING);
  return report_locked(trigger, deadline);
}

Json CounterReportingRuntime::report_locked(std::string_view trigger, const std::optional<Deadline>& deadline) {
  const auto& c = shared_->collaborators;
  auto target = store_.load_target();
  if (!target) return result(NOT_CONFIGURED);
  if (!target->enabled) return result(DISABLED);

  CounterStatus status = store_.load_status().value_or(CounterStatus{});
  LocalDateTime attempt = now();
  std::string attempt_text = local_iso_text(attempt);
  // The date is saved before the printer is contacted, so a failed attempt counts for the day too.
  // A setup report counts as the automatic one only if the schedule says one is due; passing ""
  // keeps the earlier attempt date out of that decision.
  if (trigger == "automatic" ||
      (trigger == "setup" && automatic_report_is_due(attempt, "", store_.schedule_second())))
    status.last_automatic_attempt_date = local_date_text(attempt);

  auto save_attempt = [&] {
    status.reporting = true;
    status.last_attempt_at = attempt_text;
    store_.save_status(status);
  };
  // Ends an attempt while keeping last_success_at and whatever counters status holds by then.
  // Every failure after the first save_attempt must go through here, or the reporting flag stays
  // set.
  auto fail = [&](const Outcome& outcome) {
    logger().error(std::string("Counter operation failed: ") + outcome.code);
    status.reporting = false;
    status.last_attempt_at = attempt_text;
    status.result_code = outcome.code;
    status.message = outcome.message;
    store_.save_status(status);
    return result(outcome);
  };

  // Saved before the slow read, so other callers see the report in progress and a restart can
  // recognize an interrupted one.
  save_attempt();

  Json reading;
  std::optional<double> timeout = read_timeout(deadline);
  if (!timeout) return fail(PRINTER_UNREACHABLE);
  try {
    reading = c.read_counters(target->printer_ip, *timeout, target->snmp_community, deadline);
  } catch (const std::exception&) {
    return fail(PRINTER_UNREACHABLE);
  }
  Json counters = canonical_counters(reading);
  if (counters.empty()) return fail(PRINTER_UNREACHABLE);

  // Stored before the upload, so a rejected report still leaves the fresh reading visible.
  status.latest_counters = counters;
  status.reading_at = attempt_text;
  save_attempt();

  bool accepted = false;
  try {
    // A client that cannot be built (no usable base URL) rejects the report like the backend.
    std::unique_ptr<MachineCenterClient> client = c.make_client(*target);
    // The raw reading is sent, not the reduced counters, which serve only the emptiness check and
    // the status.
    accepted = client && c.report(*client, target->machine_code, reading, target->serial_number, deadline).reported;
  } catch (const std::exception&) {
    accepted = false;
  }
  if (!accepted) return fail(REPORT_REJECTED);

  // Starts from a blank status, so anything to be kept must be copied. Without the automatic
  // attempt date, the schedule would treat today's report as not yet tried.
  CounterStatus done;
  done.reporting = false;
  done.latest_counters = counters;
  done.reading_at = attempt_text;
  done.last_attempt_at = attempt_text;
  done.last_success_at = attempt_text;
  done.last_automatic_attempt_date = status.last_automatic_attempt_date;
  done.result_code = SUCCESS.code;
  done.message = SUCCESS.message;
  store_.save_status(done);
  return result(SUCCESS);
}

// Reads the printer without reporting. Unlike report it throws on failure, and it leaves the
// result code, message and attempt times untouched. A missing or disabled target returns the
// stored status without contacting the printer.
Json CounterReportingRuntime::refresh(const std::optional<Deadline>& deadline) {
  std::unique_lock lock(shared_->lock, std::try_to_lock);
  if (!lock.owns_lock()) throw CounterOperationError(COUNTER_BUSY_MESSAGE);
  const auto& c = shared_->collaborators;
  auto target = store_.load_target();
  if (!target || !target->enabled) return public_status();
  std::optional<double> timeout = read_timeout(deadline);
  if (!timeout) throw TimeoutError(COUNTER_REFRESH_TIMEOUT_MESSAGE);
  Json counters = canonical_counters(c.read_counters(target->printer_ip, *timeout, target->snmp_community, deadline));
  if (counters.empty()) throw CounterOperationError(COUNTERS_UNREADABLE_MESSAGE);
  CounterStatus status = store_.load_status().value_or(CounterStatus{});
  status.latest_counters = counters;
  status.reading_at = local_iso_text(now());
  store_.save_status(status);
  return public_status();
}

// Returns the result of the last report run in this pass, or nullopt if none ran. The lock is not
// taken here because report acquires it for each target.
std::optional<Json> CounterReportingRuntime::run_automatic_if_due(const std::optional<Deadline>& deadline) {
  const auto& c = shared_->collaborators;
  std::vector<CounterTarget> targets;
  try {
    targets = store_.list_targets();
  } catch (const std::exception&) {
    logger().error(AUTOMATIC_REPORT_FAILED_ERROR);
    return std::nullopt;
  }
  // With no enabled target there is nothing to report: the print spooler is not asked on every
  // pass (nor an error logged every pass where it is not running).
  if (std::none_of(targets.begin(), targets.end(), [](const CounterTarget& t) { return t.enabled; }))
    return std::nullopt;

  std::vector<std::string> installed;
  try {
    installed = c.installed_printer_addresses();
  } catch (const std::exception&) {
    logger().error(INSTALLED_PRINTERS_FAILED_ERROR);
    return std::nullopt;
  }

  std::optional<Json> last;
  for (const CounterTarget& target : targets) {
    if (deadline && deadline->expired()) break;
    // A target whose printer is not installed is skipped without recording an attempt, so it can
    // still report later the same day.
    if (!target.enabled || std::find(installed.begin(), installed.end(), target.printer_ip) == installed.end())
      continue;
    // The try block sits inside the loop so that one target's failure does not stop the remaining
    // ones.
    try {
      CounterReportingRuntime runtime(store_.for_target(target), shared_);
      CounterStatus status = runtime.store_.load_status().value_or(CounterStatus{});
      if (!automatic_report_is_due(now(), status.last_automatic_attempt_date, runtime.store_.schedule_second()))
        continue;
      // Each target gets its own time budget, derived from the caller's deadline when there is
      // one, so a slow printer does not use up the allowance of the next.
      Deadline budget = deadline ? deadline->narrowed(AUTOMATIC_REPORT_SECONDS) : Deadline::after(AUTOMATIC_REPORT_SECONDS);
      last = runtime.report("automatic", budget);
    } catch (const std::exception&) {
      logger().error(AUTOMATIC_REPORT_FAILED_ERROR);
    }
  }
  return last;
}

// Takes no lock, which lets refresh call it while holding one. Without a target the text fields
// are empty and configured is false; a disabled target still counts as configured.
Json CounterReportingRuntime::public_status() const {
  auto target = store_.load_target();
  CounterStatus status = store_.load_status().value_or(CounterStatus{});
  LocalDateTime next = next_scheduled_report(now(), status.last_automatic_attempt_date, store_.schedule_second());
  return Json{{"service_state", "running"},
              {"configured", target.has_value()},
              {"printer_ip", target ? target->printer_ip : ""},
              {"model", target ? target->model : ""},
              {"serial_number", target ? target->serial_number : ""},
              {"machine_code", target ? target->machine_code : ""},
              {"reporting", status.reporting},
              {"latest_counters", canonical_counters(status.latest_counters)},
              {"reading_at", status.reading_at},
              {"last_attempt_at", status.last_attempt_at},
              {"last_success_at", status.last_success_at},
              {"result_code", status.result_code},
              {"message", status.message},
              {"next_scheduled_report", local_iso_text(next)}};
}

}  // namespace quorvan
