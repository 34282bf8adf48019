/*
 * Hosts the service loop under the service manager and reports each change of state to it. The
 * dispatcher's thread runs the loop, which learns of a stop through a mutex-guarded flag that the
 * platform's stop handler sets.
 */
#include "service/service_host.h"

#include <exception>
#include <string>
#include <utility>

#include "core/service_control.h"
#include "utils/log.h"

namespace quorvan {

QuorvanDeskwrightService::QuorvanDeskwrightService(ServiceHostPlatform& platform, ServiceLoop loop)
    : platform_(platform), loop_(std::move(loop)) {}

void QuorvanDeskwrightService::request_stop() {
  // Reported before the flag is set; the other way round, the loop could end and report stopped
  // before stop-pending.
  platform_.report_state(RAW_SERVICE_STOP_PENDING);
  std::lock_guard lock(mutex_);
  stop_event_ = true;
}

bool QuorvanDeskwrightService::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_event_;
}

void QuorvanDeskwrightService::run() {
  platform_.write_event(std::string(SERVICE_NAME) + " service started.");
  platform_.report_state(RAW_SERVICE_RUNNING);
  loop_([this] { return stop_requested(); });
}

int run_service_dispatcher(ServiceLoop loop, std::unique_ptr<ServiceHostPlatform> platform) {
  if (!platform) platform = make_service_host_platform(product_service_layout());
  platform->connect();
  auto service = std::make_shared<QuorvanDeskwrightService>(*platform, std::move(loop));
  platform->report_state(RAW_SERVICE_START_PENDING);
  // Installed before run, so a stop request during the loop finds its handler. The handler shares
  // ownership of the service.
  platform->set_stop_handler([service] { service->request_stop(); });
  try {
    service->run();
  } catch (...) {
    platform->write_event(std::string(SERVICE_NAME) + " service stopped after a failure.", true);
    platform->report_state(RAW_SERVICE_STOPPED);
    throw;
  }
  platform->write_event(std::string(SERVICE_NAME) + " service stopped.");
  platform->report_state(RAW_SERVICE_STOPPED);
  return 0;
}

}  // namespace quorvan
