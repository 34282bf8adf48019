#pragma once

// How window logic reaches its UI thread and its workers. Controllers take these as interfaces
// so that tests can run them without a display: the Qt implementations post to the event loop,
// the test ones queue work until the test runs it.

#include <chrono>
#include <functional>
#include <string>

namespace quorvan {

class UiThread {
 public:
  virtual ~UiThread() = default;
  // Queues `task` to run on the UI thread with zero delay. Safe to call from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` on the UI thread once `delay` has passed. Call on the UI thread.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

class WorkerLauncher {
 public:
  virtual ~WorkerLauncher() = default;
  // Runs `work` on a background thread named `name` that never keeps the process alive. The
  // work hands its results back through UiThread::post.
  virtual void start(const std::string& name, std::function<void()> work) = 0;
};

}  // namespace quorvan
