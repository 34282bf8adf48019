/*
 * Keeps service tests away from the machine's real state. A fixture redirects the environment
 * variable behind the runtime roots, a capture hooks into a log channel and keeps its lines, and a
 * fake counter runtime answers in place of one that asks a printer. A test sets the fake's fields
 * first, runs the code under test, then compares the recorded calls and log lines. The fixture and
 * the capture undo their changes when they end, so one test's setup does not reach the next.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime_paths.h"
#include "service/service_collaborators.h"
#include "service/service_config.h"
#include "support/temp_dir.h"
#include "utils/log.h"

namespace quorvan::testing_support {

// Points every runtime root at a fresh temporary directory for one test.
class ServiceStateTest : public ::testing::Test {
 protected:
  // previous_ stays empty when the variable was not set, which tells TearDown to remove it again
  // instead of restoring an empty value.
  void SetUp() override {
    if (const char* old = std::getenv("ProgramData")) previous_ = old;
    setenv("ProgramData", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (previous_)
      setenv("ProgramData", previous_->c_str(), 1);
    else
      unsetenv("ProgramData");
  }
  const std::filesystem::path& root() const { return dir_.path(); }

  TempDir dir_;

 private:
  std::optional<std::string> previous_;
};

// Collects the lines of one log channel while it lives, as "LEVEL message".
class ServiceLogCapture {
 public:
  explicit ServiceLogCapture(const std::string& channel = SERVICE_LOG_CHANNEL) : ServiceLogCapture(log_channel(channel)) {}
  // Every channel's records reach the root log.
  explicit ServiceLogCapture(LogChannel& channel) : channel_(channel) { channel_.add_handler(handler_); }
  ~ServiceLogCapture() { channel_.remove_handler(handler_); }
  // Returns a copy made under the handler's lock, so count and dump can loop over it while other
  // threads keep logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(handler_->mutex);
    return handler_->lines;
  }
  // Compares whole lines, so the argument must include the level prefix that handle puts before
  // the message.
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  struct Handler : LogHandler {
    void handle(const LogRecord& record) override {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(log_level_name(record.level)) + " " + record.message);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  LogChannel& channel_;
  // Initialized before the constructor body runs, so add_handler gets a live object; the
  // destructor passes the same pointer to take it off the channel.
  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
};

// The defaults describe a running service with no printer and no report yet, hence the code
// "never" and the empty times.
inline Json counter_status(const std::string& printer_ip = "", const std::string& model = "", bool configured = false) {
  return Json{{"service_state", "running"},
              {"configured", configured},
              {"printer_ip", printer_ip},
              {"model", model},
              {"serial_number", ""},
              {"machine_code", ""},
              {"reporting", false},
              {"latest_counters", Json::object()},
              {"reading_at", ""},
              {"last_attempt_at", ""},
              {"last_success_at", ""},
              {"result_code", "never"},
              {"message", "No counter report has run yet."},
              {"next_scheduled_report", ""}};
}

// Records every call; answers what the test sets.
class FakeCounterRuntime : public ServiceCounterRuntime {
 public:
  // An address missing from targets gives null, so a test must enter each printer it expects to be
  // found.
  std::shared_ptr<ServiceCounterRuntime> for_printer(const std::string& printer_ip) override {
    auto found = targets.find(printer_ip);
    return found == targets.end() ? nullptr : found->second;
  }
  // Stores the setup before answering, so a setup refused through accept_setup is in the list too.
  bool configure_from_setup(const Json& job, const PrinterAutomationResult& result) override {
    setups.push_back({job, result});
    return accept_setup;
  }
  Json report(const std::string& trigger, const std::optional<Deadline>&) override {
    reports.push_back(trigger);
    return Json{{"result_code", "success"}, {"message", "Printer counters were reported successfully."}};
  }
  // Counts the call before it can throw, so failed refreshes are included; an empty refresh_error
  // means success.
  Json refresh(const std::optional<Deadline>&) override {
    ++refreshes;
    if (!refresh_error.empty()) throw RuntimeError(refresh_error);
    return status;
  }
  std::optional<Json> run_automatic_if_due(const std::optional<Deadline>&) override {
    ++automatic_passes;
    return std::nullopt;
  }
  Json public_status() override { return status; }

  Json status = counter_status();
  bool accept_setup = true;
  std::string refresh_error;
  std::vector<std::pair<Json, PrinterAutomationResult>> setups;
  std::vector<std::string> reports;
  int refreshes = 0;
  int automatic_passes = 0;
  std::map<std::string, std::shared_ptr<FakeCounterRuntime>> targets;
};

inline constexpr const char* TEST_ORIGIN = "https://machine-center.quorvan.example";

}  // namespace quorvan::testing_support
