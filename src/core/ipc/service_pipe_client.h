#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "core/ipc/service_endpoint_location.h"
#include "platform/service_endpoint.h"

namespace quorvan {

// How long a client waits for a missing or busy service endpoint, starting the service once.
inline constexpr double SERVICE_RECOVERY_TIMEOUT_SECONDS = 5.0;

// A verified client connection to the service, good for exactly one request.
class PipeHandle {
 public:
  explicit PipeHandle(std::unique_ptr<EndpointConnection> connection);
  PipeHandle(PipeHandle&&) noexcept;
  PipeHandle& operator=(PipeHandle&&) noexcept;
  ~PipeHandle();

  // Sends one framed request and returns the unframed response. Throws ServicePipeError:
  // "service_unavailable" when closed or broken, "timeout" when the deadline runs out,
  // "invalid_frame" for an over-long or malformed answer, "message_too_large" for a payload
  // over 65536 bytes. The handle is closed after any failure.
  std::string request(std::string_view payload, const Deadline& deadline);
  // Idempotent.
  void close();
  bool is_closed() const { return connection_ == nullptr; }

 private:
  std::unique_ptr<EndpointConnection> connection_;
};

// Connects to the service endpoint within the deadline and proves that its server is the
// installed service before returning. Waits for a missing or busy endpoint for at most 5 seconds
// (within the deadline), asking the service manager once to start a stopped service. Throws
// ServicePipeError: "timeout", "service_authentication_failed", "service_unavailable".
PipeHandle open_verified_service_pipe(const Deadline& deadline, const ServiceEndpointLocation& location,
                                      ServiceEndpointApi& api);

// Asks the service manager to start the service, but only when the installed executable is the
// expected file and the service is registered as root with exactly the expected command. Throws
// ServicePipeError "service_authentication_failed" when not, EndpointError when the start fails.
void start_stopped_service(const std::filesystem::path& expected_executable, ServiceEndpointApi& api);

}  // namespace quorvan
