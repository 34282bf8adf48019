#pragma once

// Shared pieces of the Windows service-pipe tests (Windows build only).

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/peer_verification.h"
#include "core/ipc/service_dispatch.h"
#include "core/ipc/service_ipc_server.h"
#include "platform/windows/service_endpoint_windows.h"
#include "platform/windows/wide_text.h"
#include "utils/log.h"

namespace quorvan::testing {

// This test program's own executable: what in-process clients run.
inline std::filesystem::path own_executable() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path);
}

// True when the program runs under Wine (its ntdll exports wine_get_version).
inline bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A pipe directory no other test uses: \\.\pipe\QuorvanTest.<pid>.<n>
inline std::filesystem::path unique_pipe_directory() {
  static std::atomic<int> next{0};
  return std::filesystem::path("\\\\.\\pipe\\QuorvanTest." + std::to_string(::GetCurrentProcessId()) + "." +
                               std::to_string(next++));
}

// The real Win32 endpoint, except for the two facts Wine cannot give: the logon type of a logon
// session (Wine's LsaGetLogonSessionData answers 0 for every session) and the connect state of
// a terminal session (Wine's WTSQuerySessionInformationW(WTSConnectState) fails). Here every
// logon session reads as `logon` and every session as `active`.
class WineLogonStandInApi : public WindowsServiceEndpointApi {
 public:
  explicit WineLogonStandInApi(std::uint32_t logon = LOGON_INTERACTIVE, bool active = true,
                               std::string service_name = WINDOWS_SERVICE_NAME)
      : WindowsServiceEndpointApi(std::move(service_name)), logon_(logon), active_(active) {}

 protected:
  std::optional<std::uint32_t> logon_type(std::uint32_t, std::int32_t) override { return logon_; }
  bool session_is_active(std::uint32_t) override { return active_; }

 private:
  std::uint32_t logon_;
  bool active_;
};

// A client-side endpoint whose Service Control Manager record is given by the test: a service
// registered as `account` with `command`, running under `pid` (0: stopped). It stands in for a
// service the manager started, which a test process cannot be.
class ServiceRecordStandInApi : public WindowsServiceEndpointApi {
 public:
  ServiceRecordStandInApi(std::string account, std::vector<std::string> command, std::int64_t pid)
      : account_(std::move(account)), command_(std::move(command)), pid_(pid) {}
  std::optional<std::int64_t> service_main_pid() override { return pid_; }
  std::optional<ServiceRegistration> service_registration() override {
    return ServiceRegistration{account_, command_};
  }
  void start_service() override { ++starts; }
  int starts = 0;

 private:
  std::string account_;
  std::vector<std::string> command_;
  std::int64_t pid_;
};

// Collects the lines logged on one channel.
class LogCapture : public LogHandler, public std::enable_shared_from_this<LogCapture> {
 public:
  static std::shared_ptr<LogCapture> attach(const std::string& channel = SERVICE_IPC_LOG_CHANNEL) {
    auto capture = std::make_shared<LogCapture>();
    capture->channel_ = channel;
    log_channel(channel).add_handler(capture);
    return capture;
  }
  void detach() { log_channel(channel_).remove_handler(shared_from_this()); }
  void handle(const LogRecord& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(record.message);
    changed_.notify_all();
  }
  bool wait_for(const std::string& text, double seconds = 5.0) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::string channel_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The server on its own thread, stopped and joined on destruction.
class RunningPipeServer {
 public:
  RunningPipeServer(std::shared_ptr<ServiceEndpointApi> api, std::shared_ptr<RequestProcessor> processor,
                    ServiceEndpointLocation location)
      : location_(location) {
    auto stop = stop_;
    thread_ = std::make_unique<ServiceIpcServerThread>(
        std::make_unique<ServiceIpcServer>(std::move(api), std::move(processor), location, [stop] { return stop->load(); }));
  }
  ~RunningPipeServer() { stop(); }
  ServiceIpcServer& server() { return thread_->server(); }
  void stop() {
    stop_->store(true);
    thread_->join();
  }
  // Waits until an instance of the pipe exists.
  bool wait_listening(double seconds = 5.0) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (::WaitNamedPipeW(location_.socket_path().wstring().c_str(), 10) ||
          ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  ServiceEndpointLocation location_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ServiceIpcServerThread> thread_;
};

// A raw client end of the pipe: whole messages in, whole messages out, no verification.
struct RawPipeClient {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  explicit RawPipeClient(const std::filesystem::path& name) {
    pipe = ::CreateFileW(name.wstring().c_str(), CLIENT_PIPE_ACCESS, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    }
  }
  RawPipeClient(const RawPipeClient&) = delete;
  RawPipeClient& operator=(const RawPipeClient&) = delete;
  ~RawPipeClient() {
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
  }
  bool connected() const { return pipe != INVALID_HANDLE_VALUE; }
  bool send(const std::string& message) const {
    DWORD put = 0;
    return ::WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &put, nullptr) && put == message.size();
  }
  // The next message; nullopt when the server closed without one or nothing came in time.
  std::optional<std::string> receive(int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;  // closed
      if (available > 0) break;
      if (std::chrono::steady_clock::now() >= end) {
        timed_out = true;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string buffer(70000, '\0');
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return std::nullopt;
    buffer.resize(got);
    return buffer;
  }
  bool timed_out = false;
};

}  // namespace quorvan::testing
