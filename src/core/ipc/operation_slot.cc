/*
 * Grants or refuses at once under a mutex: one class guards a single slot, the other remembers
 * each key's last start.
 */
#include "core/ipc/operation_slot.h"

namespace quorvan {

bool OperationSlot::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void OperationSlot::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
}

bool OperationSlot::is_held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool StartRateLimiter::try_start(const std::string& key, double minimum_interval_seconds, double now) {
  std::lock_guard lock(mutex_);
  auto found = last_start_.find(key);
  // With an interval of 5 and a start at 100, 104 is refused and 105 passes.
  if (found != last_start_.end() && now - found->second < minimum_interval_seconds) return false;
  last_start_[key] = now;
  return true;
}

}  // namespace quorvan
