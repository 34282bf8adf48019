/*
 * Limits lines per key with a window that starts at the key's first line. Left-out counts outlive
 * the window and are handed over by the next admitted line.
 */
#include "utils/repeated_line_limiter.h"

namespace quorvan {

namespace {

// The key under which sources beyond the followed ones are counted together.
const std::string OVERFLOW_KEY = "\x01overflow";

}  // namespace

RepeatedLineLimiter::RepeatedLineLimiter(std::size_t lines_per_window, double window_seconds, std::size_t max_keys)
    : lines_per_window_(lines_per_window), window_seconds_(window_seconds), max_keys_(max_keys < 1 ? 1 : max_keys) {}

std::optional<std::uint64_t> RepeatedLineLimiter::admit(const std::string& key, double now) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(key);
  if (found == windows_.end()) {
    if (windows_.size() >= max_keys_) {
      for (auto it = windows_.begin(); it != windows_.end();) {
        // Ended windows with an unreported count are kept, so that count is not lost.
        if (it->first != OVERFLOW_KEY && now - it->second.started >= window_seconds_ && it->second.left_out == 0)
          it = windows_.erase(it);
        else
          ++it;
      }
    }
    // The shared entry comes on top of the limit: with max_keys 2 the map can hold three.
    const std::string& used = windows_.size() >= max_keys_ ? OVERFLOW_KEY : key;
    found = windows_.try_emplace(used, Window{now, 0, 0}).first;
  }
  Window& window = found->second;
  // A clock that steps back also restarts the window.
  if (now - window.started >= window_seconds_ || now < window.started) {
    window.started = now;
    window.written = 0;
  }
  // With a limit of 2, three quick lines give 0, 0 and nullopt; the next window's first line gives
  // 1.
  if (window.written >= lines_per_window_) {
    ++window.left_out;
    return std::nullopt;
  }
  ++window.written;
  std::uint64_t left_out = window.left_out;
  window.left_out = 0;
  return left_out;
}

}  // namespace quorvan
