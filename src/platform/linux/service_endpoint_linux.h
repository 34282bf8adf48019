#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/service_endpoint.h"

namespace quorvan {

inline constexpr const char* SERVICE_UNIT_NAME = "quorvan-ai-deskwright.service";
inline constexpr const char* LOGIN_DEFS_PATH = "/etc/login.defs";

// The endpoint as an AF_UNIX SOCK_SEQPACKET socket (one frame = one message), peers pinned by
// pidfd, process facts from /proc, sessions from logind and the service from systemd when they run.
class LinuxServiceEndpointApi : public ServiceEndpointApi {
 public:
  // Reads the regular account range from `login_defs` once.
  explicit LinuxServiceEndpointApi(std::string unit_name = SERVICE_UNIT_NAME,
                                   std::filesystem::path login_defs = LOGIN_DEFS_PATH);

  std::unique_ptr<EndpointListener> listen(const std::filesystem::path& path) override;
  std::unique_ptr<EndpointConnection> connect(const std::filesystem::path& path) override;
  std::unique_ptr<ProcessHandle> open_peer_process(const EndpointConnection& connection) override;
  RetainedImage open_process_image(const ProcessHandle& process) override;
  RetainedImage open_image(const std::filesystem::path& path) override;
  std::vector<std::string> process_arguments(const ProcessHandle& process) override;
  bool is_regular_account(std::int64_t uid) override;
  LoginSession login_session(const ProcessHandle& process) override;
  std::optional<std::int64_t> service_main_pid() override;
  std::optional<ServiceRegistration> service_registration() override;
  void start_service() override;

  // Whether the peer's pidfd is taken from the kernel where it offers one (SO_PEERPIDFD, Linux
  // 6.5 and later); off, every peer is pinned the way older kernels need.
  void use_kernel_peer_pidfd(bool use) { kernel_peer_pidfd_ = use; }

 private:
  std::string unit_name_;
  bool kernel_peer_pidfd_ = true;
  std::pair<std::int64_t, std::int64_t> regular_uids_;  // UID_MIN, UID_MAX, read once
};

// When the process `pid` started, in nanoseconds on the boot clock (the start of its clock tick);
// nullopt when it cannot be read.
std::optional<std::uint64_t> process_start_ns(std::int64_t pid);

// Whether systemd is the init system (and so the service manager and logind are there to ask).
bool systemd_is_running();

}  // namespace quorvan
