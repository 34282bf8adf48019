/*
 * Hashes a byte stream on a worker thread fed through a bounded queue. The caller's thread queues
 * copies with update(), the worker folds them into the OpenSSL context in arrival order, and
 * lower_hex() waits until none are left before finalising. One mutex guards the queue, the byte
 * count and the flags. The context itself is used without the lock while hashing, which works
 * because the caller touches it only before the worker starts and after the queue has drained.
 */
#include "core/background_sha256.h"

#include <openssl/evp.h>

#include <chrono>

#include "core/hard_deadline.h"
#include "core/timeout_error.h"
#include "utils/errors.h"

namespace quorvan {

struct BackgroundSha256::Digest {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(context); }
};

BackgroundSha256::BackgroundSha256(std::size_t max_queued_bytes)
    : digest_(std::make_unique<Digest>()), max_queued_bytes_(max_queued_bytes) {
  // This check comes before the thread starts, so a throw here leaves no thread to join and
  // digest_ still frees the context.
  if (!digest_->context || EVP_DigestInit_ex(digest_->context, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 is unavailable");
  worker_ = std::thread([this] { run(); });
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  work_ready_.notify_one();
  // The worker finishes the piece it is hashing before it sees stopping_, and the join keeps the
  // context alive until then.
  worker_.join();
}

bool BackgroundSha256::has_room() const { return queued_bytes_ < max_queued_bytes_; }

bool BackgroundSha256::drained() const { return queued_bytes_ == 0; }

void BackgroundSha256::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                            const std::optional<Deadline>& deadline, bool (BackgroundSha256::*ready)() const) {
  while (!(this->*ready)()) {
    if (!deadline) {
      condition.wait(lock);
      continue;
    }
    double left = deadline->remaining();
    if (left <= 0.0) throw TimeoutError(HARD_DEADLINE_TIMEOUT_MESSAGE);
    // Each sleep lasts at most 0.1 s, after which both the condition and the deadline are read
    // again.
    condition.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.1)));
  }
}

void BackgroundSha256::update(std::string_view piece, const std::optional<Deadline>& deadline) {
  if (piece.empty()) return;
  std::unique_lock lock(mutex_);
  if (finished_) throw RuntimeError("SHA-256 stream is already finished");
  // Room is judged before this piece is added, so a piece larger than the whole limit is still
  // accepted once the count is below it.
  wait(lock, room_ready_, deadline, &BackgroundSha256::has_room);
  std::string buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  }
  buffer.assign(piece);
  queued_bytes_ += buffer.size();
  queue_.push_back(std::move(buffer));
  lock.unlock();
  work_ready_.notify_one();
}

std::string BackgroundSha256::lower_hex(const std::optional<Deadline>& deadline) {
  std::unique_lock lock(mutex_);
  if (finished_) throw RuntimeError("SHA-256 stream is already finished");
  wait(lock, room_ready_, deadline, &BackgroundSha256::drained);
  // Set only after the wait, so a timeout leaves the stream open for another call.
  finished_ = true;
  if (failed_) throw RuntimeError("SHA-256 failed");
  // The worker is idle with nothing queued and takes no more pieces, so the context is ours.
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest_->context, value, &length) != 1) throw RuntimeError("SHA-256 failed");
  static const char* HEX = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[value[i] >> 4];
    text += HEX[value[i] & 15];
  }
  return text;
}

void BackgroundSha256::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    // Hashing runs unlocked so update() can queue meanwhile; queued_bytes_ still includes this
    // piece, so drained() stays false until it is hashed.
    lock.unlock();
    bool hashed = EVP_DigestUpdate(digest_->context, piece.data(), piece.size()) == 1;
    lock.lock();
    if (!hashed) failed_ = true;
    // The size must be subtracted before clear() resets it to zero.
    queued_bytes_ -= piece.size();
    piece.clear();
    spare_.push_back(std::move(piece));
    room_ready_.notify_one();
  }
}

}  // namespace quorvan
