#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// The form in which two paths are compared: lexically normal, without trailing separators.
// Paths are compared case-sensitively, as this system's file names are.
std::string path_key(const std::filesystem::path& path);

// Opens `path` without following links and checks that it is the file itself: its final path
// has the same key as `path`, it is a regular file, and it has exactly one link. Throws
// ServicePipeError(`failure_code`) otherwise; EndpointError when it cannot be opened.
RetainedImage open_image_identity(ServiceEndpointApi& api, const std::filesystem::path& path,
                                  const std::string& failure_code);

// The server's check of a connected client: a regular user account, running the installed
// executable file itself (same file, not a copy, link or other path), in the active local
// session of that user where a login manager runs, pinned so its process id cannot be reused
// meanwhile. Throws ServicePipeError "client_authentication_failed" (with the underlying failure
// nested) otherwise. The returned handles stay open until the connection closes.
RetainedIdentity verify_client_identity(ServiceEndpointApi& api, const EndpointConnection& connection,
                                        const std::filesystem::path& expected_executable);

// The client's check of the server before anything is sent: root, running the installed
// executable with exactly [executable, "service-run"], and the service manager's main process of
// the service where one keeps it. Throws ServicePipeError "service_authentication_failed", or
// "service_unavailable" when the facts cannot be read.
void verify_service_identity(ServiceEndpointApi& api, const EndpointConnection& connection,
                             const std::filesystem::path& expected_executable);

// The registered command of the service: the executable and the service mode word.
std::vector<std::string> expected_service_command(const std::filesystem::path& executable);

}  // namespace quorvan
