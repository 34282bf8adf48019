#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/deadline.h"
#include "platform/service_manager.h"

namespace quorvan {

// The service's main loop: runs until `stop_requested` turns true, then returns after its
// clean-up.
using ServiceLoop = std::function<void(const CancelPredicate& stop_requested)>;

// The service as its manager hosts it. A stop request only reports stop-pending and signals
// the stop event; everything else happens on the thread that called run().
class QuorvanDeskwrightService {
 public:
  QuorvanDeskwrightService(ServiceHostPlatform& platform, ServiceLoop loop);

  // Reports stop-pending and signals the stop event. Safe from any thread; never waits.
  void request_stop();
  // Writes the start entry to the event log, reports running and runs the loop with a stop
  // predicate that is true once the stop event is signalled. Returns when the loop returns.
  void run();
  // Whether the stop event is signalled (a zero-time wait).
  bool stop_requested() const;

 private:
  ServiceHostPlatform& platform_;
  ServiceLoop loop_;
  mutable std::mutex mutex_;
  bool stop_event_ = false;  // manual reset: once signalled it stays signalled
};

// Binds this process to the service manager, hosts the service until it has stopped and
// returns 0. Throws ServiceControlError SERVICE_ERROR_FAILED_CONTROLLER_CONNECT when the process
// was not started by the service manager (exit code 1063), and lets a failure of the loop
// through after reporting the service stopped.
int run_service_dispatcher(ServiceLoop loop, std::unique_ptr<ServiceHostPlatform> platform = nullptr);

}  // namespace quorvan
