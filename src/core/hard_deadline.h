#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/deadline.h"
#include "core/timeout_error.h"

namespace quorvan {

// Process-wide number of operations that may run on hard-deadline workers at once, counting
// workers whose caller has already given up on them.
inline constexpr std::size_t HARD_DEADLINE_WORKER_SLOTS = 16;
// How often a waiting caller looks at its deadline.
inline constexpr double HARD_DEADLINE_POLL_SECONDS = 0.025;
inline constexpr const char* HARD_DEADLINE_TIMEOUT_MESSAGE = "Device HTTP operation timed out.";
inline constexpr const char* HARD_DEADLINE_CAPACITY_MESSAGE =
    "Device HTTP deadline worker capacity is exhausted.";

// Worker slots taken right now (for diagnostics and tests).
std::size_t hard_deadline_workers_in_use();

namespace hard_deadline_detail {

// The record one caller shares with its worker. `produce` runs the operation and keeps its result
// aside; under the record's lock the worker then either publishes it or, when the caller has
// already abandoned the call, drops it (destroying a late result closes whatever it owns).
struct Call {
  virtual ~Call() = default;
  virtual void produce() = 0;
  virtual void publish() = 0;  // called with `mutex` held
  virtual void drop_pending() = 0;  // worker side: drops a result that came too late
  virtual void drop_result() = 0;   // caller side: drops a published result it will not take
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool finished = false;
  bool abandoned = false;
  std::exception_ptr error;
};

// Runs `call` on a worker under `deadline` (see run_with_hard_deadline). Returns once the call
// finished with a published result; throws its error or TimeoutError.
void run_call(const std::shared_ptr<Call>& call, const Deadline& deadline, std::function<void()> cancel);

template <class T>
struct TypedCall final : Call {
  explicit TypedCall(std::function<T()> operation) : operation(std::move(operation)) {}
  void produce() override { pending.emplace(operation()); }
  void publish() override {
    result.emplace(std::move(*pending));
    pending.reset();
  }
  void drop_pending() override { pending.reset(); }
  void drop_result() override { result.reset(); }
  std::function<T()> operation;
  std::optional<T> pending;
  std::optional<T> result;
};

template <>
struct TypedCall<void> final : Call {
  explicit TypedCall(std::function<void()> operation) : operation(std::move(operation)) {}
  void produce() override { operation(); }
  void publish() override {}
  void drop_pending() override {}
  void drop_result() override {}
  std::function<void()> operation;
};

}  // namespace hard_deadline_detail

// Runs a blocking `operation` so that the caller never waits past `deadline` (by more than
// HARD_DEADLINE_POLL_SECONDS), even when the operation itself hangs.
//
// - Without a deadline the operation runs directly on the calling thread; no slot is taken.
// - An already expired deadline: TimeoutError HARD_DEADLINE_TIMEOUT_MESSAGE, nothing runs.
// - Otherwise one of HARD_DEADLINE_WORKER_SLOTS slots is taken without waiting (none free:
//   TimeoutError HARD_DEADLINE_CAPACITY_MESSAGE) and the operation runs on a new thread named
//   "QuorvanBoundedHttp" (shortened where the system limits names). The caller returns
//   its result or rethrows its exception on the calling thread.
// - When the deadline runs out first, the caller abandons the call: a result that arrives later
//   is destroyed by the worker, `cancel` (if any) runs on its own thread "QuorvanBoundedHttpCancel" with
//   its failures ignored, and TimeoutError HARD_DEADLINE_TIMEOUT_MESSAGE is thrown.
// - A worker keeps its slot until the operation really returns, so at most 16 such threads exist
//   even when callers have given up on them.
//
// The operation and `cancel` may outlive the caller: capture by value or shared ownership only.
template <class Operation>
auto run_with_hard_deadline(Operation operation, const std::optional<Deadline>& deadline,
                            std::function<void()> cancel = nullptr) -> std::invoke_result_t<Operation&> {
  using T = std::invoke_result_t<Operation&>;
  if (!deadline) return operation();
  auto call = std::make_shared<hard_deadline_detail::TypedCall<T>>(std::function<T()>(std::move(operation)));
  hard_deadline_detail::run_call(call, *deadline, std::move(cancel));
  if constexpr (!std::is_void_v<T>) {
    std::lock_guard lock(call->mutex);
    return std::move(*call->result);
  }
}

}  // namespace quorvan
