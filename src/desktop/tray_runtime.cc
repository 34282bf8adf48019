/*
 * Runs the tray from lock to release: run() takes the lock, creates the icon, starts the control
 * server and the optional signal watch, then stays in the icon's loop until it is stopped. Control
 * requests, signals and the exit_app() thread all end in request_exit(), which shares ready_ and
 * exit_requested_ with on_ready() under lock_. Whichever of the two comes second stops the icon,
 * so an early exit request is not lost. After the loop the signal thread ends first, then the
 * control server is released and the exit thread joined.
 */
#include "desktop/tray_runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "desktop/app_instance.h"
#include "core/process_launch.h"
#include "core/runtime_paths.h"
#include "desktop/instance_debug_log.h"
#include "desktop/support_tools_instance.h"
#include "desktop/tray_autostart.h"
#include "desktop/tray_earlier_version.h"
#include "desktop/tray_lock.h"
#include "desktop/tray_log.h"
#include "utils/log.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

constexpr double CONTROL_RELEASE_SECONDS = 1.0;

// The write end of the running tray's signal pipe; the handler only writes one byte to it.
std::atomic<int> signal_write_fd{-1};

// A signal handler may not take locks or log, so this one only passes a byte to the watching
// thread. It restores errno because the interrupted code may be about to read its own value.
void on_termination_signal(int) {
  int saved = errno;
  int fd = signal_write_fd.load();
  if (fd >= 0) {
    char byte = 's';
    // The result can be ignored: the pipe does not block, and if it is full, bytes that request
    // the exit are already waiting.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

struct sigaction previous_term {}, previous_int {};

// Asks the session's support tools window to close. A window that has not started polling
// refuses and is asked again until the time is up, so the request is only made when a window
// holds the instance lock; without one there is nothing to close.
bool close_support_tools_window(double timeout) {
  SupportToolsEndpoint endpoint = support_tools_endpoint(support_tools_session_key());
  if (!lock_file_is_held(endpoint.lock)) return true;
  return request_support_tools_shutdown(timeout);
}

// Call this only from inside a catch block, since std::current_exception() is null elsewhere.
void log_failure(const char* message) {
  root_log().log(LogLevel::error, message, std::source_location::current(), std::current_exception());
}

}  // namespace

TrayRuntime::TrayRuntime(TrayIcon& icon, TrayEnvironment environment)
    : icon_(icon), environment_(std::move(environment)) {
  // Only empty members are filled in, so a caller can replace single parts. An empty prepare stays
  // empty and run() skips that step.
  if (!environment_.hold_lock) environment_.hold_lock = [] { return hold_tray_lock(); };
  if (!environment_.earlier_tray_running) environment_.earlier_tray_running = [] { return earlier_tray_running(); };
  if (!environment_.close_setup_window)
    environment_.close_setup_window = [](double timeout) { return request_existing_app_shutdown(timeout); };
  if (!environment_.close_support_tools) environment_.close_support_tools = close_support_tools_window;
  if (!environment_.control) environment_.control = &tray_control_server();
}

TrayRuntime::~TrayRuntime() {
  stop_termination_watch();
  // Destroying a std::thread that is still joinable ends the process, and this thread also uses
  // the object's members.
  if (exit_app_thread_.joinable()) exit_app_thread_.join();
}

bool TrayRuntime::ready() const {
  std::lock_guard guard(lock_);
  return ready_;
}

bool TrayRuntime::exit_requested() const {
  std::lock_guard guard(lock_);
  return exit_requested_;
}

void TrayRuntime::request_exit() {
  bool stop_now = false;
  {
    std::lock_guard guard(lock_);
    exit_requested_ = true;
    // Read under the same lock that stores the request. Otherwise on_ready() could run between the
    // two steps and neither side would stop the loop.
    stop_now = ready_;
    debug_instance_event(stop_now ? "tray-shutdown-dispatched" : "tray-shutdown-queued");
  }
  if (stop_now) icon_.stop();
}

void TrayRuntime::on_ready() {
  icon_.show();
  bool stop_now = false;
  {
    std::lock_guard guard(lock_);
    ready_ = true;
    debug_instance_event("tray-icon-ready");
    if (exit_requested_) {
      stop_now = true;
      debug_instance_event("tray-shutdown-dispatched");
    }
  }
  if (stop_now) icon_.stop();
}

void TrayRuntime::exit_app() {
  std::lock_guard guard(lock_);
  // A second "Exit app" while the first still closes the windows changes nothing.
  if (exit_app_thread_.joinable()) return;
  // A separate thread keeps the caller free while the two requests use up to 10 seconds each. The
  // thread stays joinable after it finishes, until run() takes it over, so the test above also
  // covers that time.
  exit_app_thread_ = std::thread([this] {
    for (const auto& close : {environment_.close_setup_window, environment_.close_support_tools}) {
      try {
        // The answer is not used: a window that refuses or fails does not keep the tray from
        // exiting.
        close(TRAY_WINDOW_SHUTDOWN_SECONDS);
      } catch (const std::exception&) {
        root_log().log(LogLevel::warning, "A desktop window could not be asked to close.");
      }
    }
    request_exit();
  });
}

void TrayRuntime::stop_termination_watch() {
  if (!signal_thread_.joinable()) return;
  ::sigaction(SIGTERM, &previous_term, nullptr);
  ::sigaction(SIGINT, &previous_int, nullptr);
  // The order matters: the old signal actions are back before the descriptor is withdrawn, and the
  // pipe is closed only after the thread has ended, because the thread still polls and reads it.
  // The 'q' byte ends the thread without requesting an exit.
  signal_write_fd.store(-1);
  char byte = 'q';
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe_[1], &byte, 1);
  signal_thread_.join();
  ::close(signal_pipe_[0]);
  ::close(signal_pipe_[1]);
  signal_pipe_[0] = signal_pipe_[1] = -1;
}

int TrayRuntime::run() {
  // Runs before the lock is taken, so a second tray that is about to leave also does this step.
  if (environment_.prepare) {
    try {
      environment_.prepare();
    } catch (const std::exception&) {
      root_log().log(LogLevel::warning, "The tray could not prepare its log and start-up entries.");
    }
  }
  // Declared first so it is released last.
  std::unique_ptr<HeldLockFile> held = environment_.hold_lock();
  if (!held) return 0;
  if (environment_.earlier_tray_running()) return 0;

  TrayControlServer& control = *environment_.control;
  int exit_code = 0;
  try {
    // The control server can call request_exit() as soon as it starts, before the loop runs; that
    // request waits in exit_requested_ until on_ready().
    icon_.create();
    if (!control.start([this] { request_exit(); })) {
      root_log().log(LogLevel::warning, "The tray control port is already in use.");
      return 1;
    }
    // Non-blocking mode lets the handler return at once and lets the reader below drain the pipe
    // until it is empty. If no pipe can be made, the tray runs without the signal watch.
    if (environment_.handle_termination_signals && ::pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
      // Stored before the handlers are installed, so the first signal already finds the pipe.
      signal_write_fd.store(signal_pipe_[1]);
      struct sigaction action {};
      action.sa_handler = on_termination_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(SIGTERM, &action, &previous_term);
      ::sigaction(SIGINT, &action, &previous_int);
      signal_thread_ = std::thread([this, read_end = signal_pipe_[0]] {
        while (true) {
          pollfd waiting{read_end, POLLIN, 0};
          // A timeout or an interrupted wait leads to a read that finds nothing, then to the next
          // poll; other errors end the watch.
          if (::poll(&waiting, 1, 1000) < 0 && errno != EINTR) return;
          char byte = 0;
          while (::read(read_end, &byte, 1) == 1) {
            if (byte == 'q') return;
            request_exit();
          }
        }
      });
    }
    icon_.run([this] { on_ready(); });
  } catch (const std::exception&) {
    log_failure(TRAY_START_FAILED_MESSAGE);
    exit_code = 1;
  }
  stop_termination_watch();
  control.release(CONTROL_RELEASE_SECONDS);
  {
    // The thread is moved out and the lock dropped before the join, because its last step,
    // request_exit(), takes the same lock; joining while holding it would deadlock. The moved-from
    // member is no longer joinable, so the destructor does not join it again.
    std::unique_lock guard(lock_);
    if (exit_app_thread_.joinable()) {
      std::thread finishing = std::move(exit_app_thread_);
      guard.unlock();
      finishing.join();
    }
  }
  return exit_code;
}

bool running_installed_executable() {
  try {
    auto own = current_executable_path();
    if (!own) return false;
    std::error_code error;
    // Compares the files themselves and not the path text, so a symbolic link to the installed
    // program also matches.
    bool same = fs::equivalent(*own, install_root() / EXECUTABLE_NAME, error);
    return !error && same;
  } catch (const std::exception&) {
    return false;
  }
}

void prepare_installed_tray() {
  // Comes first so that the removals below are written to the tray log.
  configure_tray_logging();
  for (const auto& name : remove_legacy_current_user_startup_values())
    root_log().log(LogLevel::info, "Removed obsolete tray startup value: " + name);
}

}  // namespace quorvan
