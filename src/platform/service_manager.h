#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "utils/errors.h"

namespace quorvan {

// Raw service states, numbered as the Windows service manager numbers them.
inline constexpr std::uint32_t RAW_SERVICE_STOPPED = 1;
inline constexpr std::uint32_t RAW_SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t RAW_SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t RAW_SERVICE_RUNNING = 4;
inline constexpr std::uint32_t RAW_SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t RAW_SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t RAW_SERVICE_PAUSED = 7;

// Failure codes of service control, numbered as the Windows errors they stand for.
inline constexpr int SERVICE_ERROR_ACCESS_DENIED = 5;
inline constexpr int SERVICE_ERROR_NOT_SUPPORTED = 50;
inline constexpr int SERVICE_ERROR_ALREADY_RUNNING = 1056;
inline constexpr int SERVICE_ERROR_DOES_NOT_EXIST = 1060;
inline constexpr int SERVICE_ERROR_FAILED_CONTROLLER_CONNECT = 1063;
inline constexpr int SERVICE_ERROR_REQUEST_FAILED = 1053;

// A service-manager call failed; code() is one of the codes above.
class ServiceControlError : public OsError {
 public:
  using OsError::OsError;
};

// The service manager as the control side sees it. Abstract so the bounded control logic runs
// against a substitute in tests. Every call is bounded by `timeout_ms` and throws
// ServiceControlError (SERVICE_ERROR_DOES_NOT_EXIST for an unknown service).
class ServiceManagerApi {
 public:
  virtual ~ServiceManagerApi() = default;
  // The service's present raw state.
  virtual std::uint32_t query_state(const std::string& service_name, std::uint32_t timeout_ms) = 0;
  // Asks the manager to start the stopped service, without arguments.
  virtual void start(const std::string& service_name, std::uint32_t timeout_ms) = 0;
  // Sends the service the stop control.
  virtual void stop(const std::string& service_name, std::uint32_t timeout_ms) = 0;
};

// Where the product's own service lives; the daemon form (no systemd) knows only this service.
struct ProductServiceLayout {
  std::string service_name;                       // the name callers use
  std::string unit_name;                          // its systemd unit
  std::filesystem::path runtime_directory;        // holds the daemon's pid file
  std::filesystem::path executable;               // the daemon runs `executable run_argument`
  std::string run_argument;
  std::vector<std::string> passed_environment;    // variables a daemon start hands on
};

// The manager of this machine: systemd over D-Bus when it is the init system, else the product's
// daemon form (pid file); other services have no manager to ask there (SERVICE_ERROR_NOT_SUPPORTED).
std::shared_ptr<ServiceManagerApi> make_service_manager(const ProductServiceLayout& product);

// The service process's side of its manager. Abstract so the host runs against a substitute.
class ServiceHostPlatform {
 public:
  virtual ~ServiceHostPlatform() = default;
  // Binds this process to the manager that started it. Throws ServiceControlError
  // SERVICE_ERROR_FAILED_CONTROLLER_CONNECT when no manager started it, SERVICE_ERROR_ALREADY_RUNNING
  // when another instance runs.
  virtual void connect() = 0;
  // From now on every stop request calls `on_stop` on a thread of the platform's own; the handler
  // must only signal.
  virtual void set_stop_handler(std::function<void()> on_stop) = 0;
  // Tells the manager the service's raw state.
  virtual void report_state(std::uint32_t raw_state) = 0;
  // One entry in the system's event log (journal or syslog).
  virtual void write_event(const std::string& text, bool error = false) = 0;
};

// The service side for this machine's manager.
std::unique_ptr<ServiceHostPlatform> make_service_host_platform(const ProductServiceLayout& product);

}  // namespace quorvan
