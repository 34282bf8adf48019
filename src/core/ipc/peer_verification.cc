#include "core/ipc/peer_verification.h"

#include <exception>

#include "core/ipc/service_endpoint_location.h"
#include "core/ipc/service_pipe_errors.h"
#include "platform/endpoint_message_sender.h"
#include "platform/path_key.h"

namespace quorvan {

void RetainedIdentity::close() {
  while (!handles_.empty()) handles_.pop_back();
}

std::string path_key(const std::filesystem::path& path) { return path_comparison_key(path); }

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

namespace {

// Runs one check; a refusal passes as it is, any other failure becomes a refusal for `reason`
// with the failure nested.
template <typename Check>
auto refusing(const char* reason, Check check) -> decltype(check()) {
  try {
    return check();
  } catch (const ClientRefusedError&) {
    throw;
  } catch (const std::exception&) {
    std::throw_with_nested(ClientRefusedError(reason));
  }
}

}  // namespace

AdmittedClient admit_client(ServiceEndpointApi& api, const EndpointConnection& connection,
                            const std::filesystem::path& expected_executable) {
  AdmittedClient client;
  client.peer = refusing("peer_unknown", [&] { return connection.peer(); });
  if (client.peer.pid <= 0) throw ClientRefusedError("peer_unknown");
  // Pinned first, so that every fact below belongs to the process that connected.
  std::unique_ptr<ProcessHandle> process = refusing("process_gone", [&] { return api.open_peer_process(connection); });
  client.process = process.get();
  client.retained.hold(std::move(process));
  if (client.peer.uid != 0 && !api.is_regular_account(client.peer.uid)) throw ClientRefusedError("system_account");
  RetainedImage running = refusing("image_unreadable", [&] { return api.open_process_image(*client.process); });
  RetainedImage installed = refusing("installed_executable_unsafe", [&] {
    return open_image_identity(api, expected_executable, CLIENT_REFUSED);
  });
  const bool image_ok = same_file(running, installed);
  client.installed = installed.identity;
  client.installed_path = installed.final_path;
  client.retained.hold(std::move(running.handle));
  client.retained.hold(std::move(installed.handle));
  if (!image_ok) throw ClientRefusedError("not_installed_executable");
  return client;
}

void verify_admitted_client(ServiceEndpointApi& api, const EndpointConnection& connection, const AdmittedClient& client) {
  if (client.process == nullptr) throw ClientRefusedError("not_admitted");
  // A descriptor handed on to another process (a child after fork, or anyone it was passed to)
  // does not speak for the process that connected.
  auto* sender = dynamic_cast<const EndpointMessageSender*>(&connection);
  if (sender != nullptr && sender->message_sender() != client.peer.pid) {
    throw ClientRefusedError("sender_not_connecting_process");
  }
  if (!api.is_regular_account(client.peer.uid)) throw ClientRefusedError("not_regular_account");
  // The process may have executed another program since it connected.
  RetainedImage running = refusing("image_unreadable", [&] { return api.open_process_image(*client.process); });
  if (running.kind != FileKind::regular || running.link_count != 1 ||
      path_key(running.final_path) != path_key(client.installed_path) || running.identity != client.installed) {
    throw ClientRefusedError("executable_changed");
  }
  const LoginSession session =
      refusing("session_unknown", [&] { return api.peer_login_session(connection, *client.process); });
  const bool session_ok = session.state == LoginSessionState::no_login_manager ||
                          (session.state == LoginSessionState::active_local && session.uid == client.peer.uid);
  if (!session_ok) throw ClientRefusedError("session_not_active_local");
  // The facts above belong to the connecting process only while it still runs.
  if (!client.process->running()) throw ClientRefusedError("process_gone");
}

RetainedIdentity verify_client_identity(ServiceEndpointApi& api, const EndpointConnection& connection,
                                        const std::filesystem::path& expected_executable) {
  AdmittedClient client = admit_client(api, connection, expected_executable);
  verify_admitted_client(api, connection, client);
  return std::move(client.retained);
}

namespace {

// The server is the process the service manager runs as the registered service: registered for
// the privileged account with exactly the expected command, running, under the pipe server's id.
void verify_service_by_manager(ServiceEndpointApi& api, const EndpointConnection& connection,
                               const std::filesystem::path& expected_executable) {
  const PeerCredentials peer = connection.peer();
  if (peer.pid <= 0) throw ServicePipeError(SERVICE_REFUSED);
  const std::optional<ServiceRegistration> registration = api.service_registration();
  if (!registration || registration->account != PRIVILEGED_SERVICE_ACCOUNT ||
      registration->arguments != expected_service_command(expected_executable)) {
    throw ServicePipeError(SERVICE_REFUSED);
  }
  const std::optional<std::int64_t> main_pid = api.service_main_pid();
  if (!main_pid || *main_pid <= 0 || *main_pid != peer.pid) throw ServicePipeError(SERVICE_REFUSED);
}

}  // namespace

void verify_service_identity(ServiceEndpointApi& api, const EndpointConnection& connection,
                             const std::filesystem::path& expected_executable) {
  try {
    if (api.service_vouched_by_manager()) {
      verify_service_by_manager(api, connection, expected_executable);
      return;
    }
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
