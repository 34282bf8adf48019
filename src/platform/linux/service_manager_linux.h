#pragma once

#include <string>

#include "platform/service_manager.h"

namespace quorvan {

// systemd over the system bus: units by name ("<name>.service" when the name has no suffix; the
// product's service name stands for its unit), states from LoadState and ActiveState.
class SystemdServiceManager : public ServiceManagerApi {
 public:
  explicit SystemdServiceManager(ProductServiceLayout product);
  std::uint32_t query_state(const std::string& service_name, std::uint32_t timeout_ms) override;
  void start(const std::string& service_name, std::uint32_t timeout_ms) override;
  void stop(const std::string& service_name, std::uint32_t timeout_ms) override;
  // The unit that `service_name` stands for.
  std::string unit_for(const std::string& service_name) const;

 private:
  ProductServiceLayout product_;
};

// The product's classic daemon without systemd: start detaches `executable run_argument` into
// its own session with no terminal, stop signals the pid-file holder (SIGTERM). Only root may
// start or stop it; any other service name is SERVICE_ERROR_NOT_SUPPORTED.
class DaemonServiceManager : public ServiceManagerApi {
 public:
  explicit DaemonServiceManager(ProductServiceLayout product);
  std::uint32_t query_state(const std::string& service_name, std::uint32_t timeout_ms) override;
  void start(const std::string& service_name, std::uint32_t timeout_ms) override;
  void stop(const std::string& service_name, std::uint32_t timeout_ms) override;

 private:
  void require_product(const std::string& service_name) const;
  ProductServiceLayout product_;
};

// The systemd unit state as a raw state: 0 for a state with no raw equivalent.
std::uint32_t raw_state_of_unit(const std::string& active_state);

}  // namespace quorvan
