#include "core/ipc/peer_verification.h"

#include <exception>

#include "core/ipc/service_endpoint_location.h"
#include "core/ipc/service_pipe_errors.h"

namespace quorvan {

void RetainedIdentity::close() {
  while (!handles_.empty()) handles_.pop_back();
}

std::string path_key(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

RetainedImage open_image_identity(ServiceEndpointApi& api, const std::filesystem::path& path,
                                  const std::string& failure_code) {
  RetainedImage image = api.open_image(path);
  if (path_key(image.final_path) != path_key(path) || image.kind != FileKind::regular || image.link_count != 1) {
    throw ServicePipeError(failure_code);
  }
  return image;
}

namespace {

constexpr const char* CLIENT_REFUSED = "client_authentication_failed";
constexpr const char* SERVICE_REFUSED = "service_authentication_failed";

bool same_file(const RetainedImage& running, const RetainedImage& installed) {
  return running.kind == FileKind::regular && running.link_count == 1 &&
         path_key(running.final_path) == path_key(installed.final_path) && running.identity == installed.identity;
}

}  // namespace

std::vector<std::string> expected_service_command(const std::filesystem::path& executable) {
  return {executable.string(), SERVICE_RUN_MODE};
}

RetainedIdentity verify_client_identity(ServiceEndpointApi& api, const EndpointConnection& connection,
                                        const std::filesystem::path& expected_executable) {
  RetainedIdentity retained;
  try {
    const PeerCredentials peer = connection.peer();
    if (peer.pid <= 0 || !api.is_regular_account(peer.uid)) throw ServicePipeError(CLIENT_REFUSED);
    std::unique_ptr<ProcessHandle> process = api.open_peer_process(connection);
    const ProcessHandle& pinned = *process;
    retained.hold(std::move(process));
    RetainedImage running = api.open_process_image(pinned);
    RetainedImage installed = open_image_identity(api, expected_executable, CLIENT_REFUSED);
    const bool image_ok = same_file(running, installed);
    retained.hold(std::move(running.handle));
    retained.hold(std::move(installed.handle));
    if (!image_ok) throw ServicePipeError(CLIENT_REFUSED);
    const LoginSession session = api.login_session(pinned);
    const bool session_ok = session.state == LoginSessionState::no_login_manager ||
                            (session.state == LoginSessionState::active_local && session.uid == peer.uid);
    // The facts above belong to the connecting process only while it still runs.
    if (!session_ok || !pinned.running()) throw ServicePipeError(CLIENT_REFUSED);
  } catch (const ServicePipeError& error) {
    if (error.code() == CLIENT_REFUSED) throw;
    std::throw_with_nested(ServicePipeError(CLIENT_REFUSED));
  } catch (const std::exception&) {
    std::throw_with_nested(ServicePipeError(CLIENT_REFUSED));
  }
  return retained;
}

void verify_service_identity(ServiceEndpointApi& api, const EndpointConnection& connection,
                             const std::filesystem::path& expected_executable) {
  try {
    const PeerCredentials peer = connection.peer();
    if (peer.pid <= 0 || peer.uid != 0) throw ServicePipeError(SERVICE_REFUSED);
    std::unique_ptr<ProcessHandle> process = api.open_peer_process(connection);
    RetainedImage installed = open_image_identity(api, expected_executable, SERVICE_REFUSED);
    try {
      RetainedImage running = api.open_process_image(*process);
      if (!same_file(running, installed)) throw ServicePipeError(SERVICE_REFUSED);
    } catch (const EndpointError& error) {
      // An unprivileged client may not look at root's executable image; the root-only endpoint
      // directory, the root owner, the command line and the service manager's record then stand for it.
      if (error.failure() != EndpointFailure::access_denied) throw;
    }
    if (api.process_arguments(*process) != expected_service_command(expected_executable)) {
      throw ServicePipeError(SERVICE_REFUSED);
    }
    if (std::optional<std::int64_t> main_pid = api.service_main_pid()) {
      if (*main_pid <= 0 || *main_pid != peer.pid) throw ServicePipeError(SERVICE_REFUSED);
    }
    if (!process->running()) throw ServicePipeError(SERVICE_REFUSED);
  } catch (const ServicePipeError&) {
    throw;
  } catch (const std::exception&) {
    std::throw_with_nested(ServicePipeError("service_unavailable"));
  }
}

}  // namespace quorvan
