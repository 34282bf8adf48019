// The service host against a recording platform: the states it reports, its event-log entries,
// and a stop request that only signals.

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/service_host.h"

namespace quorvan {
namespace {

// What a platform saw; it outlives the platform, which the dispatcher destroys.
struct Record {
  // Guards both lists: the stop handler runs on the requester's thread while the host reports from
  // its own.
  std::mutex mutex;
  std::vector<std::uint32_t> states;
  std::vector<std::string> events;
};

class RecordingPlatform : public ServiceHostPlatform {
 public:
  // Tests copy this pointer before they move the platform into the dispatcher; afterwards the copy
  // is their way to the results.
  std::shared_ptr<Record> record = std::make_shared<Record>();
  // Non-zero makes connect() throw with this code, as if the process had not been started by the
  // service manager.
  int connect_error = 0;
  std::function<void()> stop_handler;

  void connect() override {
    if (connect_error != 0) throw ServiceControlError("scripted", connect_error);
  }
  // Only keeps the handler; a test calls it to play the part of the service manager.
  void set_stop_handler(std::function<void()> on_stop) override { stop_handler = std::move(on_stop); }
  void report_state(std::uint32_t raw_state) override {
    std::lock_guard lock(record->mutex);
    record->states.push_back(raw_state);
  }
  void write_event(const std::string& text, bool error) override {
    std::lock_guard lock(record->mutex);
    // The prefix folds the severity into the text, so one comparison checks both.
    record->events.push_back((error ? "error: " : "") + text);
  }
  // Returns a copy made under the lock, so the caller can read it while further states are being
  // reported.
  std::vector<std::uint32_t> reported() {
    std::lock_guard lock(record->mutex);
    return record->states;
  }
};

// Two threads take part: the dispatcher runs the loop here, and `requester` waits for it and then
// asks for the stop, as a service manager would.
TEST(ServiceHost, RunsTheLoopUntilAStopRequestAndReportsEachState) {
  auto platform = std::make_unique<RecordingPlatform>();
  // Taken before the platform is moved away. It is used while the loop runs, when the dispatcher
  // still owns the platform.
  RecordingPlatform* seen = platform.get();
  std::atomic<bool> loop_running{false};
  std::vector<std::uint32_t> states_when_loop_ended;

  std::thread requester([&] {
    while (!loop_running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The stop handler returns at once: it only reports and signals.
    auto begin = std::chrono::steady_clock::now();
    // Reached once the loop has set `loop_running`, by which time the host must have installed its
    // handler; calling an empty std::function would throw.
    seen->stop_handler();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
  });
  auto record = seen->record;
  int code = run_service_dispatcher(
      [&](const CancelPredicate& stop_requested) {
        // Releases the requester. Without it the stop would never be requested and both threads
        // would wait for ever.
        loop_running = true;
        while (!stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Taken inside the loop, after the stop became visible. Stop-pending is already in it, so
        // the host reports that state before it signals, and stopped is not, so that comes after
        // the loop has returned.
        states_when_loop_ended = seen->reported();
      },
      std::move(platform));
  requester.join();
  EXPECT_EQ(code, 0);
  // Clean-up ran on the run thread after the request: stop-pending came first, stopped last.
  EXPECT_EQ(states_when_loop_ended,
            (std::vector<std::uint32_t>{RAW_SERVICE_START_PENDING, RAW_SERVICE_RUNNING, RAW_SERVICE_STOP_PENDING}));
  EXPECT_EQ(record->states.back(), RAW_SERVICE_STOPPED);
}

// A loop that returns without a stop request counts as a clean stop. One that throws leaves an
// error entry instead of the normal one, and the exception still reaches the caller after the
// stopped state is reported.
TEST(ServiceHost, WritesStartAndStopEntriesAndEndsStoppedEvenWhenTheLoopFails) {
  struct Case {
    const char* name;
    bool loop_fails;
    std::vector<std::string> events;
  } cases[] = {
      {"clean stop", false, {"QuorvanAIDeskwright service started.", "QuorvanAIDeskwright service stopped."}},
      {"loop failure", true,
       {"QuorvanAIDeskwright service started.", "error: QuorvanAIDeskwright service stopped after a failure."}},
  };
  for (const auto& c : cases) {
    auto platform = std::make_unique<RecordingPlatform>();
    // Has to be copied before the move below, which leaves `platform` empty.
    auto record = platform->record;
    auto loop = [&](const CancelPredicate&) {
      if (c.loop_fails) throw std::runtime_error("loop failed");
    };
    if (c.loop_fails) {
      EXPECT_THROW(run_service_dispatcher(loop, std::move(platform)), std::runtime_error) << c.name;
    } else {
      EXPECT_EQ(run_service_dispatcher(loop, std::move(platform)), 0) << c.name;
    }
    EXPECT_EQ(record->events, c.events) << c.name;
    EXPECT_EQ(record->states.back(), RAW_SERVICE_STOPPED) << c.name;
  }
}

// When connect() fails the loop must not run, and the error keeps its code so that the caller can
// tell this case from others.
TEST(ServiceHost, NotStartedByTheManagerRunsNothing) {
  auto platform = std::make_unique<RecordingPlatform>();
  platform->connect_error = SERVICE_ERROR_FAILED_CONTROLLER_CONNECT;
  bool ran = false;
  try {
    run_service_dispatcher([&](const CancelPredicate&) { ran = true; }, std::move(platform));
    ADD_FAILURE() << "connect failure must escape";
  } catch (const ServiceControlError& error) {
    EXPECT_EQ(error.code(), SERVICE_ERROR_FAILED_CONTROLLER_CONNECT);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvan
