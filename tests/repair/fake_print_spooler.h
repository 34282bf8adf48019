/*
 * Stands in for the print spooler in repair and listing tests, keeping queues, jobs and drivers in
 * memory. Calls that change something append a line to the log before they act or fail, so a test
 * can check the order of steps, including the failed ones. Timeouts are ignored. Tests prepare
 * state through add and the public tables, then read the log afterwards.
 */
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/print_spooler.h"
#include "support/private_network.h"

// Skips the test with `why` unless it is empty (fails instead under CI).
#define QUORVAN_REQUIRE_READY(why)                              \
  do {                                                          \
    std::string quorvan_reason = (why);                         \
    if (!quorvan_reason.empty()) {                              \
      if (::quorvan::running_in_ci()) FAIL() << quorvan_reason; \
      GTEST_SKIP() << quorvan_reason;                           \
    }                                                           \
  } while (0)

namespace quorvan {

// An in-memory spooler that records what was done to it, with switches to make steps fail.
class FakePrintSpooler : public PrintSpooler {
 public:
  // Every queue gets the same driver name, so two added queues share a driver unless a test
  // changes it. The returned reference points into a vector: use it before the next add, which may
  // move the queues.
  SpoolerQueue& add(std::string name, std::string port, std::string comment = "") {
    SpoolerQueue queue;
    queue.name = std::move(name);
    queue.port = std::move(port);
    queue.comment = std::move(comment);
    queue.driver = "Generic PCL 6";
    queue.location = "Hall";
    queues_.push_back(queue);
    return queues_.back();
  }

  std::vector<SpoolerQueue> queues(double) override { return queues_; }

  SpoolerQueue queue(std::string_view name, double) override { return *find(name); }

  void resume(std::string_view name, double) override {
    log.push_back("resume " + std::string(name));
    find(name)->status.paused = false;
  }

  std::vector<SpoolerJob> jobs(std::string_view name, int count, double) override {
    // Indexing creates an empty entry for an unknown name, so a missing queue reads as one without
    // jobs and does not throw.
    std::vector<SpoolerJob> out = job_table[std::string(name)];
    if (static_cast<int>(out.size()) > count) out.resize(static_cast<std::size_t>(count));
    return out;
  }

  void delete_job(std::string_view name, int job_id, double) override {
    // Logged even when no job has this id; the list then stays as it is.
    log.push_back("delete job " + std::to_string(job_id));
    auto& jobs = job_table[std::string(name)];
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [&](const SpoolerJob& j) { return j.id == job_id; }), jobs.end());
  }

  std::optional<SpoolerDriver> driver_of(const SpoolerQueue& queue, double) override {
    auto found = drivers.find(queue.driver);
    if (found == drivers.end()) return std::nullopt;
    return found->second;
  }

  void add_driver(const SpoolerDriver& driver, double) override {
    log.push_back("add driver " + driver.name);
    if (fail_add_driver) throw PrintSpoolerError("add driver failed");
  }

  // Only logs: the drivers table keeps its entry, so driver_of still finds the driver afterwards.
  void delete_driver(const SpoolerDriver& driver, double) override { log.push_back("delete driver " + driver.name); }

  void delete_queue(std::string_view name, double) override {
    log.push_back("delete queue " + std::string(name));
    queues_.erase(find(name));
  }

  void add_queue(const SpoolerQueue& settings, const SpoolerDriver& driver, double) override {
    log.push_back("add queue " + settings.name + " with " + driver.name);
    // Counts down per failed call: with 1 the first call throws and the second adds the queue;
    // with 2 a retry fails as well.
    if (failing_add_queue > 0) {
      --failing_add_queue;
      throw PrintSpoolerError("add queue failed");
    }
    SpoolerQueue added = settings;
    // A new queue starts without the pause or error state of the old one, while its port, comment,
    // location and other settings are kept.
    added.status = {};
    queues_.push_back(added);
  }

  std::vector<std::string> log;
  std::map<std::string, std::vector<SpoolerJob>> job_table;
  std::map<std::string, SpoolerDriver> drivers;
  bool fail_add_driver = false;
  int failing_add_queue = 0;  // how many add_queue calls fail before one succeeds

 private:
  // Compares names exactly, including case. It throws when nothing matches, so callers may
  // dereference or erase the result without checking it.
  std::vector<SpoolerQueue>::iterator find(std::string_view name) {
    auto it = std::find_if(queues_.begin(), queues_.end(), [&](const SpoolerQueue& q) { return q.name == name; });
    if (it == queues_.end()) throw PrintSpoolerError("no such queue");
    return it;
  }

  std::vector<SpoolerQueue> queues_;
};

}  // namespace quorvan
