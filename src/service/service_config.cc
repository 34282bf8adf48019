/*
 * Loads, checks, updates and runs the service's configuration document, and provides the
 * state-file write, the log and the stoppable sleep the service relies on. A load passes the
 * migration gate, writes the default document if nothing is there, then parses the file under a
 * size cap. An update merges a patch into the first job, validates the result and publishes the
 * whole document through a temporary file. A job run validates each job itself and passes the
 * canonical form to the handler. Mutexes guard the two pieces of process-wide state, the publish
 * hook and the installed-handler flag.
 */
#include "service/service_config.h"

#include <array>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/migration/legacy_migration.h"
#include "core/migration/migration_review.h"
#include "core/automation/printer_config_schema.h"
#include "platform/atomic_file.h"
#include "core/runtime_paths.h"
#include "core/protocol/service_results.h"
#include "core/timeout_error.h"
#include "core/whole_number.h"
#include "platform/synced_file.h"
#include "utils/errors.h"
#include "utils/rotating_log_file.h"

namespace quorvan {

namespace fs = std::filesystem;

namespace {

std::mutex hook_mutex;
std::function<void(const fs::path&)> before_publish_hook;

LogChannel& service_log() { return log_channel(SERVICE_LOG_CHANNEL); }

// Looks at the entry itself without following links, so a dangling link counts as existing and no
// default is written in its place.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Strict JSON, allowing white space around the document as hand-edited files have it.
Json parse_document(std::string_view bytes) {
  // A file that is empty or holds only white space is reported as invalid JSON; otherwise parsing
  // starts at the first other character.
  auto first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) throw JsonReadError(JsonReadFailure::invalid_json);
  return read_strict_json(bytes.substr(first));
}

std::string result_flag(bool value) { return value ? "True" : "False"; }

}  // namespace

fs::path default_config_path() { return service_state_root() / SERVICE_CONFIG_FILENAME; }
fs::path default_log_path() { return service_state_root() / SERVICE_LOG_FILENAME; }

// Because "enabled" is false here, run_configured_jobs returns before it looks at the sample job,
// so a freshly written default starts no printer work.
Json default_service_config(std::string_view machine_center_origin) {
  Json job = Json::object();
  job["printer_ip"] = "192.168.1.50";
  job["provision_mode"] = "vendor_tcpip";
  job["address_book_name"] = "ScanFolder";
  job["vendor"] = "Ricoh";
  job["scan_password"] = "";
  job["probe_timeout"] = 4.0;
  job["ricoh_admin_username"] = "admin";
  job["ricoh_admin_password"] = "";
  job["replace_duplicate"] = false;
  job["force_add_duplicate"] = false;
  job["canon_admin_username"] = "admin";
  job["canon_admin_password"] = "";
  job["canon_address_type"] = "SMB";
  job["canon_address_list"] = "";
  job["canon_backup"] = true;
  job["machine_center_base_url"] = std::string(machine_center_origin);
  job["machine_center_password"] = "";
  job["machine_center_api_key"] = "";
  job["machine_code"] = "";
  job["report_counters"] = false;
  job["snmp_community"] = "public";
  Json document = Json::object();
  document["enabled"] = false;
  document["run_on_start"] = false;
  document["repeat_interval_seconds"] = 0;
  document["jobs"] = Json::array({job});
  return document;
}

fs::path write_default_config_if_missing(const fs::path& path, std::string_view machine_center_origin) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  if (entry_exists(path)) return path;
  // Member order is part of the default document, so it is written as built, not sorted.
  std::string text = default_service_config(machine_center_origin).dump(2, ' ', true) + "\n";
  try {
    // Another process may create the file after the check above. Create-only mode turns that into
    // FileExistsError instead of overwriting the other file.
    write_file_atomically(path, text, WriteMode::create_only, fs::perms(0600));
  } catch (const FileExistsError&) {
    // Someone else wrote it first; theirs stands.
  }
  return path;
}

MigrationGate prepare_service_migration(const std::optional<fs::path>& path, std::string_view machine_center_origin) {
  if (path) return MigrationGate{true};
  auto result = migrate_default_legacy_service_state(machine_center_origin);
  for (const auto& warning : result.warnings)
    service_log().log(LogLevel::warning, "Legacy service state: " + warning);
  return MigrationGate{result.gate_established};
}

Json load_service_config(const std::optional<fs::path>& path, std::string_view machine_center_origin,
                         std::optional<MigrationGate> gate) {
  MigrationGate established = gate ? *gate : prepare_service_migration(path, machine_center_origin);
  // Checked before the default document is written, so a load refused here adds no configuration
  // file of its own.
  if (!established.established) throw RuntimeError(MIGRATION_GATE_MESSAGE);
  fs::path resolved = path ? *path : default_config_path();
  write_default_config_if_missing(resolved, machine_center_origin);
  return parse_document(read_file_capped(resolved, MAX_SERVICE_CONFIG_BYTES));
}

bool migration_review_required(const fs::path& config_path) {
  return migration_review_pending(config_path.parent_path());
}

ConfigurationDocument configuration_document(const fs::path& path, std::string_view machine_center_origin) {
  // The path is explicit here, so the gate is passed as established and no migration starts from
  // this call.
  Json document = load_service_config(path, machine_center_origin, MigrationGate{true});
  if (!document.is_object()) throw ConfigSchemaError("Service configuration must be an object.");
  auto jobs = document.find("jobs");
  if (jobs == document.end() || !jobs->is_array() || jobs->empty() || !(*jobs)[0].is_object())
    throw ConfigSchemaError("Service configuration has no printer job.");
  // Only the first job is validated. Later ones stay unchecked in the document until
  // run_configured_jobs reaches them, so a bad second job does not block reading or updating the
  // first.
  Json first = validate_printer_payload((*jobs)[0], false, machine_center_origin);
  return ConfigurationDocument{path, std::move(document), std::move(first)};
}

Json read_public_configuration(const fs::path& path, std::string_view machine_center_origin) {
  return public_configuration(configuration_document(path, machine_center_origin).first_job);
}

namespace {
// The secrets a printer job sends to the device at its address.
constexpr std::array<std::string_view, 5> DEVICE_SECRET_FIELDS = {
    "scan_password", "snmp_community", "canon_admin_password", "ricoh_admin_password", "pantum_admin_password",
};
}  // namespace

Json update_service_configuration(const Json& patch, const fs::path& path, const Deadline& deadline,
                                  std::string_view machine_center_origin) {
  ensure_service_deadline(deadline, "Configuration update");
  // The patch is checked on its own before the file is loaded, so a malformed one fails before
  // anything is read or a default is created.
  Json checked = validate_printer_payload(patch, true, machine_center_origin);
  ConfigurationDocument current = configuration_document(path, machine_center_origin);
  Json merged = current.first_job;
  for (const auto& [key, value] : checked.items()) {
    // Null means removal for secrets only. Without the continue, the erased member would come
    // straight back with a null value.
    if (is_secret_field(key) && value.is_null()) {
      merged.erase(key);
      continue;
    }
    merged[key] = value;
  }
  // Secrets the job hands to the device stay with the device they were given for: a patch that
  // points the job at another address carries them itself or goes without, so no caller can have
  // the stored ones sent to an address of its choosing.
  if (checked.contains("printer_ip") && current.first_job.value("printer_ip", Json()) != checked["printer_ip"]) {
    for (std::string_view secret : DEVICE_SECRET_FIELDS) {
      if (!checked.contains(std::string(secret))) merged.erase(std::string(secret));
    }
  }
  // The merged job is validated again as a full payload, since removed members and combinations of
  // old and new values show only after the merge. Its canonical form is what gets stored and
  // returned.
  Json job = validate_printer_payload(merged, false, machine_center_origin);
  Json document = current.document;
  // The loop reads the interval as a whole number: "10.0" is stored as 10, a fraction is refused
  // here instead of failing every pass of the loop.
  if (auto interval = document.find("repeat_interval_seconds"); interval != document.end() && !interval->is_null()) {
    std::optional<std::int64_t> whole = whole_number(*interval);
    if (!whole) throw ConfigSchemaError(REPEAT_INTERVAL_MESSAGE);
    *interval = *whole;
  }
  // Only the first entry is replaced; the other jobs and the remaining top-level members are
  // written back as loaded.
  document["jobs"][0] = job;
  atomic_write_json(path, document, deadline);
  return public_configuration(job);
}

void ensure_service_deadline(const Deadline& deadline, std::string_view operation, double reserve_seconds) {
  // The limit is inclusive: with the default reserve, exactly 0.05 seconds left already counts as
  // timed out.
  if (deadline.remaining() <= reserve_seconds) throw TimeoutError(std::string(operation) + " timed out.");
}

void set_atomic_write_before_publish_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(hook_mutex);
  before_publish_hook = std::move(hook);
}

void atomic_write_json(const fs::path& path, const Json& value, const std::optional<Deadline>& deadline,
                       double publish_reserve_seconds) {
  if (deadline) ensure_service_deadline(*deadline, "Service state update", publish_reserve_seconds);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::string text = write_state_json(value) + "\n";
  fs::path temporary = path;
  temporary += ".tmp";
  try {
    SyncedFileWriter writer(temporary, fs::perms(0600));
    writer.write(text);
    writer.finish();
    // The hook is copied under the lock and called after its release, so a hook that itself calls
    // the setter does not deadlock.
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard lock(hook_mutex);
      hook = before_publish_hook;
    }
    if (hook) hook(temporary);
    // Writing and syncing may have used up the time since the first check. A timeout here goes
    // through the catch block, which removes the temporary and leaves the target as it was.
    if (deadline) ensure_service_deadline(*deadline, "Service state update", publish_reserve_seconds);
    publish_file(temporary, path);
  } catch (...) {
    remove_file_quietly(temporary);
    throw;
  }
  remove_file_quietly(temporary);
}

namespace {

std::mutex logging_mutex;
bool file_handler_installed = false;

}  // namespace

std::string format_service_log_line(const LogRecord& record) {
  // The failure's kind and where it was raised: the service's own texts, never a peer's data.
  return log_time_stamp(record.time) + " " + log_level_name(record.level) + " " + record.channel + " - " +
         record.message + logged_failure_lines(record.failure);
}

std::shared_ptr<LogHandler> make_service_log_handler(const fs::path& path) {
  auto handler = std::make_shared<RotatingFileLogHandler>(path, SERVICE_LOG_MAX_BYTES, SERVICE_LOG_BACKUPS,
                                                          format_service_log_line);
  handler->threshold = LogLevel::info;
  return handler;
}

void configure_service_logging(const std::optional<fs::path>& path) {
  fs::path file = path ? *path : default_log_path();
  std::lock_guard lock(logging_mutex);
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  // The level is set on every call, but the handler is added only once. A later call with another
  // path creates that directory, yet records keep going to the first file.
  root_log().level = LogLevel::info;
  if (file_handler_installed) return;
  auto handler = make_service_log_handler(file);
  root_log().add_handler(handler);
  file_handler_installed = true;
}

namespace {

// Hashes the compact JSON text of the canonical job and returns the 32 raw bytes, not hex. A
// changed member value gives another digest, which is how an edited job stops being held.
std::string job_digest(const Json& canonical_job) {
  const std::string text = write_compact_json(canonical_job);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// True only for a failed result whose details are an object with this exact code; a success is
// never held, whatever its details say.
bool ended_with_duplicate(const PrinterAutomationResult& result) {
  if (result.success || !result.details.is_object()) return false;
  auto code = result.details.find("result_code");
  return code != result.details.end() && *code == "duplicate_address_book_name";
}

}  // namespace

bool HeldPrinterJobs::held(const Json& canonical_job) const { return digests_.count(job_digest(canonical_job)) > 0; }

void HeldPrinterJobs::hold(const Json& canonical_job) { digests_.insert(job_digest(canonical_job)); }

// Rebuilds the digests of the given jobs and drops every held one not among them; an empty list
// therefore clears all holds.
void HeldPrinterJobs::keep_only(const std::vector<Json>& canonical_jobs) {
  std::set<std::string> present;
  for (const Json& job : canonical_jobs) present.insert(job_digest(job));
  std::erase_if(digests_, [&](const std::string& digest) { return present.count(digest) == 0; });
}

bool run_configured_jobs(const Json& config, const PrinterJobHandler& handler, const Deadline& deadline,
                         std::string_view machine_center_origin, HeldPrinterJobs* held) {
  auto& log = service_log();
  // Only the JSON boolean true enables the jobs. A missing member or the string "true" counts as
  // disabled, which is reported as success.
  if (!config.is_object() || !config.contains("enabled") || config["enabled"] != true) {
    log.log(LogLevel::info, "Service config disabled; no jobs run.");
    return true;
  }
  // A missing or null "jobs" is treated as an empty list, so the run succeeds without calling the
  // handler.
  Json jobs = config.contains("jobs") && !config["jobs"].is_null() ? config["jobs"] : Json::array();
  if (!jobs.is_array()) throw ValueError("service_config.json field 'jobs' must be a list.");
  bool all_succeeded = true;
  std::size_t number = 0;
  std::vector<Json> seen;
  for (const auto& job : jobs) {
    // Numbers start at 1 and include skipped entries, so "Job 2" in the log is the second entry of
    // the list even when the first was invalid.
    std::string label = std::to_string(++number);
    if (!job.is_object()) {
      log.log(LogLevel::error, "Job " + label + " skipped: job must be an object.");
      all_succeeded = false;
      continue;
    }
    PrinterAutomationResult result;
    try {
      // Validation sits inside the try, so a schema error costs only this job and the loop goes on
      // to the next.
      Json canonical = validate_printer_payload(job, false, machine_center_origin);
      if (held) {
        // Recorded before the held check on purpose: a skipped job must still count as present, or
        // keep_only would forget it at the end of this pass and the next pass would run it again.
        seen.push_back(canonical);
        if (held->held(canonical)) {
          log.log(LogLevel::warning, "Job " + label +
                                         " skipped: its scan destination name already exists on the printer; "
                                         "change the job to run it again.");
          all_succeeded = false;
          continue;
        }
      }
      result = handler(canonical, deadline);
      // Holding takes effect from the next check on, so an identical job later in the same list is
      // skipped too.
      if (held && ended_with_duplicate(result)) held->hold(canonical);
    } catch (const ConfigSchemaError&) {
      log.log(LogLevel::error, "Job " + label + " skipped: invalid configuration.");
      all_succeeded = false;
      continue;
    }
    log.log(result.success ? LogLevel::info : LogLevel::error,
            "Job " + label + " result: success=" + result_flag(result.success) + " vendor=" + result.vendor +
                " brand=" + result.brand + " model=" + result.model + " smb=" + result.smb_path +
                " message=" + result.message);
    if (!result.success) all_succeeded = false;
  }
  // Reached only when no other error left the loop, so an aborted pass trims nothing. Jobs that
  // failed validation are not in the list, and the hold of their earlier valid form is dropped.
  if (held) held->keep_only(seen);
  return all_succeeded;
}

bool interruptible_sleep(const CancelPredicate& stop_requested, double seconds,
                         const std::function<void(double)>& nap) {
  auto sleep_for = [&](double pause) {
    if (nap)
      nap(pause);
    else
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
  };
  // Counts down the requested naps rather than reading a clock. For 2.5 seconds the naps are 1, 1
  // and 0.5, with four stop checks. The stop check comes before the time check, so a stop during
  // the last nap is still reported, and zero seconds still checks once.
  double left = seconds;
  while (true) {
    if (stop_requested && stop_requested()) return true;
    if (left <= 0) return false;
    double pause = left < SERVICE_LOOP_STOP_CHECK_SECONDS ? left : SERVICE_LOOP_STOP_CHECK_SECONDS;
    sleep_for(pause);
    left -= pause;
  }
}

}  // namespace quorvan
