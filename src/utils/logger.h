#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"

namespace quorvan {

// Progress kinds shown by the windows: "info", "success", "error", "warn", "step".
using ProgressListener = std::function<void(const std::string& message, const std::string& kind)>;

// Carries the human-readable steps of long operations to the process log (channel
// "Quorvan_Deskwright") and to registered listeners. Listeners run on the logging thread, in
// registration order; a listener that throws is not protected.
class UILogger {
 public:
  UILogger();

  void add_callback(ProgressListener listener);
  void clear_callbacks();

  void log(const std::string& message, const std::string& kind = "step",
           std::source_location where = std::source_location::current());
  void info(const std::string& message, std::source_location where = std::source_location::current());
  void success(const std::string& message, std::source_location where = std::source_location::current());
  void warn(const std::string& message, std::source_location where = std::source_location::current());
  void warning(const std::string& message, std::source_location where = std::source_location::current());
  // Logs an error; listeners receive "ERROR: " + message with kind "error".
  void error(const std::string& message, std::source_location where = std::source_location::current());

 private:
  void notify(const std::string& message, const std::string& kind);
  LogChannel& channel_;
  std::mutex mutex_;
  std::vector<ProgressListener> listeners_;
};

// The one shared progress logger.
UILogger& logger();

}  // namespace quorvan
