#pragma once

#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "core/ipc/service_pipe_errors.h"
#include "platform/service_endpoint.h"

namespace quorvan {

// Handles that keep a verified peer's identity pinned until its connection closes.
class RetainedIdentity {
 public:
  RetainedIdentity() = default;
  RetainedIdentity(RetainedIdentity&&) = default;
  RetainedIdentity& operator=(RetainedIdentity&&) = default;
  ~RetainedIdentity() { close(); }
  void hold(std::unique_ptr<HeldHandle> handle) { handles_.push_back(std::move(handle)); }
  // Closes the handles, last opened first. Idempotent.
  void close();
  std::size_t size() const { return handles_.size(); }

 private:
  std::vector<std::unique_ptr<HeldHandle>> handles_;
};

// The form in which two paths are compared, as this system compares file names.
std::string path_key(const std::filesystem::path& path);

// Opens `path` without following links and checks that it is the file itself: its final path
// has the same key as `path`, it is a regular file, and it has exactly one link. Throws
// ServicePipeError(`failure_code`) otherwise; EndpointError when it cannot be opened.
RetainedImage open_image_identity(ServiceEndpointApi& api, const std::filesystem::path& path,
                                  const std::string& failure_code);

// A refused client: code "client_authentication_failed", and the reason the service logs.
class ClientRefusedError : public ServicePipeError {
 public:
  explicit ClientRefusedError(std::string reason, std::source_location where = std::source_location::current())
      : ServicePipeError("client_authentication_failed", where), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// A client taken up at connect time: its process pinned, and the images it was checked against
// held open until its connection closes.
struct AdmittedClient {
  PeerCredentials peer;
  const ProcessHandle* process = nullptr;  // owned by `retained`
  FileIdentity installed;                  // the installed executable as it was checked
  std::filesystem::path installed_path;
  RetainedIdentity retained;
};

// The server's check at connect time, before anything the client sent is read: pins the
// connecting process, closes a system account at once (root and regular users go on), and
// requires the process to run the installed executable file itself (same file, not a copy, link
// or other path). Throws ClientRefusedError.
AdmittedClient admit_client(ServiceEndpointApi& api, const EndpointConnection& connection,
                            const std::filesystem::path& expected_executable);

// The server's check once the request has been read: the request was sent by the admitted
// process itself, which runs under a regular user account, still runs the installed executable
// file, and belongs to that user's active local session where a login manager runs. Throws
// ClientRefusedError.
void verify_admitted_client(ServiceEndpointApi& api, const EndpointConnection& connection, const AdmittedClient& client);

// Both checks in one (for a request already read): the handles to keep open until the
// connection closes. Throws ClientRefusedError (the underlying failure nested where there is one).
RetainedIdentity verify_client_identity(ServiceEndpointApi& api, const EndpointConnection& connection,
                                        const std::filesystem::path& expected_executable);

// The client's check of the server before anything is sent: root, running the installed
// executable with exactly [executable, "service-run"], and the service manager's main process of
// the service where one keeps it. Where the manager vouches for the service (Windows): the
// service registered for LocalSystem with exactly that command, running, as the pipe's server.
// Throws ServicePipeError "service_authentication_failed", or "service_unavailable" when the facts
// cannot be read.
void verify_service_identity(ServiceEndpointApi& api, const EndpointConnection& connection,
                             const std::filesystem::path& expected_executable);

// The registered command of the service: the executable and the service mode word.
std::vector<std::string> expected_service_command(const std::filesystem::path& executable);

}  // namespace quorvan
