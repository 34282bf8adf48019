/*
 * Attaches a rotating tray log file to the process's root log, with a mutex and a flag that let
 * only the first successful call do so.
 */
#include "desktop/tray_log.h"

#include <memory>
#include <mutex>

#include "core/runtime_paths.h"
#include "utils/rotating_log_file.h"

namespace quorvan {
namespace {

std::mutex configure_mutex;
bool configured = false;

}  // namespace

std::string format_tray_log_line(const LogRecord& record) {
  return log_time_stamp(record.time) + " " + log_level_name(record.level) + " " + record.message +
         logged_failure_lines(record.failure);
}

void configure_tray_logging(const std::optional<std::filesystem::path>& path) {
  std::lock_guard lock(configure_mutex);
  if (configured) return;
  std::filesystem::path file = path ? *path : user_log_root() / TRAY_LOG_FILENAME;
  auto handler = std::make_shared<RotatingFileLogHandler>(file, TRAY_LOG_MAX_BYTES, TRAY_LOG_BACKUPS,
                                                          format_tray_log_line);
  handler->threshold = LogLevel::info;
  root_log().level = LogLevel::info;
  root_log().add_handler(handler);
  // Set last, so a call that throws before this point leaves the flag clear and a later call tries
  // again.
  configured = true;
}

}  // namespace quorvan
