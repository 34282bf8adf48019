#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors.h"

namespace quorvan {

// A spooler request that failed or ran out of its time.
class PrintSpoolerError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The state flags of a queue that repairs look at.
struct QueueStatus {
  bool paused = false;
  bool error = false;
  bool offline = false;
  bool not_available = false;
};

// What the spooler knows of one queue; enough to add it again as it was.
struct SpoolerQueue {
  std::string name;
  std::string server;  // empty for a queue of this computer
  std::string driver;
  std::string port;
  std::string location;
  std::string comment;
  bool shared = false;
  QueueStatus status;
};

// One job of a queue and the flags that mark it as failed.
struct SpoolerJob {
  int id = 0;
  bool error = false;
  bool blocked_device_queue = false;
  bool user_intervention = false;
};

// An installed driver with the cached files it can be registered again from.
struct SpoolerDriver {
  std::string name;
  std::uint32_t version = 0;
  bool files_present = false;  // every file the driver needs is there
  std::string cached_files;    // opaque to callers; handed back to add_driver and add_queue
};

// Interface to the print spooler's queues, jobs and drivers. Abstract so it can be mocked out for
// tests. Every method gives up after `seconds` and throws PrintSpoolerError when the spooler
// refuses or cannot be reached.
class PrintSpooler {
 public:
  virtual ~PrintSpooler() = default;

  // Every queue the spooler lists: this computer's own and connections to other servers.
  virtual std::vector<SpoolerQueue> queues(double seconds) = 0;
  // The current information of one queue.
  virtual SpoolerQueue queue(std::string_view name, double seconds) = 0;
  // Lets a paused queue print again.
  virtual void resume(std::string_view name, double seconds) = 0;
  // At most `count` unfinished jobs of a queue, from the first.
  virtual std::vector<SpoolerJob> jobs(std::string_view name, int count, double seconds) = 0;
  // Removes one job.
  virtual void delete_job(std::string_view name, int job_id, double seconds) = 0;
  // The installed driver a queue uses, or none when it is not installed.
  virtual std::optional<SpoolerDriver> driver_of(const SpoolerQueue& queue, double seconds) = 0;
  // Registers a driver from its cached files.
  virtual void add_driver(const SpoolerDriver& driver, double seconds) = 0;
  // Removes a driver that no queue uses any more.
  virtual void delete_driver(const SpoolerDriver& driver, double seconds) = 0;
  // Deletes a queue.
  virtual void delete_queue(std::string_view name, double seconds) = 0;
  // Adds a queue with the given settings and driver, ready to print.
  virtual void add_queue(const SpoolerQueue& settings, const SpoolerDriver& driver, double seconds) = 0;
};

// The spooler of this computer. `server` names another scheduler (a socket path or host), empty
// for the default one.
std::unique_ptr<PrintSpooler> create_print_spooler(const std::string& server = "");

}  // namespace quorvan
