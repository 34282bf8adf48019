/*
 * Registers a logger callback that appends each line to a mutex-guarded list, which tests then
 * query. Every query works on a copy taken by lines(), so the lock is not held while searching and
 * logging threads can go on.
 */
#pragma once

// The progress logger's lines captured during a test.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/logger.h"

namespace quorvan {

// Collects the progress lines logged while it lives, as "kind: message".
class CapturedLog {
 public:
  CapturedLog() {
    // Captures the shared pointer, not this, so the list outlives the object for as long as the
    // callback exists.
    logger().add_callback([lines = lines_](const std::string& message, const std::string& kind) {
      std::lock_guard lock(lines->mutex);
      lines->items.push_back(kind + ": " + message);
    });
  }
  ~CapturedLog() { logger().clear_callbacks(); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->items;
  }
  // Needs the whole line with its kind, as in "info: done"; mentions accepts any part of it.
  bool contains(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool mentions(const std::string& text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> items;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace quorvan
