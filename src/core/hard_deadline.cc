/*
 * Runs a blocking call on a detached thread while the caller waits in short steps for its result
 * or the deadline. Both sides share one reference-counted record, whose mutex settles whether a
 * result is published or dropped. A process-wide counter caps the workers, and a started worker
 * gives its slot back itself, even after the caller has left.
 */
#include "core/hard_deadline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/thread_name.h"

namespace quorvan {
namespace {

std::atomic<std::size_t> workers_in_use{0};

bool take_slot() {
  std::size_t used = workers_in_use.load();
  // A failed exchange reloads `used`, so the limit is tested again before each retry.
  while (used < HARD_DEADLINE_WORKER_SLOTS)
    if (workers_in_use.compare_exchange_weak(used, used + 1)) return true;
  return false;
}

void release_slot() { workers_in_use.fetch_sub(1); }

void work(const std::shared_ptr<hard_deadline_detail::Call>& call, const Deadline& deadline) {
  set_current_thread_name("QuorvanBoundedHttp");
  std::exception_ptr error;
  bool produced = false;
  if (deadline.expired()) {
    error = std::make_exception_ptr(TimeoutError(HARD_DEADLINE_TIMEOUT_MESSAGE));
  } else {
    try {
      // Runs without the lock, so the caller can still time out and set `abandoned` meanwhile.
      call->produce();
      produced = true;
    } catch (...) {
      error = std::current_exception();
    }
  }
  bool late = false;
  {
    std::lock_guard lock(call->mutex);
    if (call->abandoned) {
      late = true;
    } else if (produced) {
      call->publish();
    } else {
      call->error = error;
    }
  }
  if (late) call->drop_pending();
  error = nullptr;
  // Freed before `finished` is set, so a caller that sees its call finish no longer finds this
  // slot taken.
  release_slot();
  {
    std::lock_guard lock(call->mutex);
    call->finished = true;
  }
  call->finished_signal.notify_all();
}

void start_cancel(std::function<void()> cancel) {
  if (!cancel) return;
  try {
    std::thread([cancel = std::move(cancel)] {
      set_current_thread_name("QuorvanBoundedHttpCancel");
      // An exception leaving a thread function would end the process.
      try {
        cancel();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
  }
}

}  // namespace

std::size_t hard_deadline_workers_in_use() { return workers_in_use.load(); }

namespace hard_deadline_detail {

void run_call(const std::shared_ptr<Call>& call, const Deadline& deadline, std::function<void()> cancel) {
  if (deadline.expired()) throw TimeoutError(HARD_DEADLINE_TIMEOUT_MESSAGE);
  if (!take_slot()) throw TimeoutError(HARD_DEADLINE_CAPACITY_MESSAGE);
  try {
    std::thread([call, deadline] { work(call, deadline); }).detach();
  } catch (...) {
    // No worker started, so nothing else would return the slot.
    release_slot();
    throw;
  }
  std::unique_lock lock(call->mutex);
  for (;;) {
    double remaining = deadline.remaining();
    if (remaining <= 0.0) {
      call->abandoned = true;
      call->error = nullptr;
      lock.unlock();
      // A published result is no longer touched by the worker.
      call->drop_result();
      start_cancel(std::move(cancel));
      throw TimeoutError(HARD_DEADLINE_TIMEOUT_MESSAGE);
    }
    // With 0.010 s left the wait is 0.010 s; with more than 0.025 s left it is 0.025 s.
    double wait = std::min(HARD_DEADLINE_POLL_SECONDS, remaining);
    if (call->finished_signal.wait_for(lock, std::chrono::duration<double>(wait),
                                       [&] { return call->finished; })) {
      if (call->error) std::rethrow_exception(call->error);
      return;
    }
  }
}

}  // namespace hard_deadline_detail
}  // namespace quorvan
