#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_status.h"
#include "utils/errors.h"

namespace quorvan {

#ifdef _WIN32
// The service endpoint is the named pipe \\.\pipe\Quorvan.AI.Deskwright.Service.v1.
inline constexpr const char* SERVICE_ENDPOINT_DIRECTORY = "\\\\.\\pipe";
inline constexpr const char* SERVICE_ENDPOINT_NAME = "Quorvan.AI.Deskwright.Service.v1";
// The account the service must be registered to run as.
inline constexpr const char* PRIVILEGED_SERVICE_ACCOUNT = "LocalSystem";
#else
inline constexpr const char* SERVICE_ENDPOINT_DIRECTORY = "/run/quorvan-ai-deskwright";
inline constexpr const char* SERVICE_ENDPOINT_NAME = "service.v1.sock";
inline constexpr const char* PRIVILEGED_SERVICE_ACCOUNT = "root";
#endif

// Why an operation on the service endpoint failed.
enum class EndpointFailure {
  timeout,        // the wait ran out, or the operation was cancelled
  more_data,      // a message longer than the read buffer (never delivered truncated)
  not_found,      // nobody serves the endpoint (no socket, or a stale one)
  busy,           // the endpoint exists but cannot take another connection now
  in_use,         // another live server already holds the endpoint name
  closed,         // the other end closed the connection
  access_denied,  // the system refused to show a fact about another process
  failed,         // any other failure
};

const char* endpoint_failure_name(EndpointFailure failure);

class EndpointError : public OsError {
 public:
  EndpointError(EndpointFailure failure, const std::string& message, int code = 0,
                std::source_location where = std::source_location::current())
      : OsError(message, code, where), failure_(failure) {}
  EndpointFailure failure() const { return failure_; }

 private:
  EndpointFailure failure_;
};

// What the kernel recorded about the process at the other end when the connection was made.
struct PeerCredentials {
  std::int64_t pid = 0;
  std::int64_t uid = -1;
};

// One connected endpoint carrying whole messages. Abstract so tests can substitute it.
class EndpointConnection {
 public:
  virtual ~EndpointConnection() = default;
  // Reads one whole message of at most max_bytes within timeout_ms. Throws EndpointError: timeout
  // (also after cancel), more_data, closed, failed.
  virtual std::string read_message(std::size_t max_bytes, std::uint32_t timeout_ms) = 0;
  // Writes one whole message within timeout_ms. Throws EndpointError: timeout, closed, failed.
  virtual void write_message(std::string_view message, std::uint32_t timeout_ms) = 0;
  // Makes every pending and later read or write fail with timeout. Safe from any thread.
  virtual void cancel() = 0;
  // The peer's process id and user id.
  virtual PeerCredentials peer() const = 0;
};

// The server end of the endpoint.
class EndpointListener {
 public:
  virtual ~EndpointListener() = default;
  // Waits at most timeout_ms for one client; nullptr when none came or after cancel.
  // Throws EndpointError on failure.
  virtual std::unique_ptr<EndpointConnection> accept(std::uint32_t timeout_ms) = 0;
  // Ends a pending accept at once; later accepts return nullptr. Safe from any thread.
  virtual void cancel() = 0;
};

// A file's identity on its filesystem.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};


// Something the system keeps open on the caller's behalf; closing is destruction.
class HeldHandle {
 public:
  virtual ~HeldHandle() = default;
};

// An opened file and the facts read through the open handle; the handle pins the file.
struct RetainedImage {
  std::filesystem::path final_path;  // the path the system resolves for the open handle
  FileIdentity identity;
  FileKind kind = FileKind::other;
  std::uint64_t link_count = 0;
  std::unique_ptr<HeldHandle> handle;
};

// A process pinned so that its id cannot be taken over by another process while held.
class ProcessHandle : public HeldHandle {
 public:
  virtual std::int64_t pid() const = 0;
  // False once the process has ended.
  virtual bool running() const = 0;
};

enum class LoginSessionState {
  no_login_manager,  // no login manager runs on this machine
  active_local,      // the process belongs to the active, local session of `uid`
  not_active_local,  // no session, a remote one, or one in the background
};

struct LoginSession {
  LoginSessionState state = LoginSessionState::no_login_manager;
  std::int64_t uid = -1;
};

// How the service manager has the service registered.
struct ServiceRegistration {
  std::string account;                 // the account it runs as
  std::vector<std::string> arguments;  // the registered command, program first
};

// The operating-system side of the service endpoint and of both peer verifications. Abstract so
// the logic above it runs against substitutes in tests.
class ServiceEndpointApi {
 public:
  virtual ~ServiceEndpointApi() = default;

  // Creates the endpoint at `path`, and its directory when missing. Throws EndpointError in_use
  // when a live server already holds it (a stale endpoint is replaced), failed when the directory
  // is not this process user's own and closed to others, or on any other failure.
  virtual std::unique_ptr<EndpointListener> listen(const std::filesystem::path& path) = 0;
  // Connects to the endpoint at `path`. Throws EndpointError not_found when nobody serves it,
  // busy when it cannot take a connection now, failed otherwise.
  virtual std::unique_ptr<EndpointConnection> connect(const std::filesystem::path& path) = 0;

  // Pins the process at the other end of `connection`. Throws EndpointError when it has gone.
  virtual std::unique_ptr<ProcessHandle> open_peer_process(const EndpointConnection& connection) = 0;
  // Opens the executable image the process runs. Throws EndpointError (access_denied when the
  // system does not show it to this caller).
  virtual RetainedImage open_process_image(const ProcessHandle& process) = 0;
  // Opens `path` itself without following a final symbolic link. Throws EndpointError.
  virtual RetainedImage open_image(const std::filesystem::path& path) = 0;
  // The process's argument vector, program first. Throws EndpointError.
  virtual std::vector<std::string> process_arguments(const ProcessHandle& process) = 0;
  // Whether `uid` is a regular user account (not root, not a system account).
  virtual bool is_regular_account(std::int64_t uid) = 0;
  // The login session the process belongs to.
  virtual LoginSession login_session(const ProcessHandle& process) = 0;
  // The login session of the client at the other end of `connection` (server side, after its
  // first message was read), `process` being that client pinned. Where the system lets the
  // server see the identity the client presents on the connection, both must agree.
  virtual LoginSession peer_login_session(const EndpointConnection& connection, const ProcessHandle& process) {
    (void)connection;
    return login_session(process);
  }

  // True where a client cannot read the service process's own facts (account, image, command
  // line) and the service manager's registration and running record stand for them instead.
  virtual bool service_vouched_by_manager() const { return false; }
  // The service's main process id (0 when it does not run); nullopt when no service manager
  // keeps it. Throws EndpointError when the manager cannot be asked.
  virtual std::optional<std::int64_t> service_main_pid() = 0;
  // The service's registration; nullopt when no service manager keeps it. Throws EndpointError.
  virtual std::optional<ServiceRegistration> service_registration() = 0;
  // Asks the service manager to start the service; a running service is success. Throws
  // EndpointError when refused or when there is no service manager to ask.
  virtual void start_service() = 0;
};

// The implementation for this operating system.
std::unique_ptr<ServiceEndpointApi> make_service_endpoint_api();

}  // namespace quorvan
