/*
 * Runs a small loopback server through which a process can be asked to end the tray, and holds the
 * client that asks. Starting binds the port and launches one thread, which accepts connections for
 * as long as listener_ still holds its descriptor; releasing clears that field, wakes the thread
 * and waits for it. lock_ guards the listener, the serving flag and the callback, and changed_
 * reports that the thread has left its loop. The client sends the word, reads a process id back
 * and waits for that process to exit, falling back on a caller-supplied check when nobody answers.
 */
#include "desktop/tray_control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>

#include "desktop/app_instance.h"
#include "core/deadline.h"
#include "desktop/loopback_socket.h"
#include "desktop/tray_lock.h"
#include "utils/log.h"

namespace quorvan {
namespace {

constexpr double CONNECTION_READ_SECONDS = 1.0;
constexpr double SHUTDOWN_STEP_SECONDS = 0.5;

}  // namespace

TrayControlServer::~TrayControlServer() {
  release(1.0);
  // A callback still running past the release budget is waited for: the thread uses this object.
  if (server_thread_.joinable()) {
    if (server_thread_.get_id() == std::this_thread::get_id())
      server_thread_.detach();
    else
      server_thread_.join();
  }
}

bool TrayControlServer::listening() const {
  std::lock_guard guard(lock_);
  return listener_ >= 0;
}

bool TrayControlServer::start(std::function<void()> on_shutdown) {
  std::lock_guard guard(lock_);
  if (listener_ >= 0) return true;
  if (server_thread_.joinable()) {
    // A serving thread left behind by a timed-out release must end before a new one starts.
    if (serving_) return false;
    // Joining with lock_ held cannot deadlock: serving_ turns false in the thread's last locked
    // section, so the thread no longer needs the lock.
    server_thread_.join();
  }
  int fd = listen_loopback(port_, 1);
  if (fd < 0) return false;
  // Set before the thread exists, because its accept loop runs only while listener_ equals its own
  // descriptor and would stop at once on -1.
  listener_ = fd;
  serving_ = true;
  on_shutdown_ = std::move(on_shutdown);
  server_thread_ = std::thread([this, fd] { serve(fd); });
  return true;
}

void TrayControlServer::serve(int listener) {
  accept_loopback_connections(
      listener,
      [&] {
        std::lock_guard guard(lock_);
        return listener_ == listener;
      },
      [&](int connection) {
        // Only this user (or root, who may end any process anyway) may stop the tray.
        long peer = loopback_peer_uid(connection);
        if (peer == static_cast<long>(::getuid()) || peer == 0) handle_connection(connection);
      });
  ::close(listener);
  // The descriptor is closed before serving_ turns false, so whoever sees false can bind the port
  // again.
  std::lock_guard guard(lock_);
  serving_ = false;
  changed_.notify_all();
}

void TrayControlServer::handle_connection(int connection) {
  char buffer[TRAY_CONTROL_REQUEST_BYTES];
  ssize_t got = receive_once(connection, buffer, sizeof buffer, Deadline::after(CONNECTION_READ_SECONDS));
  if (got <= 0) return;
  if (ascii_lower(strip_blanks(std::string_view(buffer, static_cast<std::size_t>(got)))) != "shutdown") return;
  std::string answer = std::to_string(::getpid()) + "\n";
  // The result is not checked: the callback runs even when the answer could not be delivered.
  send_within(connection, answer, Deadline::after(SHUTDOWN_STEP_SECONDS));
  std::function<void()> callback;
  {
    std::lock_guard guard(lock_);
    // Copied so that it runs without lock_. The callback may call release(), which takes the lock
    // and clears on_shutdown_ while the copy is still running. If release() came first, the copy
    // is empty and nothing runs.
    callback = on_shutdown_;
  }
  if (!callback) return;
  // An exception leaving the thread's function would terminate the whole process.
  try {
    callback();
  } catch (const std::exception&) {
    root_log().log(LogLevel::warning, "The tray shutdown request could not be handled.");
  }
}

bool TrayControlServer::release(double timeout) {
  std::unique_lock guard(lock_);
  if (listener_ >= 0) {
    // Wakes the blocked accept; the serving thread closes the descriptor as it leaves.
    ::shutdown(listener_, SHUT_RDWR);
    listener_ = -1;
  }
  on_shutdown_ = nullptr;
  changed_.notify_all();
  if (!server_thread_.joinable()) return true;
  // Called from the callback, the thread cannot wait for itself. It leaves its loop once the
  // callback returns.
  if (server_thread_.get_id() == std::this_thread::get_id()) return true;
  Deadline deadline = Deadline::after(std::max(0.0, timeout));
  while (serving_ && !deadline.expired()) {
    // Waiting gives up lock_, which the serving thread needs to clear serving_. Each wait lasts at
    // most 50 ms before the deadline is looked at again.
    changed_.wait_for(guard, std::chrono::milliseconds(std::min<std::uint32_t>(deadline.remaining_milliseconds(), 50)));
  }
  if (serving_) return false;
  // Moved out so that the join happens without the lock and server_thread_ is free for a later
  // start().
  std::thread finished = std::move(server_thread_);
  guard.unlock();
  finished.join();
  return true;
}

TrayControlServer& tray_control_server() {
  // Never destroyed: the serving thread may still run while the process exits.
  static TrayControlServer* server = new TrayControlServer();
  return *server;
}

bool request_tray_shutdown(double timeout_seconds) {
  return request_tray_shutdown(timeout_seconds, tray_control_server(), [] { return tray_is_running(); });
}

bool request_tray_shutdown(double timeout_seconds, TrayControlServer& own_server,
                           const std::function<bool()>& tray_running) {
  // A negative, infinite or NaN timeout counts as zero.
  Deadline deadline = Deadline::after(std::isfinite(timeout_seconds) ? std::max(0.0, timeout_seconds) : 0.0);
  auto nothing_running = [&] {
    try {
      return !tray_running();
    } catch (const std::exception&) {
      // When the check itself fails, a tray may still be running, so the shutdown is not reported
      // as done.
      return false;
    }
  };
  // Connecting, sending and receiving have half a second each, independent of the overall
  // deadline, so they are tried even with a timeout of 0. The time they use still shortens the
  // final wait.
  int fd = connect_loopback(own_server.port(), Deadline::after(SHUTDOWN_STEP_SECONDS));
  if (fd < 0) return nothing_running();
  char buffer[TRAY_CONTROL_REQUEST_BYTES];
  ssize_t got = -1;
  if (send_within(fd, "shutdown\n", Deadline::after(SHUTDOWN_STEP_SECONDS)))
    got = receive_once(fd, buffer, sizeof buffer, Deadline::after(SHUTDOWN_STEP_SECONDS));
  ::close(fd);
  if (got <= 0) return nothing_running();
  std::optional<long> process_id = parse_process_id_answer(std::string_view(buffer, static_cast<std::size_t>(got)));
  if (!process_id) return false;
  // A process cannot wait for its own exit, so the closed listener stands for the end of the tray
  // here.
  if (*process_id == static_cast<long>(::getpid())) {
    while (own_server.listening()) {
      if (deadline.expired()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  return wait_for_process_exit(static_cast<pid_t>(*process_id), deadline.remaining());
}

}  // namespace quorvan
