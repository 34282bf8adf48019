#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/deadline.h"

namespace quorvan {

// SHA-256 of a stream, computed on a worker thread so that hashing overlaps the transfer that
// delivers the pieces. At most `max_queued_bytes` (plus one piece) wait for the worker; update()
// blocks while that much is queued. The waits end at the deadline with TimeoutError; without a
// deadline they are bounded by the worker's hashing of the queued bytes, nothing else.
class BackgroundSha256 {
 public:
  static constexpr std::size_t DEFAULT_QUEUE_BYTES = 512 * 1024;

  explicit BackgroundSha256(std::size_t max_queued_bytes = DEFAULT_QUEUE_BYTES);
  // Stops the worker; pieces still queued are dropped.
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Queues a copy of `piece`.
  void update(std::string_view piece, const std::optional<Deadline>& deadline = std::nullopt);
  // Waits for the queue to drain and returns the digest as 64 lower-case hexadecimal characters.
  // The object takes no more pieces afterwards. Throws RuntimeError when hashing failed.
  std::string lower_hex(const std::optional<Deadline>& deadline = std::nullopt);

 private:
  struct Digest;
  void run();
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
            const std::optional<Deadline>& deadline, bool (BackgroundSha256::*ready)() const);
  bool has_room() const;
  bool drained() const;

  std::unique_ptr<Digest> digest_;
  const std::size_t max_queued_bytes_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable room_ready_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // emptied buffers, reused so pieces do not allocate
  std::size_t queued_bytes_ = 0;    // queued plus the piece being hashed
  bool stopping_ = false;
  bool finished_ = false;
  bool failed_ = false;
  std::thread worker_;
};

}  // namespace quorvan
