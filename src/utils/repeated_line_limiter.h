#pragma once

// Keeps one source from flooding a log: per key, at most a few lines in each time window are
// written; the rest are counted and reported once, with the next line written for that key.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvan {

class RepeatedLineLimiter {
 public:
  // `lines_per_window` lines per key in each `window_seconds`; at most `max_keys` keys are
  // followed (when full, keys whose window has ended are forgotten; a new key beyond that is
  // counted under one shared key).
  RepeatedLineLimiter(std::size_t lines_per_window, double window_seconds, std::size_t max_keys = 1024);

  // Whether a line for `key` at monotonic time `now` is written: nullopt when it is left out,
  // otherwise the number of lines for this key left out since the last one written.
  std::optional<std::uint64_t> admit(const std::string& key, double now);

 private:
  struct Window {
    double started = 0.0;
    std::size_t written = 0;
    std::uint64_t left_out = 0;
  };

  std::size_t lines_per_window_;
  double window_seconds_;
  std::size_t max_keys_;
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
};

}  // namespace quorvan
