#pragma once

// Test doubles of the UI thread and the worker launcher: everything posted or started waits in
// a queue until the test runs it, so a test decides exactly when a worker finishes and when the
// UI thread picks up its result.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ui/ui_thread.h"

namespace quorvan {

class ManualUiThread : public UiThread {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    delayed_.push_back({delay, std::move(task)});
  }
  // Runs queued zero-delay tasks, including those they post, until none is left; the count run.
  int run_pending() {
    int count = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (ready_.empty()) return count;
        task = std::move(ready_.front());
        ready_.pop_front();
      }
      task();
      ++count;
    }
  }
  // Moves every delayed task of at most `delay` to the ready queue, in order, and runs them.
  int run_delayed(std::chrono::milliseconds delay = std::chrono::hours(24)) {
    {
      std::lock_guard lock(mutex_);
      std::vector<Delayed> kept;
      for (auto& item : delayed_) {
        if (item.delay <= delay) ready_.push_back(std::move(item.task));
        else kept.push_back(std::move(item));
      }
      delayed_ = std::move(kept);
    }
    return run_pending();
  }
  std::vector<std::chrono::milliseconds> delayed_times() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> times;
    for (const auto& item : delayed_) times.push_back(item.delay);
    return times;
  }

 private:
  struct Delayed {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> ready_;
  std::vector<Delayed> delayed_;
};

class ManualWorkers : public WorkerLauncher {
 public:
  void start(const std::string& name, std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
    queued_.push_back(std::move(work));
  }
  // Runs every started worker, in start order, on the calling thread; the count run.
  int run_all() {
    int count = 0;
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queued_.empty()) return count;
        work = std::move(queued_.front());
        queued_.pop_front();
      }
      work();
      ++count;
    }
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queued_.size();
  }
  std::vector<std::string> started_names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queued_;
  std::vector<std::string> names_;
};

}  // namespace quorvan
