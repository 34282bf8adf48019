/*
 * Keeps each printer target, its last report status and its daily report second as small JSON
 * files, and computes when a report is due. A root store finds the current target in its own
 * directory and passes status and schedule work on to a scoped store below "Counters", whose
 * directory name is a hash of the machine code. Reads validate the exact set of keys and turn bad
 * input into an empty result, while failed writes are logged and thrown. Saving through a root
 * store first copies a root-only target into its own directory, because the later writes replace
 * the root files.
 */
#include "service/counter_state.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>

#include "core/runtime_paths.h"
#include "core/whole_number.h"
#include "platform/atomic_file.h"
#include "utils/logger.h"

namespace quorvan {
namespace fs = std::filesystem;

namespace {

// from_json checks presence and type through this list, while to_json and the copying into fields
// name each key by hand. A new text field has to be added in all three places, or stored targets
// stop loading.
constexpr const char* TARGET_TEXT_KEYS[] = {
    "printer_ip",          "machine_code",           "model",
    "serial_number",       "machine_center_base_url", "machine_center_username",
    "machine_center_password", "machine_center_api_key", "counter_token",
    "snmp_community",
};
// An object of exactly this size that also holds every listed key and "enabled" can have no
// unknown key, so comparing the size is enough to reject extras.
constexpr std::size_t TARGET_KEY_COUNT = std::size(TARGET_TEXT_KEYS) + 1;  // plus "enabled"

constexpr const char* STATUS_TEXT_KEYS[] = {
    "reading_at", "last_attempt_at", "last_success_at", "last_automatic_attempt_date", "result_code", "message",
};
constexpr std::size_t STATUS_KEY_COUNT = std::size(STATUS_TEXT_KEYS) + 2;  // plus "reporting", "latest_counters"

// Counter files hold the target's secrets.
constexpr fs::perms STATE_FILE_PERMISSIONS = fs::perms::owner_read | fs::perms::owner_write;

// Stores are small values that are copied and created on demand, so the lock lives here, shared by
// all of them, and is built on first use.
std::mutex& schedule_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A parsed non-negative number may be held as signed or unsigned. Unsigned is accepted before the
// signed read, so a value above the int64 range is not converted.
bool is_whole_number(const Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

bool has_exact_keys(const Json& value, std::size_t count, std::initializer_list<const char*> required) {
  if (!value.is_object() || value.size() != count) return false;
  return std::all_of(required.begin(), required.end(), [&](const char* key) { return value.contains(key); });
}

std::string text_member(const Json& value, const char* key) { return value.at(key).get<std::string>(); }

// Draws one slot uniformly from [0, REPORT_SLOT_COUNT) with the cryptographic random source.
int random_slot() {
  constexpr std::uint32_t slots = REPORT_SLOT_COUNT;
  // Largest multiple of the slot count that fits, so that the remainder favours no slot. With
  // 25140 slots it is 170841 * 25140 = 4294942740; a draw at or above that is thrown away and
  // repeated.
  constexpr std::uint32_t limit = UINT32_MAX - (UINT32_MAX % slots);
  for (;;) {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
      throw RuntimeError("random source unavailable");
    if (value < limit) return static_cast<int>(value % slots);
  }
}

// Most readers treat missing and invalid alike; schedule_second tells them apart, because only an
// invalid schedule is logged before it is replaced.
enum class RecordRead { ok, missing, invalid };

// Reads one JSON document of at most max_bytes from path.
RecordRead read_json_file(const fs::path& path, std::size_t max_bytes, Json& out) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  // A path that does not exist may also set the error code, so the file type decides between
  // missing and invalid.
  if (error || !fs::exists(status)) return status.type() == fs::file_type::not_found ? RecordRead::missing : RecordRead::invalid;
  if (!fs::is_regular_file(status)) return RecordRead::invalid;
  // The size is checked before anything is read, and the read is capped again because the file can
  // grow between the two calls.
  std::uintmax_t size = fs::file_size(path, error);
  if (error || size > max_bytes) return RecordRead::invalid;
  try {
    out = read_strict_json(read_file_capped(path, max_bytes));
  } catch (const std::exception&) {
    return RecordRead::invalid;
  }
  return RecordRead::ok;
}

// Reads exactly the given path without the forwarding of load_status, which lets migrate_legacy
// reach the root's own status file.
std::optional<CounterStatus> load_status_file(const fs::path& path, std::size_t max_bytes) {
  Json value;
  if (read_json_file(path, max_bytes, value) != RecordRead::ok) return std::nullopt;
  return CounterStatus::from_json(value);
}

}  // namespace

bool automatic_report_is_due(LocalDateTime now, std::string_view last_automatic_attempt_date, int report_second) {
  int second = second_of_day(now);
  // With a report second of 45000 (12:30:00), a report is due from 12:30:00 up to and including
  // 16:59:59, unless today's date is already recorded as attempted.
  return report_second <= second && second < REPORT_END_SECOND &&
         last_automatic_attempt_date != local_date_text(now);
}

LocalDateTime next_scheduled_report(LocalDateTime now, std::string_view last_automatic_attempt_date,
                                    int report_second) {
  LocalDateTime today = std::chrono::floor<std::chrono::days>(now) + std::chrono::seconds(report_second);
  // The comparison includes equality: for 12:30:00 the answer at 12:29:59 is today, and at
  // 12:30:00 it is tomorrow. A report can therefore be due while this already names the next day.
  if (last_automatic_attempt_date == local_date_text(now) || now >= today) return today + std::chrono::days(1);
  return today;
}

Json CounterTarget::to_json() const {
  return Json{{"printer_ip", printer_ip},
              {"machine_code", machine_code},
              {"model", model},
              {"serial_number", serial_number},
              {"machine_center_base_url", machine_center_base_url},
              {"machine_center_username", machine_center_username},
              {"machine_center_password", machine_center_password},
              {"machine_center_api_key", machine_center_api_key},
              {"counter_token", counter_token},
              {"snmp_community", snmp_community},
              {"enabled", enabled}};
}

std::optional<CounterTarget> CounterTarget::from_json(const Json& stored) {
  if (!stored.is_object()) return std::nullopt;
  // Works on a copy so that the missing token can be filled in before the size check: ten keys
  // without "counter_token" become the required eleven, while one unknown key beside a full set
  // makes twelve and is refused.
  Json value = stored;
  // Targets written by the legacy migration carry no token.
  if (!value.contains("counter_token")) value["counter_token"] = "";
  if (value.size() != TARGET_KEY_COUNT || !value.contains("enabled") || !value["enabled"].is_boolean())
    return std::nullopt;
  for (const char* key : TARGET_TEXT_KEYS)
    if (!value.contains(key) || !value[key].is_string()) return std::nullopt;
  CounterTarget target;
  target.printer_ip = text_member(value, "printer_ip");
  target.machine_code = text_member(value, "machine_code");
  target.model = text_member(value, "model");
  target.serial_number = text_member(value, "serial_number");
  target.machine_center_base_url = text_member(value, "machine_center_base_url");
  target.machine_center_username = text_member(value, "machine_center_username");
  target.machine_center_password = text_member(value, "machine_center_password");
  target.machine_center_api_key = text_member(value, "machine_center_api_key");
  target.counter_token = text_member(value, "counter_token");
  target.snmp_community = text_member(value, "snmp_community");
  target.enabled = value["enabled"].get<bool>();
  return target;
}

// An empty object passes, which a status needs before its first reading. One unknown name or one
// negative or fractional value rejects the whole mapping.
bool is_counter_mapping(const Json& value) {
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::none_of(std::begin(COUNTER_NAMES), std::end(COUNTER_NAMES),
                     [&](const char* name) { return it.key() == name; }))
      return false;
    if (!is_whole_number(it.value())) return false;
  }
  return true;
}

Json CounterStatus::to_json() const {
  return Json{{"reporting", reporting},
              {"latest_counters", latest_counters},
              {"reading_at", reading_at},
              {"last_attempt_at", last_attempt_at},
              {"last_success_at", last_success_at},
              {"last_automatic_attempt_date", last_automatic_attempt_date},
              {"result_code", result_code},
              {"message", message}};
}

std::optional<CounterStatus> CounterStatus::from_json(const Json& value) {
  // The count of eight, these two keys and the six text keys checked next together make the key
  // set exact.
  if (!has_exact_keys(value, STATUS_KEY_COUNT, {"reporting", "latest_counters"})) return std::nullopt;
  for (const char* key : STATUS_TEXT_KEYS)
    if (!value.contains(key) || !value[key].is_string()) return std::nullopt;
  if (!value["reporting"].is_boolean() || !is_counter_mapping(value["latest_counters"])) return std::nullopt;
  CounterStatus status;
  status.reporting = value["reporting"].get<bool>();
  status.latest_counters = value["latest_counters"];
  status.reading_at = text_member(value, "reading_at");
  status.last_attempt_at = text_member(value, "last_attempt_at");
  status.last_success_at = text_member(value, "last_success_at");
  status.last_automatic_attempt_date = text_member(value, "last_automatic_attempt_date");
  status.result_code = text_member(value, "result_code");
  status.message = text_member(value, "message");
  return status;
}

// Yields 64 characters, the length list_targets expects of a directory name. Any change to the
// result would leave existing target directories unfound.
std::string counter_target_key(std::string_view machine_code) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(machine_code.data(), machine_code.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half of the byte first: 0xa3 becomes "a3".
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0f]);
  }
  return out;
}

CounterStateStore::CounterStateStore() : CounterStateStore(service_state_root()) {}

CounterStateStore::CounterStateStore(fs::path directory, std::size_t max_state_bytes, bool scoped)
    : directory_(std::move(directory)), max_state_bytes_(max_state_bytes), scoped_(scoped) {}

std::optional<Json> CounterStateStore::read_record(const fs::path& path) const {
  Json value;
  if (read_json_file(path, max_state_bytes_, value) != RecordRead::ok) return std::nullopt;
  return value;
}

void CounterStateStore::write_record(const fs::path& path, const Json& record) const {
  try {
    std::string bytes = write_compact_json(record);
    // The limit is tested on the finished text before the directory or file is touched, so an
    // oversized record leaves the previous file as it was.
    if (bytes.size() > max_state_bytes_) throw CounterStateTooLargeError();
    fs::create_directories(path.parent_path());
    write_file_atomically(path, bytes, WriteMode::replace_existing, STATE_FILE_PERMISSIONS);
  } catch (...) {
    logger().warning(STATE_SAVE_WARNING);
    throw;
  }
}

std::optional<CounterTarget> CounterStateStore::load_target() const {
  auto value = read_record(target_path());
  if (!value) return std::nullopt;
  return CounterTarget::from_json(*value);
}

std::optional<CounterStatus> CounterStateStore::load_status() const {
  if (!scoped_) {
    if (auto current = load_target()) {
      CounterStateStore own = for_target(*current);
      // The target's own file marks its directory as complete; until it exists the root status is
      // used. Once it does, a missing or invalid status there gives nullopt with no return to the
      // root copy. The second call is on a scoped store, so the forwarding ends after one step.
      if (own.load_target()) return own.load_status();
    }
  }
  return load_status_file(status_path(), max_state_bytes_);
}

void CounterStateStore::save_target(const CounterTarget& target) const {
  if (scoped_) {
    write_record(target_path(), target.to_json());
    return;
  }
  // Must come before the root target is overwritten below, since a target stored only there would
  // otherwise be lost.
  migrate_legacy();
  for (const CounterTarget& other : list_targets()) {
    // The same machine code is skipped because its record is replaced below anyway, and targets on
    // other addresses keep their enabled flag.
    if (other.machine_code == target.machine_code || other.printer_ip != target.printer_ip) continue;
    CounterTarget disabled = other;
    disabled.enabled = false;
    for_target(other).save_target(disabled);
  }
  for_target(target).save_target(target);
  // Written last, so a failure in an earlier write leaves the former target current.
  write_record(target_path(), target.to_json());
}

void CounterStateStore::save_status(const CounterStatus& status) const {
  if (!scoped_) {
    if (auto current = load_target()) {
      // Without the target's own file, load_status would ignore the status saved in its directory.
      // Migration writes the old status there first, and the next line replaces it.
      migrate_legacy();
      for_target(*current).save_status(status);
    }
  }
  write_record(status_path(), status.to_json());
}

CounterStateStore CounterStateStore::for_target(const CounterTarget& target) const {
  // The argument is ignored here, which keeps a scoped store from nesting a second "Counters"
  // directory below its own.
  if (scoped_) return *this;
  return CounterStateStore(directory_ / COUNTERS_DIRECTORY_NAME / counter_target_key(target.machine_code),
                           max_state_bytes_, true);
}

std::vector<CounterTarget> CounterStateStore::list_targets() const {
  std::vector<CounterTarget> targets;
  std::map<std::string, std::size_t> position;
  // A repeated machine code takes over the earlier slot. With A in the root and directories for B
  // and A, the list is A, B, where A carries the values from its own directory.
  auto enter = [&](CounterTarget target) {
    auto found = position.find(target.machine_code);
    if (found != position.end()) {
      targets[found->second] = std::move(target);
    } else {
      position.emplace(target.machine_code, targets.size());
      targets.push_back(std::move(target));
    }
  };
  if (auto root = load_target()) enter(std::move(*root));
  if (scoped_) return targets;

  std::vector<fs::path> entries;
  std::error_code error;
  // A missing "Counters" directory sets the error and ends the loop at once, leaving the list with
  // the root target at most.
  for (fs::directory_iterator it(directory_ / COUNTERS_DIRECTORY_NAME, error), end; !error && it != end;
       it.increment(error))
    entries.push_back(it->path());
  // Directory order is unspecified, so sorting gives the same list on each run.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    std::string name = entry.filename().string();
    if (name.size() != 64 || !std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
      continue;
    auto target = CounterStateStore(entry, max_state_bytes_, true).load_target();
    // A directory whose name does not match the machine code inside it, such as a renamed copy, is
    // left out.
    if (!target || counter_target_key(target->machine_code) != name) continue;
    enter(std::move(*target));
  }
  return targets;
}

void CounterStateStore::migrate_legacy() const {
  if (scoped_) return;
  auto root = load_target();
  if (!root) return;
  CounterStateStore own = for_target(*root);
  // An existing own target is kept even when it differs from the root record, so repeated calls
  // change nothing.
  if (own.load_target()) return;
  own.save_status(load_status_file(status_path(), max_state_bytes_).value_or(CounterStatus{}));
  own.save_target(*root);
}

int CounterStateStore::schedule_second() const {
  if (!scoped_) {
    // Forwards before taking the lock: the mutex is not recursive, and the inner call locks it
    // itself.
    if (auto current = load_target()) return for_target(*current).schedule_second();
  }
  // Held across reading, drawing and writing, so two threads that find no schedule cannot each
  // assign a different time.
  std::lock_guard lock(schedule_mutex());
  Json value;
  RecordRead read = read_json_file(schedule_path(), max_state_bytes_, value);
  if (read == RecordRead::ok) {
    // Members other than "second" are ignored, so a file written by a later version keeps its time.
    if (value.is_object() && value.contains("second")) {
      std::optional<std::int64_t> second = whole_number(value["second"]);
      // Any second of the window is accepted, up to 61199, although a drawn one is at most 36000 +
      // 25139 = 61139.
      if (second && *second >= REPORT_START_SECOND && *second < REPORT_END_SECOND) return static_cast<int>(*second);
    }
    read = RecordRead::invalid;
  }
  if (read == RecordRead::invalid) logger().error(SCHEDULE_REPLACED_ERROR);
  int second = REPORT_START_SECOND + random_slot();
  write_record(schedule_path(), Json{{"second", second}});
  return second;
}

}  // namespace quorvan
