#pragma once

// Durable counter-reporting state and the daily schedule arithmetic.
//
// Layout below a store's root directory (the service state root by default):
//   counter_target.json, counter_status.json   the current target (the one configured last)
//   counter_schedule.json                      report time while no target exists
//   Counters/<sha256 hex of machine code>/     one directory per target with its own
//                                              counter_target.json, counter_status.json and
//                                              counter_schedule.json
//
// Every file is compact JSON of at most the store's byte limit, written whole to a temporary
// file, forced to disk and renamed into place (owner-only, since targets hold secrets). Loading
// never fails: a missing, oversized, unreadable or malformed file reads as absent. The schedule
// file is the exception: a bad one is logged and replaced by a fresh random report time.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_time.h"
#include "core/strict_json.h"
#include "utils/errors.h"

namespace quorvan {

// Daily window: [10:00:00, 17:00:00) local time, in seconds after midnight.
inline constexpr int REPORT_START_SECOND = 36000;
inline constexpr int REPORT_END_SECOND = 61200;
// Possible report seconds; the latest (16:58:59) leaves at least 61 seconds of window.
inline constexpr int REPORT_SLOT_COUNT = REPORT_END_SECOND - REPORT_START_SECOND - 60;
inline constexpr const char* TARGET_FILE_NAME = "counter_target.json";
inline constexpr const char* STATUS_FILE_NAME = "counter_status.json";
inline constexpr const char* SCHEDULE_FILE_NAME = "counter_schedule.json";
inline constexpr const char* COUNTERS_DIRECTORY_NAME = "Counters";
inline constexpr std::size_t DEFAULT_MAX_STATE_BYTES = 65536;

inline constexpr const char* STATE_TOO_LARGE_MESSAGE = "Counter state is too large";
inline constexpr const char* STATE_SAVE_WARNING = "Could not save counter state.";
inline constexpr const char* SCHEDULE_REPLACED_ERROR =
    "Could not read saved counter schedule; assigning a new reporting time.";

inline constexpr const char* DEFAULT_RESULT_CODE = "never";
inline constexpr const char* DEFAULT_STATUS_MESSAGE = "No counter report has run yet.";

// The public counter names a stored status may hold.
inline constexpr const char* COUNTER_NAMES[] = {"total", "color", "black_and_white"};

// A record did not fit the store's byte limit; nothing was written.
class CounterStateTooLargeError : public ValueError {
 public:
  CounterStateTooLargeError() : ValueError(STATE_TOO_LARGE_MESSAGE) {}
};

// True when now's second of the day lies in [report_second, REPORT_END_SECOND) and
// last_automatic_attempt_date is not now's date (YYYY-MM-DD). Missed days are not caught up.
bool automatic_report_is_due(LocalDateTime now, std::string_view last_automatic_attempt_date,
                             int report_second = REPORT_START_SECOND);

// Today's report time (local midnight plus report_second, wall-clock arithmetic), or
// tomorrow's when today's attempt is recorded or now is at or after today's time.
LocalDateTime next_scheduled_report(LocalDateTime now, std::string_view last_automatic_attempt_date,
                                    int report_second = REPORT_START_SECOND);

// Which printer to read and where to report. The password, API key, token and community are
// secrets: they are never logged and leave the service only as part of these files.
struct CounterTarget {
  std::string printer_ip;
  std::string machine_code;
  std::string model;
  std::string serial_number;
  std::string machine_center_base_url;
  std::string machine_center_username;  // carried over from legacy state, not used
  std::string machine_center_password;  // as above; secret
  std::string machine_center_api_key;   // as above; secret
  std::string counter_token;            // bearer token for counter reports; secret
  std::string snmp_community = "public";  // secret
  bool enabled = true;

  bool operator==(const CounterTarget&) const = default;

  // The stored object: exactly the eleven keys in field order.
  Json to_json() const;
  // The record from a stored object; nullopt unless the key set is exact (a missing
  // "counter_token" reads as "") and every value has its type.
  static std::optional<CounterTarget> from_json(const Json& value);
};

// The last reading and the last attempt's outcome of one target.
struct CounterStatus {
  bool reporting = false;  // an attempt is in progress
  Json latest_counters = Json::object();  // canonical counters of the last good reading
  std::string reading_at;
  std::string last_attempt_at;
  std::string last_success_at;
  std::string last_automatic_attempt_date;  // YYYY-MM-DD
  std::string result_code = DEFAULT_RESULT_CODE;
  std::string message = DEFAULT_STATUS_MESSAGE;

  bool operator==(const CounterStatus&) const = default;

  Json to_json() const;
  // nullopt unless the key set is exact, texts are texts, "reporting" is a boolean and
  // "latest_counters" maps counter names to whole numbers >= 0.
  static std::optional<CounterStatus> from_json(const Json& value);
};

// True for an object whose keys are among COUNTER_NAMES and whose values are whole numbers >= 0.
bool is_counter_mapping(const Json& value);

// The directory name of a target: lowercase hex SHA-256 of the machine code's UTF-8 bytes.
std::string counter_target_key(std::string_view machine_code);

// A view of one state directory. A root store works on the state root and forwards to the
// current target's own directory; a scoped store works on one target directory only.
// Target and status writers are serialised by the counter runtime's report lock; schedule reads
// and assignments take a process-wide lock here.
class CounterStateStore {
 public:
  // A root store on the service state root (throws RuntimePathError when it is unavailable).
  CounterStateStore();
  explicit CounterStateStore(std::filesystem::path directory, std::size_t max_state_bytes = DEFAULT_MAX_STATE_BYTES,
                             bool scoped = false);

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path target_path() const { return directory_ / TARGET_FILE_NAME; }
  std::filesystem::path status_path() const { return directory_ / STATUS_FILE_NAME; }
  std::filesystem::path schedule_path() const { return directory_ / SCHEDULE_FILE_NAME; }
  std::size_t max_state_bytes() const { return max_state_bytes_; }
  bool scoped() const { return scoped_; }

  // This directory's target; nullopt when absent or invalid.
  std::optional<CounterTarget> load_target() const;
  // Root: the current target's own status when that target has its own file, else the root
  // status. Scoped: its own status. nullopt when absent or invalid.
  std::optional<CounterStatus> load_status() const;

  // Root: migrates a root-only target, disables every other machine code on the same printer
  // address, saves the target into its own directory and makes it current. Scoped: writes the
  // target file. Throws the write's error after logging it.
  void save_target(const CounterTarget& target) const;
  // Root: saves into the current target's own directory (migrating it first) when there is one,
  // and always writes the root status. Scoped: writes the status file.
  void save_status(const CounterStatus& status) const;

  // The scoped store of the target's directory; a scoped store returns itself.
  CounterStateStore for_target(const CounterTarget& target) const;
  // Root: the root target, then every valid target under "Counters" stored under its own key,
  // one per machine code (a later one replaces an earlier in place). Scoped: its own target.
  std::vector<CounterTarget> list_targets() const;
  // Root only: copies a root target that has no own target file into its directory (status
  // first, the target file last so that its presence marks a finished copy).
  void migrate_legacy() const;

  // The report second of the current (root) or own (scoped) target: the stored one, else a new
  // uniformly random one in [REPORT_START_SECOND, REPORT_START_SECOND + REPORT_SLOT_COUNT),
  // stored before it is answered. A bad schedule file is logged and replaced.
  int schedule_second() const;

 private:
  void write_record(const std::filesystem::path& path, const Json& record) const;
  std::optional<Json> read_record(const std::filesystem::path& path) const;

  std::filesystem::path directory_;
  std::size_t max_state_bytes_;
  bool scoped_;
};

}  // namespace quorvan
