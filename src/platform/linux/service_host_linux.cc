/*
 * Hosts the service process on Linux, under systemd or as a standalone daemon. connect() must come
 * first: it refuses a process that no service manager started, then settles whether later states
 * go to sd_notify or to the pid file. Until then report_state() has neither target and does
 * nothing. Stop signals travel from the signal handler through a pipe to a watcher thread, which
 * runs the stop callback outside signal context. The destructor undoes this in a fixed order.
 */
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/daemon_pid_file.h"
#include "platform/linux/daemon_start_token.h"
#include "platform/linux/service_endpoint_linux.h"
#include "platform/service_manager.h"
#include "platform/service_origin.h"
#include "platform/thread_name.h"

namespace quorvan {
namespace {

constexpr const char* SYSLOG_IDENTITY = "quorvan-ai-deskwright";
constexpr char STOP_BYTE = 's';
constexpr char QUIT_BYTE = 'q';

// The write end of the stop pipe, for the signal handler.
std::atomic<int> stop_pipe_write{-1};

// Runs in signal context, so it only loads the atomic and calls write, and it restores errno
// because the interrupted code may be about to read its own.
void on_stop_signal(int) {
  int saved = errno;
  int fd = stop_pipe_write.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t written = ::write(fd, &STOP_BYTE, 1);
  }
  errno = saved;
}

// Whether this process has a terminal: a process a person started rather than a service manager.
bool has_terminal() {
  if (::isatty(STDIN_FILENO)) return true;
  // Standard input may be redirected while a controlling terminal remains; /dev/tty opens only
  // when the process has one.
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether this process belongs to the product's unit (its control group); the main-process check
// comes on top of this.
bool started_by_systemd_unit(const std::string& unit) {
  char* own = nullptr;
  if (sd_pid_get_unit(0, &own) < 0) return false;
  bool ours = own != nullptr && unit == own;
  std::free(own);
  return ours;
}

}  // namespace

// Returns the reason for refusal, and connect() takes an empty result as acceptance. Unit
// membership alone is not enough under systemd: if the main pid is 410, a helper with pid 415 in
// the same control group passes the first check and fails the second. Without systemd, the start
// token is consulted only once the terminal check has passed.
std::string why_not_started_by_service_manager(const ProductServiceLayout& product) {
  if (systemd_is_running()) {
    // Every process of the unit's control group belongs to the unit; only its main process is the service.
    if (!started_by_systemd_unit(product.unit_name)) return "not a process of " + product.unit_name;
    std::optional<std::int64_t> main_pid;
    try {
      main_pid = LinuxServiceEndpointApi(product.unit_name).service_main_pid();
    } catch (const std::exception&) {
      return "the service manager cannot be asked for the main process";
    }
    if (!main_pid || *main_pid != static_cast<std::int64_t>(::getpid())) return "not the main process of " + product.unit_name;
    return "";
  }
  if (has_terminal()) return "started from a terminal";
  return take_daemon_start_token(product.runtime_directory);
}

namespace {

class LinuxServiceHostPlatform : public ServiceHostPlatform {
 public:
  explicit LinuxServiceHostPlatform(ProductServiceLayout product) : product_(std::move(product)) {}

  ~LinuxServiceHostPlatform() override {
    // Signals are ignored and the shared descriptor is cleared before the pipe closes, so that a
    // later signal does not write to a closed or reused descriptor. The join comes before the
    // close because the watcher still reads the pipe. The stop callback must not destroy this
    // object, since a thread cannot join itself.
    if (watcher_.joinable()) {
      struct sigaction ignore{};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGTERM, &ignore, nullptr);
      ::sigaction(SIGINT, &ignore, nullptr);
      stop_pipe_write.store(-1);
      [[maybe_unused]] ssize_t written = ::write(pipe_[1], &QUIT_BYTE, 1);
      watcher_.join();
    }
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    if (pid_file_) pid_file_->release();
  }

  void connect() override {
    const std::string why_not = why_not_started_by_service_manager(product_);
    if (!why_not.empty()) {
      // The audit of a process that tried to become the service.
      ::openlog(SYSLOG_IDENTITY, LOG_PID, LOG_DAEMON);
      ::syslog(LOG_WARNING, "service-run refused: not started by the service manager: %s", why_not.c_str());
      ::closelog();
      throw ServiceControlError("not started by the service manager: " + why_not, SERVICE_ERROR_FAILED_CONTROLLER_CONNECT);
    }
    if (systemd_is_running()) {
      systemd_ = true;
    } else {
      pid_file_ = std::make_unique<DaemonPidFile>(product_.runtime_directory);
    }
    ::openlog(SYSLOG_IDENTITY, LOG_PID, LOG_DAEMON);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
  }

  // Only the first call takes effect; later ones return and keep the first callback. The callback
  // runs on the watcher thread once per stop byte, so two signals can call it twice.
  void set_stop_handler(std::function<void()> on_stop) override {
    if (watcher_.joinable()) return;
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      throw ServiceControlError(std::string("stop pipe: ") + std::strerror(errno), SERVICE_ERROR_REQUEST_FAILED);
    }
    ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    // Published before the handlers are installed, so the first signal already finds the pipe; a
    // byte written before the watcher starts waits there.
    stop_pipe_write.store(pipe_[1]);
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    const int read_end = pipe_[0];
    watcher_ = std::thread([read_end, on_stop = std::move(on_stop)] {
      set_current_thread_name("QuorvanServiceStop");
      char byte = 0;
      while (true) {
        ssize_t size = ::read(read_end, &byte, 1);
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0 || byte == QUIT_BYTE) return;
        on_stop();
      }
    });
  }

  // systemd is told only of running and stop pending, while the pid file receives each state until
  // stopped. Stopped releases the file and latches, so a late report from another thread cannot
  // write a state again. The destructor then calls release() a second time.
  void report_state(std::uint32_t raw_state) override {
    std::lock_guard lock(state_mutex_);
    if (systemd_) {
      if (raw_state == RAW_SERVICE_RUNNING) sd_notify(0, "READY=1");
      if (raw_state == RAW_SERVICE_STOP_PENDING) sd_notify(0, "STOPPING=1");
      return;
    }
    if (!pid_file_ || stopped_) return;
    stopped_ = raw_state == RAW_SERVICE_STOPPED;
    if (stopped_) pid_file_->release();
    else pid_file_->set_state(raw_state);
  }

  void write_event(const std::string& text, bool error) override {
    ::syslog(error ? LOG_ERR : LOG_INFO, "%s", text.c_str());
  }

 private:
  ProductServiceLayout product_;
  bool systemd_ = false;
  std::mutex state_mutex_;
  bool stopped_ = false;  // no state is reported after stopped
  std::unique_ptr<DaemonPidFile> pid_file_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<ServiceHostPlatform> make_service_host_platform(const ProductServiceLayout& product) {
  return std::make_unique<LinuxServiceHostPlatform>(product);
}

}  // namespace quorvan
