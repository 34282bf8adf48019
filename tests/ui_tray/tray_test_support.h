/*
 * Lets the tray tests control the process environment, wait for work on other threads and replace
 * the real icon. A test sets its variables first, runs the tray with FakeTrayIcon on another
 * thread and polls with eventually() until the expected state appears. The fake keeps its state
 * under one mutex, so it can be read while its loop waits.
 */
#pragma once

// Small helpers shared by the tray tests.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/tray_runtime.h"

namespace quorvan {

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // An unset variable leaves saved_ empty, while one set to "" is saved as an empty string, so
    // the destructor restores either state exactly.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnvironment() {
    if (saved_)
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  // A copy would restore the old value a second time, and possibly too early.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Polls `condition` every 5 ms for up to `seconds`.
inline bool eventually(const std::function<bool()>& condition, double seconds = 5.0) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the time is up, so a condition met during the final sleep still counts and
  // zero seconds still gives one check.
  return condition();
}

// An icon whose loop waits for stop() (at most `loop_seconds`), recording what happened.
class FakeTrayIcon : public TrayIcon {
 public:
  // Set these before the loop's thread starts, since run() reads them without the lock.
  bool fail_create = false;
  bool fail_run = false;
  double loop_seconds = 20.0;

  void create() override {
    std::lock_guard guard(mutex_);
    if (fail_create) throw std::runtime_error("no notification area");
    created_ = true;
  }
  void run(const std::function<void()>& on_ready) override {
    if (fail_run) throw std::runtime_error("loop failed");
    {
      std::lock_guard guard(mutex_);
      running_ = true;
    }
    // Called without the mutex held, because the callback may call show() or stop(), which lock it
    // themselves.
    on_ready();
    std::unique_lock guard(mutex_);
    // The predicate is checked before waiting, so a stop() made during on_ready is not lost.
    // stopped_ is never reset, so one icon serves one run.
    changed_.wait_for(guard, std::chrono::duration<double>(loop_seconds), [this] { return stopped_; });
    timed_out_ = !stopped_;
    running_ = false;
  }
  void show() override {
    std::lock_guard guard(mutex_);
    shown_ = true;
  }
  void stop() override {
    std::lock_guard guard(mutex_);
    stopped_ = true;
    ++stop_calls_;
    changed_.notify_all();
  }

  bool created() const { std::lock_guard guard(mutex_); return created_; }
  bool shown() const { std::lock_guard guard(mutex_); return shown_; }
  bool running() const { std::lock_guard guard(mutex_); return running_; }
  bool timed_out() const { std::lock_guard guard(mutex_); return timed_out_; }
  int stop_calls() const { std::lock_guard guard(mutex_); return stop_calls_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool created_ = false, shown_ = false, running_ = false, stopped_ = false, timed_out_ = false;
  int stop_calls_ = 0;
};

}  // namespace quorvan
