#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../tools/canon-remote-ui-simulator/canon_remote_ui_simulator.h"
#include "support/private_network.h"
#include "utils/logger.h"

namespace quorvan {

inline constexpr const char* CANON_ADDRESS = "192.168.77.10";

// Collects the progress lines logged while it lives, as "kind: message".
class CanonLog {
 public:
  CanonLog() {
    logger().add_callback([lines = lines_](const std::string& message, const std::string& kind) {
      std::lock_guard lock(lines->mutex);
      lines->items.push_back(kind + ": " + message);
    });
  }
  ~CanonLog() { logger().clear_callbacks(); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->items;
  }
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

// Enters a private network holding the device address (nothing leaves the machine).
#define QUORVAN_CANON_NETWORK() QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24")
