/*
 * Builds log records, formats them and hands them to handlers. LogChannel::log filters by the
 * channel's level, dispatches to its own handlers and then forwards the same record to the root
 * log, whose level is not consulted on this path. Each handler's threshold filters once more.
 */
#include "utils/log.h"

#include <cstdio>
#include <ctime>
#include <map>

#include "utils/errors.h"

namespace quorvan {

const char* log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
    case LogLevel::critical: return "CRITICAL";
  }
  // Reached only by a value that is no enumerator, such as one made by a cast.
  return "INFO";
}

std::string log_time_stamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  std::time_t seconds = system_clock::to_time_t(time);
  // The part below one second: 1700000000042 ms gives 42, printed as ",042".
  auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char with_millis[80];
  std::snprintf(with_millis, sizeof with_millis, "%s,%03d", stamp, static_cast<int>(millis));
  return with_millis;
}

std::string logged_failure_lines(const std::exception_ptr& failure) {
  if (!failure) return "";
  auto raised_at = [](const std::source_location& where, const char* what) {
    return "\n  raised at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": " + what;
  };
  // Rethrowing is how an exception_ptr's type is found. The project's types must be caught before
  // std::exception, their base, or the location would be lost; OsError lands in the RuntimeError
  // branch.
  try {
    std::rethrow_exception(failure);
  } catch (const ValueError& error) {
    return raised_at(error.where(), error.what());
  } catch (const RuntimeError& error) {
    return raised_at(error.where(), error.what());
  } catch (const std::exception& error) {
    return "\n  " + std::string(error.what());
  } catch (...) {
    return "\n  unknown failure";
  }
}

std::string format_log_line(const LogRecord& record) {
  return log_time_stamp(record.time) + " - " + log_level_name(record.level) + " - " + record.message;
}

void ConsoleLogHandler::handle(const LogRecord& record) {
  std::string line = format_log_line(record) + "\n";
  // Line and newline go out in one call, so lines from different threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogChannel::LogChannel(std::string name, bool is_root) : name_(std::move(name)), is_root_(is_root) {}

void LogChannel::add_handler(std::shared_ptr<LogHandler> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void LogChannel::remove_handler(const std::shared_ptr<LogHandler>& handler) {
  std::lock_guard lock(mutex_);
  // Compares pointers and removes all registrations of this handler; an unknown one changes
  // nothing.
  std::erase(handlers_, handler);
}

bool LogChannel::has_handlers() const {
  std::lock_guard lock(mutex_);
  return !handlers_.empty();
}

void LogChannel::dispatch(const LogRecord& record) {
  std::vector<std::shared_ptr<LogHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    // Handlers run from a copy, without the lock, so one may add or remove handlers without
    // deadlock. A handler removed meanwhile can still get this record.
    handlers = handlers_;
  }
  for (auto& handler : handlers)
    if (record.level >= handler->threshold) handler->handle(record);
}

void LogChannel::log(LogLevel message_level, std::string message, std::source_location where,
                     std::exception_ptr failure) {
  if (message_level < level) return;
  LogRecord record{message_level, name_, std::move(message), where, std::chrono::system_clock::now(),
                   std::move(failure)};
  dispatch(record);
  // Without this check the root log would write its own records twice.
  if (!is_root_) root_log().dispatch(record);
}

LogChannel& root_log() {
  static LogChannel root("root", true);
  return root;
}

LogChannel& log_channel(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<LogChannel>> channels;
  std::lock_guard lock(mutex);
  // A new name yields a null slot, filled below. Channels are never erased, so returned references
  // stay valid.
  auto& slot = channels[name];
  if (!slot) slot = std::make_unique<LogChannel>(name);
  return *slot;
}

}  // namespace quorvan
