#pragma once

// The service's configuration document "service_config.json": the printer jobs the service may
// run by itself, the switches that decide when, and the first job as the service's current printer
// configuration. Also the service's one atomic state-file write, its log and the job run.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "core/automation/printer_automation_result.h"
#include "core/strict_json.h"
#include "utils/log.h"

namespace quorvan {

inline constexpr const char* SERVICE_CONFIG_FILENAME = "service_config.json";
inline constexpr const char* SERVICE_LOG_FILENAME = "service.log";
inline constexpr std::uint64_t SERVICE_LOG_MAX_BYTES = 5'242'880;
inline constexpr int SERVICE_LOG_BACKUPS = 3;
// The budget of one loop pass.
inline constexpr double SERVICE_SCHEDULED_OPERATION_TIMEOUT_SECONDS = 900.0;
// The least time that must remain for a state file to be published.
inline constexpr double STATE_PUBLISH_RESERVE_SECONDS = 0.05;
inline constexpr double SERVICE_LOOP_PASS_INTERVAL_SECONDS = 30.0;
inline constexpr double SERVICE_LOOP_STOP_CHECK_SECONDS = 1.0;
// Largest configuration file read.
inline constexpr std::size_t MAX_SERVICE_CONFIG_BYTES = 1048576;
// The log channel of the service's own lines.
inline constexpr const char* SERVICE_LOG_CHANNEL = "quorvan.service";

inline constexpr const char* REPEAT_INTERVAL_MESSAGE =
    "service_config.json field 'repeat_interval_seconds' must be a whole number.";
inline constexpr const char* MIGRATION_GATE_MESSAGE = "Legacy migration review gate could not be established.";

// Whether the legacy-state migration established its review gate. No configuration is loaded
// without it.
struct MigrationGate {
  bool established = false;
};

// One printer job: a canonical full printer configuration payload. The handler runs it within
// the deadline and reports the outcome; a ConfigSchemaError thrown by it counts as an invalid job.
using PrinterJobHandler =
    std::function<PrinterAutomationResult(const Json& job, const std::optional<Deadline>& deadline)>;

std::filesystem::path default_config_path();
std::filesystem::path default_log_path();

// The default document: jobs disabled, one sample job naming `machine_center_origin`.
Json default_service_config(std::string_view machine_center_origin);

// Creates the parent directories and writes the default document only when nothing exists at
// `path` (an existing file, valid or not, is never touched). Returns the path.
std::filesystem::path write_default_config_if_missing(const std::filesystem::path& path,
                                                      std::string_view machine_center_origin);

// With an explicit configuration path the gate counts as established and nothing is migrated;
// without one the legacy service state is copied into the service state root first.
MigrationGate prepare_service_migration(const std::optional<std::filesystem::path>& path,
                                        std::string_view machine_center_origin);

// Loads the document (no schema check) after writing the default one when missing. Throws
// RuntimeError MIGRATION_GATE_MESSAGE without an established gate, ValueError for a file that
// is not JSON, RuntimeError for one that cannot be read or is too large.
Json load_service_config(const std::optional<std::filesystem::path>& path, std::string_view machine_center_origin,
                         std::optional<MigrationGate> gate = std::nullopt);

// True when anything (a dangling link included) named like the migration review marker lies
// beside the configuration file.
bool migration_review_required(const std::filesystem::path& config_path);

struct ConfigurationDocument {
  std::filesystem::path path;
  Json document;
  Json first_job;  // canonical full payload
};

// Loads the document and checks its first job in full. Throws ConfigSchemaError
// "Service configuration must be an object." / "Service configuration has no printer job." or
// the job's own schema error.
ConfigurationDocument configuration_document(const std::filesystem::path& path,
                                             std::string_view machine_center_origin);

// The public projection of the first job: public members plus one presence boolean per secret.
Json read_public_configuration(const std::filesystem::path& path, std::string_view machine_center_origin);

// Merges a patch into the first job and publishes the whole document atomically. A secret whose
// patch value is null is removed; an absent one is kept. Nothing changes on any failure.
// Returns the public projection of the new first job.
Json update_service_configuration(const Json& patch, const std::filesystem::path& path, const Deadline& deadline,
                                  std::string_view machine_center_origin);

// Throws TimeoutError "{operation} timed out." when at most `reserve_seconds` remain.
void ensure_service_deadline(const Deadline& deadline, std::string_view operation,
                             double reserve_seconds = STATE_PUBLISH_RESERVE_SECONDS);

// The one way the service replaces a state file: "<path>.tmp" forced to disk, then renamed over
// the target, the deadline checked (against the reserve) before writing and before publishing.
// Sorted members, two-space indentation, non-ASCII escaped. A leftover temporary is removed.
void atomic_write_json(const std::filesystem::path& path, const Json& value,
                       const std::optional<Deadline>& deadline = std::nullopt,
                       double publish_reserve_seconds = STATE_PUBLISH_RESERVE_SECONDS);

// Test seam: called with the temporary path after it was written and before the rename.
void set_atomic_write_before_publish_hook(std::function<void(const std::filesystem::path&)> hook);

// Creates the log's directory and appends every record at informational level or above to the
// file ("service.log" in the service state root unless `path` is given) as
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL component - message", rotated by size. Adds one file handler
// per process.
void configure_service_logging(const std::optional<std::filesystem::path>& path = std::nullopt);

// The service log's file handler: lines at info and above, the file rotated at
// SERVICE_LOG_MAX_BYTES with SERVICE_LOG_BACKUPS numbered copies kept.
std::shared_ptr<LogHandler> make_service_log_handler(const std::filesystem::path& path);

// The service log line of one record.
std::string format_service_log_line(const LogRecord& record);

// Jobs that ended because their destination name is already taken on the device. Such a job
// needs a person's choice, so it is not run again until its configuration changes. Only digests
// of the jobs are kept, and only for jobs still in the document.
class HeldPrinterJobs {
 public:
  bool held(const Json& canonical_job) const;
  void hold(const Json& canonical_job);
  // Forgets every held job that is not among `canonical_jobs`.
  void keep_only(const std::vector<Json>& canonical_jobs);

 private:
  std::set<std::string> digests_;
};

// Runs the document's jobs one after another with `handler`. True when every job succeeded or
// jobs are disabled. With `held`, a job held there is skipped (and counts as not succeeded) and a
// job that ends with a duplicate destination name is held. Throws ValueError when "jobs" is not a
// list; errors other than schema errors propagate.
bool run_configured_jobs(const Json& config, const PrinterJobHandler& handler, const Deadline& deadline,
                         std::string_view machine_center_origin, HeldPrinterJobs* held = nullptr);

// Sleeps `seconds` in naps of at most one second, checking `stop_requested` before each; true
// when a stop was seen. `nap` replaces the real sleep in tests.
bool interruptible_sleep(const CancelPredicate& stop_requested, double seconds,
                         const std::function<void(double)>& nap = nullptr);

}  // namespace quorvan
