/*
 * Checks run_with_hard_deadline, which runs a callable on a worker thread and stops waiting for it
 * once its Deadline is up. A call that is given up leaves its worker holding one of sixteen slots
 * until the callable returns. The tests block callables on a shared Gate, look at
 * hard_deadline_workers_in_use and then open the gate. That count outlives a single test, so tests
 * that occupy slots wait for it to fall to zero before they end.
 */
#include "core/hard_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvan {
namespace {

using namespace std::chrono_literals;

// A gate the blocked operations wait on; opening it lets them return.
struct Gate {
  // opened counts permits and is no flag: open(15) lets exactly fifteen pass() calls through, and
  // a permit given before anyone waits is kept.
  std::mutex mutex;
  std::condition_variable changed;
  int opened = 0;
  void open(int count = 1) {
    {
      std::lock_guard lock(mutex);
      opened += count;
    }
    changed.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return opened > 0; });
    --opened;
  }
};

bool wait_until(const std::function<bool()>& condition, double seconds = 5.0) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, since the condition may have come true during the final sleep.
  return condition();
}

// Other exceptions pass through, and the sentinel equals none of the expected messages.
std::string timeout_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const TimeoutError& error) {
    return error.what();
  }
  return "(no timeout)";
}

TEST(HardDeadline, WithoutDeadlineRunsOnCallerThreadAndTakesNoSlot) {
  std::thread::id ran_on;
  // Starts at 99 so that a callable that never ran cannot look like zero slots.
  std::size_t slots_seen = 99;
  int value = run_with_hard_deadline(
      [&] {
        ran_on = std::this_thread::get_id();
        slots_seen = hard_deadline_workers_in_use();
        return 7;
      },
      std::nullopt);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(slots_seen, 0u);
}

TEST(HardDeadline, ReturnsResultAndRethrowsErrorOnCallerThread) {
  // Starts as the caller's id, so the EXPECT_NE below also fails if the callable never ran.
  std::thread::id ran_on = std::this_thread::get_id();
  auto value = run_with_hard_deadline(
      [&] {
        ran_on = std::this_thread::get_id();
        return std::string("answer");
      },
      Deadline::after(5));
  EXPECT_EQ(value, "answer");
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_THROW(run_with_hard_deadline([]() -> int { throw std::logic_error("boom"); }, Deadline::after(5)),
               std::logic_error);
  EXPECT_TRUE(wait_until([] { return hard_deadline_workers_in_use() == 0; }));
}

TEST(HardDeadline, ExpiredDeadlineRunsNothing) {
  std::atomic<bool> ran{false};
  std::atomic<bool> cancelled{true};
  // The cancel check answers true from the start, so this deadline counts as expired though 60
  // seconds remain.
  Deadline expired = Deadline::after(60, nullptr, [&] { return cancelled.load(); });
  EXPECT_EQ(timeout_message([&] { run_with_hard_deadline([&] { ran = true; }, expired); }),
            "Device HTTP operation timed out.");
  // Gives a wrongly started worker time to set ran before it is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(hard_deadline_workers_in_use(), 0u);
}

TEST(HardDeadline, AbandonedCallReturnsWithin25msDropsLateResultAndCancels) {
  struct Late {
    explicit Late(std::shared_ptr<std::atomic<int>> destroyed) : destroyed(std::move(destroyed)) {}
    // A moved-from object has a null pointer and is not counted, so the counter rises only when
    // the object holding the result dies.
    Late(Late&& other) noexcept : destroyed(std::move(other.destroyed)) {}
    ~Late() {
      if (destroyed) ++*destroyed;
    }
    std::shared_ptr<std::atomic<int>> destroyed;
  };
  // The worker can outlive the call, so shared state is captured by value through shared_ptr.
  auto gate = std::make_shared<Gate>();
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto cancel_thread = std::make_shared<std::promise<std::thread::id>>();
  auto cancel_ran = cancel_thread->get_future();

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(timeout_message([&] {
              run_with_hard_deadline(
                  [gate, destroyed] {
                    gate->pass();
                    return Late(destroyed);
                  },
                  Deadline::after(0.2), [cancel_thread, gate] {
                    cancel_thread->set_value(std::this_thread::get_id());
                    gate->open();
                  });
            }),
            "Device HTTP operation timed out.");
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(waited, 0.2);
  EXPECT_LT(waited, 0.2 + 0.025 + 0.05) << "caller waited past its deadline";

  ASSERT_EQ(cancel_ran.wait_for(2s), std::future_status::ready);
  EXPECT_NE(cancel_ran.get(), std::this_thread::get_id());
  // The worker returns after the cancel opened the gate; its late result is destroyed, not kept.
  EXPECT_TRUE(wait_until([&] { return hard_deadline_workers_in_use() == 0; }));
  EXPECT_TRUE(wait_until([&] { return destroyed->load() >= 1; }));
}

TEST(HardDeadline, SeventeenthCallRefusedUntilABlockedOneReturns) {
  auto gate = std::make_shared<Gate>();
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < 16; ++i)
    blocked.push_back(std::async(std::launch::async, [gate] {
      run_with_hard_deadline([gate] { gate->pass(); }, Deadline::after(30));
    }));
  // All sixteen must hold a slot first, or the next call would be let in.
  ASSERT_TRUE(wait_until([] { return hard_deadline_workers_in_use() == 16; }));

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(timeout_message([] { run_with_hard_deadline([] { return 1; }, Deadline::after(30)); }),
            "Device HTTP deadline worker capacity is exhausted.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms) << "the refusal must not wait";

  // One permit frees one worker, 16 to 15, which makes room for the call below.
  gate->open();
  ASSERT_TRUE(wait_until([] { return hard_deadline_workers_in_use() == 15; }));
  EXPECT_EQ(run_with_hard_deadline([] { return 5; }, Deadline::after(30)), 5);

  gate->open(15);
  for (auto& call : blocked) call.get();
  EXPECT_TRUE(wait_until([] { return hard_deadline_workers_in_use() == 0; }));
}

TEST(HardDeadline, StrandedWorkersKeepTheirSlots) {
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 16; ++i) {
    // The deadline runs out once the operation is under way.
    auto started = std::make_shared<std::atomic<bool>>(false);
    // Answers true as soon as the callable has stored started, so the 30 seconds are cut short
    // while the worker sits in pass().
    Deadline deadline = Deadline::after(30, nullptr, [started] { return started->load(); });
    EXPECT_EQ(timeout_message([&] {
                run_with_hard_deadline(
                    [gate, started] {
                      *started = true;
                      gate->pass();
                    },
                    deadline);
              }),
              "Device HTTP operation timed out.");
  }
  // No polling here: the workers are stuck at the gate, so the count cannot fall.
  EXPECT_EQ(hard_deadline_workers_in_use(), 16u);
  EXPECT_EQ(timeout_message([] { run_with_hard_deadline([] { return 1; }, Deadline::after(30)); }),
            "Device HTTP deadline worker capacity is exhausted.");
  gate->open(16);
  EXPECT_TRUE(wait_until([] { return hard_deadline_workers_in_use() == 0; }));
}

}  // namespace
}  // namespace quorvan
