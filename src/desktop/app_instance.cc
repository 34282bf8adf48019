/*
 * Keeps one running instance reachable over a loopback port, so that a second launch can ask it to
 * come forward or to quit. A serving thread accepts connections and turns their words into
 * callbacks; requests that arrive before the callbacks are set and activated wait as pending
 * flags. The listener, callbacks and flags are shared under one lock, which is released before a
 * callback runs. The asking side connects to the same port, sends a word and, for a shutdown,
 * waits for the answered process to end.
 */
#include "desktop/app_instance.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/deadline.h"
#include "desktop/instance_debug_log.h"
#include "desktop/loopback_socket.h"

namespace quorvan {
namespace {

constexpr std::size_t REQUEST_BYTES = 64;
constexpr double CONNECTION_READ_SECONDS = 1.0;
constexpr double SHUTDOWN_STEP_SECONDS = 0.5;

}  // namespace

// Case and surrounding blanks do not matter, so the "focus\n" sent by notify_existing matches. Any
// other word becomes none, which handle_connection ignores.
AppInstanceRequest parse_app_instance_request(std::string_view bytes) {
  std::string word = ascii_lower(strip_blanks(bytes));
  if (word == "focus") return AppInstanceRequest::focus;
  if (word == "shutdown") return AppInstanceRequest::shutdown;
  return AppInstanceRequest::none;
}

AppInstanceCoordinator::~AppInstanceCoordinator() {
  release_server(1.0);
  // A callback still running past the release budget is waited for: the thread uses this object.
  if (server_thread_.joinable()) {
    // A thread cannot join itself, so when the destructor runs on the serving thread it detaches
    // instead.
    if (server_thread_.get_id() == std::this_thread::get_id())
      server_thread_.detach();
    else
      server_thread_.join();
  }
}

// Turns false as soon as a release begins, even if the serving thread is still finishing a
// callback.
bool AppInstanceCoordinator::listening() const {
  std::lock_guard guard(lock_);
  return listener_ >= 0;
}

bool AppInstanceCoordinator::start_server() {
  std::lock_guard guard(lock_);
  if (listener_ >= 0) return true;
  if (server_thread_.joinable()) {
    // A serving thread left behind by a timed-out release must end before a new one starts.
    if (serving_) return false;
    // serve clears serving_ as its last act under the lock, so with the lock held here the thread
    // no longer needs it and the join cannot deadlock.
    server_thread_.join();
  }
  int fd = listen_loopback(port_, 5);
  if (fd < 0) return false;
  // Both fields are set before the thread exists, and the lock is held until return, so the
  // thread's first check sees its own descriptor in listener_.
  listener_ = fd;
  serving_ = true;
  server_thread_ = std::thread([this, fd] { serve(fd); });
  debug_instance_event("server-listening");
  return true;
}

// Serves for as long as listener_ still holds this thread's descriptor; release_server ends that
// by storing -1. Connections from another user's processes are dropped without being read.
void AppInstanceCoordinator::serve(int listener) {
  accept_loopback_connections(
      listener,
      [&] {
        std::lock_guard guard(lock_);
        return listener_ == listener;
      },
      [&](int connection) {
        if (loopback_peer_uid(connection) == static_cast<long>(::getuid())) handle_connection(connection);
      });
  ::close(listener);
  // The descriptor is closed before serving_ is cleared, so whoever sees serving_ false can listen
  // on the port again.
  std::lock_guard guard(lock_);
  serving_ = false;
  changed_.notify_all();
}

void AppInstanceCoordinator::handle_connection(int connection) {
  char buffer[REQUEST_BYTES];
  // One receive per connection, of at most 64 bytes. A closed peer, an error and the one-second
  // limit all end the connection without a request.
  ssize_t got = receive_once(connection, buffer, sizeof buffer, Deadline::after(CONNECTION_READ_SECONDS));
  if (got <= 0) return;
  std::string word = ascii_lower(strip_blanks(std::string_view(buffer, static_cast<std::size_t>(got))));
  debug_instance_event("server-request=" + byte_string_literal(word));
  AppInstanceRequest request = parse_app_instance_request(word);
  if (request == AppInstanceRequest::shutdown) {
    // The process id goes out before the callback runs, because request_existing_shutdown needs it
    // to wait for the exit. The flags keep a vanished or slow peer from raising SIGPIPE or
    // blocking this thread.
    std::string answer = std::to_string(::getpid()) + "\n";
    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    request_shutdown();
  } else if (request == AppInstanceRequest::focus) {
    request_focus();
  }
}

void AppInstanceCoordinator::request_focus() {
  std::function<void()> callback;
  {
    std::lock_guard guard(lock_);
    if (!focus_callback_ || !callbacks_ready_) {
      // A flag, not a count: several early requests lead to a single callback later.
      pending_focus_ = true;
      return;
    }
    // Copied under the lock and called after it is released, so the callback may use this object,
    // for example to release the server, without deadlocking.
    callback = focus_callback_;
  }
  callback();
}

void AppInstanceCoordinator::request_shutdown() {
  std::function<void()> callback;
  {
    std::lock_guard guard(lock_);
    if (!shutdown_callback_ || !callbacks_ready_) {
      pending_shutdown_ = true;
      debug_instance_event("shutdown-queued");
      return;
    }
    callback = shutdown_callback_;
  }
  callback();
  debug_instance_event("shutdown-callback");
}

// A request already waiting is delivered at once on the caller's thread, provided callbacks are
// activated. An empty callback leaves it pending.
void AppInstanceCoordinator::set_focus_callback(std::function<void()> callback) {
  std::function<void()> run_now;
  {
    std::lock_guard guard(lock_);
    focus_callback_ = std::move(callback);
    if (pending_focus_ && callbacks_ready_ && focus_callback_) {
      pending_focus_ = false;
      run_now = focus_callback_;
    }
  }
  if (run_now) run_now();
}

void AppInstanceCoordinator::set_shutdown_callback(std::function<void()> callback) {
  std::function<void()> run_now;
  {
    std::lock_guard guard(lock_);
    shutdown_callback_ = std::move(callback);
    if (pending_shutdown_ && callbacks_ready_ && shutdown_callback_) {
      pending_shutdown_ = false;
      run_now = shutdown_callback_;
    }
  }
  if (run_now) {
    run_now();
    debug_instance_event("shutdown-callback");
  }
}

// Opens the gate for callbacks and delivers what has queued up, focus before shutdown. A pending
// request whose callback is not yet set stays pending until the setter delivers it.
void AppInstanceCoordinator::activate_callbacks() {
  std::function<void()> focus, shutdown;
  {
    std::lock_guard guard(lock_);
    callbacks_ready_ = true;
    debug_instance_event("callbacks-activated");
    if (pending_focus_ && focus_callback_) {
      pending_focus_ = false;
      focus = focus_callback_;
    }
    if (pending_shutdown_ && shutdown_callback_) {
      pending_shutdown_ = false;
      shutdown = shutdown_callback_;
    }
  }
  if (focus) focus();
  if (shutdown) {
    shutdown();
    debug_instance_event("shutdown-callback");
  }
}

bool AppInstanceCoordinator::release_server(double timeout) {
  std::unique_lock guard(lock_);
  if (listener_ >= 0) {
    // Wakes the blocked accept; the serving thread closes the descriptor as it leaves.
    ::shutdown(listener_, SHUT_RDWR);
    // Makes serve's check fail once its accept has been woken.
    listener_ = -1;
  }
  bool was_active = callbacks_ready_ || focus_callback_ || shutdown_callback_ || serving_;
  focus_callback_ = nullptr;
  shutdown_callback_ = nullptr;
  pending_focus_ = pending_shutdown_ = callbacks_ready_ = false;
  if (was_active) debug_instance_event("server-release");
  changed_.notify_all();
  if (!server_thread_.joinable()) return true;
  // Called from a callback on the serving thread itself, waiting would never end; the loop stops
  // after that callback returns.
  if (server_thread_.get_id() == std::this_thread::get_id()) return true;
  Deadline deadline = Deadline::after(std::max(0.0, timeout));
  while (serving_ && !deadline.expired()) {
    // Waiting gives up the lock, which serve needs to clear serving_. Each wait lasts at most 50
    // ms, or less near the deadline.
    changed_.wait_for(guard, std::chrono::milliseconds(std::min<std::uint32_t>(
                                 deadline.remaining_milliseconds(), 50)));
  }
  // The thread stays in server_thread_, so a later release, start_server or the destructor can
  // still join it.
  if (serving_) return false;
  // Taken out under the lock, so a concurrent caller finds nothing to join, and joined with the
  // lock released.
  std::thread finished = std::move(server_thread_);
  guard.unlock();
  finished.join();
  return true;
}

// One deadline covers connecting, sending and draining. The result says that the word was sent,
// not that the other side acted on it.
bool AppInstanceCoordinator::notify_existing(double timeout) const {
  Deadline deadline = Deadline::after(std::max(0.0, timeout));
  int fd = connect_loopback(port_, deadline);
  if (fd < 0) return false;
  bool sent = send_within(fd, "focus\n", deadline);
  // Stay connected until the window closes its end, so it can still see who is asking.
  char drain[REQUEST_BYTES];
  while (sent && receive_once(fd, drain, sizeof drain, deadline) > 0) {
  }
  ::close(fd);
  return sent;
}

bool AppInstanceCoordinator::wait_for_existing(double timeout) const {
  Deadline deadline = Deadline::after(std::max(0.0, timeout));
  while (true) {
    // Each try gets between 0.01 and 0.25 seconds: with 3 seconds left it is 0.25, and a timeout
    // of zero still allows one short try.
    double attempt = std::max(0.01, std::min(0.25, deadline.remaining()));
    if (notify_existing(attempt)) return true;
    if (deadline.expired()) return false;
    double pause = std::min(0.05, deadline.remaining());
    std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    if (deadline.expired()) return false;
  }
}

bool AppInstanceCoordinator::request_existing_shutdown(double timeout) {
  Deadline deadline = Deadline::after(std::max(0.0, timeout));
  // Connecting, sending and receiving each have their own half second, whatever `timeout` is; the
  // deadline governs only the wait for the exit that follows.
  int fd = connect_loopback(port_, Deadline::after(SHUTDOWN_STEP_SECONDS));
  if (fd < 0) return true;
  char buffer[REQUEST_BYTES];
  ssize_t got = -1;
  if (send_within(fd, "shutdown\n", Deadline::after(SHUTDOWN_STEP_SECONDS)))
    got = receive_once(fd, buffer, sizeof buffer, Deadline::after(SHUTDOWN_STEP_SECONDS));
  ::close(fd);
  if (got <= 0) return true;
  std::optional<long> answered = parse_process_id_answer(std::string_view(buffer, static_cast<std::size_t>(got)));
  if (!answered) return false;
  long process_id = *answered;
  // When this very process answered, waiting for its exit could not succeed, so the end of
  // listening is awaited instead.
  if (process_id == static_cast<long>(::getpid())) {
    while (listening()) {
      if (deadline.expired()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  return wait_for_process_exit(static_cast<pid_t>(process_id), deadline.remaining());
}

bool wait_for_process_exit(pid_t process_id, double timeout) {
  // For kill, zero and negative ids address process groups instead of one process.
  if (process_id <= 0) return false;
  Deadline deadline = Deadline::after(std::max(0.0, timeout));
  while (true) {
    // Signal 0 delivers nothing and only tests for existence. Other errors, such as EPERM, mean
    // that the process is still there.
    if (::kill(process_id, 0) != 0 && errno == ESRCH) return true;
    if (deadline.expired()) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.05, deadline.remaining())));
  }
}

AppInstanceCoordinator& app_instance() {
  // Never destroyed: the serving thread may still run while the process exits.
  static AppInstanceCoordinator* coordinator = new AppInstanceCoordinator();
  return *coordinator;
}

// These functions forward to the one shared coordinator, so the whole process uses the same port,
// callbacks and pending requests.
bool start_app_instance_server() { return app_instance().start_server(); }
bool notify_existing_app(double timeout) { return app_instance().notify_existing(timeout); }
bool wait_for_existing_app(double timeout) { return app_instance().wait_for_existing(timeout); }
void set_focus_callback(std::function<void()> callback) { app_instance().set_focus_callback(std::move(callback)); }
void set_shutdown_callback(std::function<void()> callback) { app_instance().set_shutdown_callback(std::move(callback)); }
void activate_instance_callbacks() { app_instance().activate_callbacks(); }
bool release_app_instance_server(double timeout) { return app_instance().release_server(timeout); }
bool request_existing_app_shutdown(double timeout) { return app_instance().request_existing_shutdown(timeout); }

}  // namespace quorvan
