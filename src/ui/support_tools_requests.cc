/*
 * Guards one tab queue and two flags with a single mutex, so the coordinator and UI threads never
 * see a half-made change.
 */
#include "ui/support_tools_requests.h"

#include <utility>

namespace quorvan {

void SupportToolsRequests::queue_tab(const std::string& tab) {
  std::lock_guard lock(mutex_);
  tabs_.push_back(tab);
}

bool SupportToolsRequests::request_shutdown() {
  std::lock_guard lock(mutex_);
  if (!ready_) return false;
  shutdown_ = true;
  return true;
}

void SupportToolsRequests::force_shutdown() {
  std::lock_guard lock(mutex_);
  shutdown_ = true;
}

void SupportToolsRequests::mark_ready() {
  std::lock_guard lock(mutex_);
  ready_ = true;
}

bool SupportToolsRequests::shutdown_requested() const {
  std::lock_guard lock(mutex_);
  return shutdown_;
}

std::vector<std::string> SupportToolsRequests::take_tabs() {
  std::lock_guard lock(mutex_);
  // Swapping under the lock leaves a tab queued afterwards for the next call, neither lost nor
  // repeated.
  return std::exchange(tabs_, {});
}

}  // namespace quorvan
