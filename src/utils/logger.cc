/*
 * Sends each progress message first to the log channel and then, on the calling thread, to the
 * registered listeners. The mutex covers only the listener list.
 */
#include "utils/logger.h"

#include <memory>

namespace quorvan {

UILogger::UILogger() : channel_(log_channel("Quorvan_Deskwright")) {
  channel_.level = LogLevel::debug;
  // The channel is process-wide and may already have a handler; a second one would print lines
  // twice.
  if (!channel_.has_handlers()) channel_.add_handler(std::make_shared<ConsoleLogHandler>());
}

void UILogger::add_callback(ProgressListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void UILogger::clear_callbacks() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

void UILogger::notify(const std::string& message, const std::string& kind) {
  std::vector<ProgressListener> listeners;
  {
    std::lock_guard lock(mutex_);
    // Calling from a copy lets a listener add or clear callbacks without deadlock.
    listeners = listeners_;
  }
  for (auto& listener : listeners) listener(message, kind);
}

void UILogger::log(const std::string& message, const std::string& kind, std::source_location where) {
  // The kind reaches listeners only; even log(text, "error") is recorded as INFO.
  channel_.log(LogLevel::info, message, where);
  notify(message, kind);
}

void UILogger::info(const std::string& message, std::source_location where) { log(message, "info", where); }

void UILogger::success(const std::string& message, std::source_location where) {
  log(message, "success", where);
}

void UILogger::warn(const std::string& message, std::source_location where) {
  // Inside a catch block this attaches the failure being handled; elsewhere it is null.
  channel_.log(LogLevel::warning, message, where, std::current_exception());
  notify(message, "warn");
}

void UILogger::warning(const std::string& message, std::source_location where) { warn(message, where); }

void UILogger::error(const std::string& message, std::source_location where) {
  channel_.log(LogLevel::error, message, where, std::current_exception());
  notify("ERROR: " + message, "error");
}

UILogger& logger() {
  static UILogger instance;
  return instance;
}

}  // namespace quorvan
