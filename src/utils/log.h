#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

namespace quorvan {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

const char* log_level_name(LogLevel level);

struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string channel;
  std::string message;
  std::source_location where;
  std::chrono::system_clock::time_point time;
  std::exception_ptr failure;  // the failure being handled when the line was logged, if any
};

// "YYYY-MM-DD HH:MM:SS,mmm" in local time.
std::string log_time_stamp(std::chrono::system_clock::time_point time);
// The lines a log file adds under a record for its failure: "\n  raised at file:line: text" for
// the project's own errors, "\n  text" for any other exception, empty without a failure.
std::string logged_failure_lines(const std::exception_ptr& failure);

// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message" in local time.
std::string format_log_line(const LogRecord& record);

// Receives log records; handlers are called on the logging thread and must not throw.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual void handle(const LogRecord& record) = 0;
  LogLevel threshold = LogLevel::debug;
};

// Writes formatted lines to standard error.
class ConsoleLogHandler : public LogHandler {
 public:
  void handle(const LogRecord& record) override;
};

// A named channel; records go to its own handlers, then to the root log's handlers.
class LogChannel {
 public:
  explicit LogChannel(std::string name, bool is_root = false);
  void add_handler(std::shared_ptr<LogHandler> handler);
  void remove_handler(const std::shared_ptr<LogHandler>& handler);
  bool has_handlers() const;
  void log(LogLevel level, std::string message, std::source_location where = std::source_location::current(),
           std::exception_ptr failure = nullptr);
  const std::string& name() const { return name_; }
  LogLevel level = LogLevel::debug;

 private:
  void dispatch(const LogRecord& record);
  std::string name_;
  bool is_root_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LogHandler>> handlers_;
};

// The process's root log (in the service: the service log).
LogChannel& root_log();
// A process-wide named channel, created on first use.
LogChannel& log_channel(const std::string& name);

}  // namespace quorvan
