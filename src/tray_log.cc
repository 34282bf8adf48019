/*
 * Formats log records for the tray program and attaches a rotating file to the root log. The
 * formatter is handed to the file handler, which uses it to turn records into lines.
 */
#include "tray_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/runtime_paths.h"
#include "utils/errors.h"
#include "utils/rotating_log_file.h"

namespace quorvan {
namespace {

std::mutex configure_mutex;
bool configured = false;

std::string raised_at(const std::source_location& where, const char* what) {
  return "\n  raised at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": " + what;
}

}  // namespace

std::string format_tray_log_line(const LogRecord& record) {
  using namespace std::chrono;
  std::time_t seconds = system_clock::to_time_t(record.time);
  // The part of the time below one second: 1234 ms since the epoch gives 234, printed as ",234".
  auto millis = duration_cast<milliseconds>(record.time.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%s,%03d %s ", stamp, static_cast<int>(millis), log_level_name(record.level));
  // The message is appended outside the fixed buffer, so its length is not cut.
  std::string line = prefix + record.message;
  if (record.failure) {
    // An exception_ptr shows its type only when rethrown. The types with where() come first
    // because the general handler has no location to add.
    try {
      std::rethrow_exception(record.failure);
    } catch (const ValueError& error) {
      line += raised_at(error.where(), error.what());
    } catch (const RuntimeError& error) {
      line += raised_at(error.where(), error.what());
    } catch (const std::exception& error) {
      line += "\n  " + std::string(error.what());
    } catch (...) {
      line += "\n  unknown failure";
    }
  }
  return line;
}

void configure_tray_logging(const std::optional<std::filesystem::path>& path) {
  std::lock_guard lock(configure_mutex);
  // A later call changes nothing, even with another path; a second handler would write each line
  // twice.
  if (configured) return;
  std::filesystem::path file = path ? *path : user_log_root() / TRAY_LOG_FILENAME;
  auto handler = std::make_shared<RotatingFileLogHandler>(file, TRAY_LOG_MAX_BYTES, TRAY_LOG_BACKUPS,
                                                          format_tray_log_line);
  handler->threshold = LogLevel::info;
  root_log().level = LogLevel::info;
  root_log().add_handler(handler);
  // Set last, so a call that throws while creating the handler can be repeated.
  configured = true;
}

}  // namespace quorvan
