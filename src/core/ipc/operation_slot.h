#pragma once

#include <map>
#include <mutex>
#include <string>

namespace quorvan {

// A one-slot concurrency group: whoever holds the slot runs, everyone else is refused at once.
class OperationSlot {
 public:
  // Takes the slot without waiting; false when it is held.
  bool try_acquire();
  // Gives the slot back; only its holder calls this.
  void release();
  bool is_held() const;

 private:
  mutable std::mutex mutex_;
  bool held_ = false;
};

// Holds an acquired slot and releases it on every path.
class SlotClaim {
 public:
  SlotClaim() = default;
  explicit SlotClaim(OperationSlot* slot) : slot_(slot) {}
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;
  ~SlotClaim() {
    if (slot_) slot_->release();
  }

 private:
  OperationSlot* slot_ = nullptr;
};

// The least time between two starts of the same key, across all callers. A start that is
// refused does not count; a start that fails afterwards does.
class StartRateLimiter {
 public:
  // Records `now` as the key's last start and returns true, unless the last start was less
  // than `minimum_interval_seconds` before `now`.
  bool try_start(const std::string& key, double minimum_interval_seconds, double now);

 private:
  std::mutex mutex_;
  std::map<std::string, double> last_start_;
};

}  // namespace quorvan
