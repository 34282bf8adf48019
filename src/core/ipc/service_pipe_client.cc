/*
 * Opens a connection to the local service, starting the service once if its endpoint is missing,
 * and checks the peer's identity before a PipeHandle exists to carry a request. The handle then
 * exchanges one framed message for one framed answer per request. A single deadline passes through
 * connecting and each exchange, and transport failures are turned into client errors with the
 * cause nested.
 */
#include "core/ipc/service_pipe_client.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "core/ipc/peer_verification.h"
#include "core/protocol/service_frame.h"
#include "core/ipc/service_pipe_errors.h"

namespace quorvan {

namespace {

// The client's view of a transport failure: the failure's code, with the cause nested.
[[noreturn]] void rethrow_as_client_failure(const EndpointError& error) {
  // Call this only from inside a catch handler: throw_with_nested takes its cause from the
  // exception being handled.
  switch (error.failure()) {
    case EndpointFailure::timeout: std::throw_with_nested(PipeTimeoutError());
    case EndpointFailure::more_data: std::throw_with_nested(ServicePipeError("invalid_frame"));
    default: std::throw_with_nested(ServicePipeError("service_unavailable"));
  }
}

void pause_within(const Deadline& budget, double seconds) {
  double pause = std::min(seconds, budget.remaining());
  if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
}

std::unique_ptr<EndpointConnection> wait_for_service_pipe(const Deadline& deadline,
                                                          const ServiceEndpointLocation& location,
                                                          ServiceEndpointApi& api) {
  // Retrying may end before the caller's deadline, as the recovery timeout caps it.
  const Deadline budget = deadline.narrowed(SERVICE_RECOVERY_TIMEOUT_SECONDS);
  bool start_tried = false;
  for (;;) {
    EndpointFailure last;
    try {
      return api.connect(location.socket_path());
    } catch (const EndpointError& error) {
      last = error.failure();
      if (last != EndpointFailure::not_found && last != EndpointFailure::busy) rethrow_as_client_failure(error);
      // Checked only after a failed connect, so even a spent budget gets one attempt. Only a
      // missing or busy endpoint is retried.
      if (budget.expired()) {
        if (last == EndpointFailure::busy) std::throw_with_nested(PipeTimeoutError());
        std::throw_with_nested(ServicePipeError("service_unavailable"));
      }
    }
    // Done outside the connect handler and at most once per call; later rounds only poll until the
    // started service listens.
    if (last == EndpointFailure::not_found && !start_tried) {
      start_tried = true;
      try {
        start_stopped_service(location.installed_executable, api);
      } catch (const ServicePipeError&) {
        throw;
      } catch (const std::exception&) {
        std::throw_with_nested(ServicePipeError("service_unavailable"));
      }
    }
    // A busy endpoint is polled every 5 ms, a missing one every 100 ms. With 30 ms left, the 100
    // ms pause shrinks to 30 ms and one last connect follows.
    pause_within(budget, last == EndpointFailure::busy ? 0.005 : 0.1);
  }
}

}  // namespace

PipeHandle::PipeHandle(std::unique_ptr<EndpointConnection> connection) : connection_(std::move(connection)) {}
PipeHandle::PipeHandle(PipeHandle&&) noexcept = default;
PipeHandle& PipeHandle::operator=(PipeHandle&&) noexcept = default;
PipeHandle::~PipeHandle() { close(); }

void PipeHandle::close() { connection_.reset(); }

std::string PipeHandle::request(std::string_view payload, const Deadline& deadline) {
  // The connection is null after close(), a failed request or a move from this handle.
  if (!connection_) throw ServicePipeError("service_unavailable");
  try {
    if (deadline.expired()) throw PipeTimeoutError();
    const std::string frame = frame_message(payload, MAX_FRAME_PAYLOAD_BYTES);
    connection_->write_message(frame, deadline.remaining_milliseconds());
    if (deadline.expired()) throw PipeTimeoutError();
    const std::string answer = connection_->read_message(MAX_FRAME_BYTES, deadline.remaining_milliseconds());
    return unframe_message(answer, MAX_FRAME_PAYLOAD_BYTES);
  } catch (const ServicePipeError&) {
    // Every failure drops the connection, so a late answer can't be taken for the reply to a later
    // request.
    close();
    throw;
  } catch (const EndpointError& error) {
    close();
    rethrow_as_client_failure(error);
  } catch (const std::exception&) {
    close();
    std::throw_with_nested(ServicePipeError("service_unavailable"));
  }
}

PipeHandle open_verified_service_pipe(const Deadline& deadline, const ServiceEndpointLocation& location,
                                      ServiceEndpointApi& api) {
  if (deadline.expired()) throw PipeTimeoutError();
  std::unique_ptr<EndpointConnection> connection = wait_for_service_pipe(deadline, location, api);
  // If this throws, the local unique_ptr closes the connection and no request has been sent.
  verify_service_identity(api, *connection, location.installed_executable);
  return PipeHandle(std::move(connection));
}

void start_stopped_service(const std::filesystem::path& expected_executable, ServiceEndpointApi& api) {
  open_image_identity(api, expected_executable, "service_authentication_failed");
  // A registration must match both account and command line. Without one, the start goes ahead
  // only if the manager does not vouch for the service.
  if (std::optional<ServiceRegistration> registration = api.service_registration()) {
    if (registration->account != PRIVILEGED_SERVICE_ACCOUNT ||
        registration->arguments != expected_service_command(expected_executable)) {
      throw ServicePipeError("service_authentication_failed");
    }
  } else if (api.service_vouched_by_manager()) {
    throw ServicePipeError("service_authentication_failed");
  }
  api.start_service();
}

}  // namespace quorvan
