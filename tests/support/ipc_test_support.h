#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/service_ipc_server.h"
#include "platform/linux/service_endpoint_linux.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "utils/log.h"

namespace quorvan::testing {

// The real endpoint, with the account rule relaxed so that the test process itself (root in CI)
// may be a client.
class AnyAccountEndpointApi : public LinuxServiceEndpointApi {
 public:
  bool is_regular_account(std::int64_t) override { return true; }
};

// This test program's own executable: what in-process clients run.
std::filesystem::path own_executable();

// Collects the lines logged on one channel.
class LogCapture : public LogHandler, public std::enable_shared_from_this<LogCapture> {
 public:
  static std::shared_ptr<LogCapture> attach(const std::string& channel = SERVICE_IPC_LOG_CHANNEL);
  ~LogCapture() override;
  void handle(const LogRecord& record) override;
  std::vector<std::string> lines() const;
  // Waits up to `seconds` for a line containing `text`.
  bool wait_for(const std::string& text, double seconds = 5.0) const;
  void detach();

 private:
  std::string channel_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A runtime directory in a temporary directory that other users may enter.
class RuntimeDir {
 public:
  RuntimeDir();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path socket() const { return dir_.path() / "service.v1.sock"; }

 private:
  TempDir dir_;
};

// A raw client: connects, sends bytes as one message, reads one message.
struct RawClient {
  int fd = -1;
  explicit RawClient(const std::filesystem::path& socket);
  ~RawClient();
  bool connected() const { return fd >= 0; }
  // False when the server has already closed the connection.
  bool send(const std::string& message) const;
  // The answer, or nullopt when the server closed without one; "timeout" when nothing came.
  std::optional<std::string> receive(int timeout_ms = 5000) const;
  bool timed_out = false;
};

// The server on its own thread, stopped and joined on destruction.
class RunningServer {
 public:
  RunningServer(std::shared_ptr<ServiceEndpointApi> api, std::shared_ptr<RequestProcessor> processor,
                ServiceEndpointLocation location);
  ~RunningServer();
  ServiceIpcServer& server() { return thread_->server(); }
  // Turns the stop predicate true and waits for the accept thread (about a second).
  void stop();
  // Waits until the endpoint exists.
  bool wait_listening(double seconds = 5.0) const;

 private:
  ServiceEndpointLocation location_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ServiceIpcServerThread> thread_;
};

int count_open_descriptors();
int count_threads();

// A child process started with fork and exec, optionally under another user.
struct ChildResult {
  int exit_code = -1;
  std::string out;
};
struct RunAs {
  uid_t uid;
  gid_t gid;
};
ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::optional<RunAs> as = std::nullopt, double timeout_seconds = 20.0);
pid_t spawn_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  std::optional<RunAs> as = std::nullopt);
// SIGTERM, then waits; the exit code.
int stop_child(pid_t pid);

// A regular user account made for one test and removed afterwards (needs root).
class ThrowawayUser {
 public:
  ThrowawayUser();
  ~ThrowawayUser();
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  RunAs as() const { return {uid_, gid_}; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ok_ = false;
  std::string why_;
};

// Skips (or, under CI, fails) a test that needs root.
#define QUORVAN_REQUIRE_ROOT()                                                       \
  do {                                                                               \
    if (::geteuid() != 0) {                                                          \
      if (::quorvan::running_in_ci()) FAIL() << "this test needs root under CI";     \
      GTEST_SKIP() << "needs root to create a throwaway user and run as it";         \
    }                                                                                \
  } while (0)

}  // namespace quorvan::testing
