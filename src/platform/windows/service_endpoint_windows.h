#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_endpoint.h"
#include "platform/windows/peer_token.h"

namespace quorvan {

// The Windows service name the client checks the pipe's server against.
inline constexpr const char* WINDOWS_SERVICE_NAME = "QuorvanAIDeskwright";
// LocalSystem and Administrators: full access; Authenticated Users: read and write of data and
// attributes and synchronize, never the right to create another instance of the pipe.
inline constexpr const wchar_t* SERVICE_PIPE_SDDL = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100183;;;AU)";
inline constexpr DWORD CLIENT_PIPE_ACCESS = 0x00100183;
// Eight connections served plus one listening.
inline constexpr DWORD MAX_PIPE_INSTANCES = 9;
// One largest frame: 65536 bytes of payload and the 4-byte length.
inline constexpr DWORD PIPE_BUFFER_BYTES = 65540;

// The endpoint as the message-mode named pipe with overlapped I/O; clients verified through their
// process, image file and tokens, the service through the Service Control Manager's record.
class WindowsServiceEndpointApi : public ServiceEndpointApi {
 public:
  explicit WindowsServiceEndpointApi(std::string service_name = WINDOWS_SERVICE_NAME);

  // `path` is the pipe name, \\.\pipe\...
  std::unique_ptr<EndpointListener> listen(const std::filesystem::path& path) override;
  std::unique_ptr<EndpointConnection> connect(const std::filesystem::path& path) override;
  std::unique_ptr<ProcessHandle> open_peer_process(const EndpointConnection& connection) override;
  RetainedImage open_process_image(const ProcessHandle& process) override;
  RetainedImage open_image(const std::filesystem::path& path) override;
  // Not read on Windows (the service manager vouches for the service): throws EndpointError.
  std::vector<std::string> process_arguments(const ProcessHandle& process) override;
  bool is_regular_account(std::int64_t uid) override;
  // Without the pipe there is no presented token to compare: never an active local session.
  LoginSession login_session(const ProcessHandle& process) override;
  // Impersonates the client to read the token it presents, reads its process's primary token,
  // and requires one interactive logon in an active session.
  LoginSession peer_login_session(const EndpointConnection& connection, const ProcessHandle& process) override;
  bool service_vouched_by_manager() const override { return true; }
  std::optional<std::int64_t> service_main_pid() override;
  std::optional<ServiceRegistration> service_registration() override;
  void start_service() override;

  const std::string& service_name() const { return service_name_; }

 protected:
  // The logon type of a logon session (LsaGetLogonSessionData); nullopt when it cannot be read.
  virtual std::optional<std::uint32_t> logon_type(std::uint32_t authentication_low, std::int32_t authentication_high);
  // Whether the terminal session is connected and active (WTSQuerySessionInformationW).
  virtual bool session_is_active(std::uint32_t session_id);

 private:
  PeerToken read_token(HANDLE token, TokenKind kind);
  std::string service_name_;
};

// The registered command split into its arguments when it is written exactly as the standard
// quoting of those arguments writes it (an argument with a blank or tab in double quotes, one
// blank between arguments); otherwise the whole text as the only element.
std::vector<std::string> registered_command_arguments(const std::string& command);

// The Windows error code of the last call, as EndpointError's code.
[[noreturn]] void throw_endpoint_error(EndpointFailure failure, const char* what, DWORD code);

}  // namespace quorvan
