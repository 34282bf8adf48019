#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "core/timeout_error.h"
#include "platform/service_manager.h"

namespace quorvan {

inline constexpr const char* SERVICE_NAME = "QuorvanAIDeskwright";
inline constexpr const char* SERVICE_DISPLAY_NAME = "Quorvan AI Deskwright";
inline constexpr const char* SERVICE_DESCRIPTION = "Runs Quorvan AI Deskwright printer setup jobs in the background.";
// The product service's unit when systemd manages it.
inline constexpr const char* SERVICE_SYSTEMD_UNIT = "quorvan-ai-deskwright.service";
inline constexpr const char* SERVICE_STATE_TIMEOUT_MESSAGE = "Timed out waiting for service state.";

inline constexpr double SERVICE_QUERY_TIMEOUT_SECONDS = 1.0;
inline constexpr double SERVICE_START_TIMEOUT_SECONDS = 15.0;
inline constexpr double SERVICE_STOP_TIMEOUT_SECONDS = 15.0;
inline constexpr double SERVICE_RESTART_TIMEOUT_SECONDS = 30.0;
// The longest nap between two state reads while waiting.
inline constexpr double SERVICE_STATE_POLL_SECONDS = 0.1;

// The public state of a service.
enum class ServiceState { missing, stopped, starting, stopping, running, unavailable };

// "missing", "stopped", "starting", "stopping", "running", "unavailable".
const char* service_state_text(ServiceState state);
std::optional<ServiceState> parse_service_state(std::string_view text);
// The public state of a raw state; anything but the four plain states is "unavailable".
ServiceState service_state_of_raw(std::uint32_t raw_state);

// A control operation ran out of its budget: "Timed out waiting for service state.".
class ServiceStateTimeoutError : public TimeoutError {
 public:
  ServiceStateTimeoutError() : TimeoutError(SERVICE_STATE_TIMEOUT_MESSAGE) {}
};

// The product service as this machine's manager knows it (install root, runtime directory).
ProductServiceLayout product_service_layout();
// The process-wide manager for this machine, made on first use.
std::shared_ptr<ServiceManagerApi> default_service_manager();

// The state of any service within `timeout_seconds`; never fails for a missing or inaccessible
// service: "missing" for an unknown one, "unavailable" for any other failure or a spent budget.
ServiceState query_service_state(const std::string& service_name, double timeout_seconds = SERVICE_QUERY_TIMEOUT_SECONDS,
                                 std::shared_ptr<ServiceManagerApi> manager = nullptr);
// The raw state. Throws ServiceStateTimeoutError for a spent budget and ServiceControlError
// when the manager fails.
std::uint32_t query_raw_state(const std::string& service_name, const Deadline& deadline,
                              std::shared_ptr<ServiceManagerApi> manager = nullptr);

// Bring a service to running or stopped within the budget and return its final state. They
// throw ServiceStateTimeoutError when the budget runs out and ServiceControlError when a call
// fails (for instance access denied); a negative or non-finite budget is a ValueError.
ServiceState start_existing_service(const std::string& service_name, double timeout_seconds = SERVICE_START_TIMEOUT_SECONDS,
                                    std::shared_ptr<ServiceManagerApi> manager = nullptr);
ServiceState stop_existing_service(const std::string& service_name, double timeout_seconds = SERVICE_STOP_TIMEOUT_SECONDS,
                                   std::shared_ptr<ServiceManagerApi> manager = nullptr);
// Stop, then start, under one budget.
ServiceState restart_existing_service(const std::string& service_name,
                                      double timeout_seconds = SERVICE_RESTART_TIMEOUT_SECONDS,
                                      std::shared_ptr<ServiceManagerApi> manager = nullptr);

// The product service.
bool service_is_running(double timeout_seconds = SERVICE_QUERY_TIMEOUT_SECONDS);
ServiceState service_status(double timeout_seconds = SERVICE_QUERY_TIMEOUT_SECONDS);
ServiceState start_service();
ServiceState stop_service();
ServiceState restart_service();

}  // namespace quorvan
