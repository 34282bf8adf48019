#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log.h"

namespace quorvan {

// Collects every record that reaches the root log while it exists.
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Handler>()) { root_log().add_handler(handler_); }
  ~LogCapture() { root_log().remove_handler(handler_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL message" lines in arrival order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(handler_->mutex);
    return handler_->lines;
  }
  // Every line joined, for searching.
  std::string text() const {
    std::string out;
    for (const std::string& line : lines()) out += line + "\n";
    return out;
  }
  bool contains(const std::string& line) const {
    for (const std::string& seen : lines())
      if (seen == line) return true;
    return false;
  }

 private:
  struct Handler : LogHandler {
    void handle(const LogRecord& record) override {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(log_level_name(record.level)) + " " + record.message);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Handler> handler_;
};

}  // namespace quorvan
