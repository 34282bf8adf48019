/*
 * Keeps one Support Tools instance per user and lets later starts reach it over a Unix socket.
 * Holding the lock file decides who is the owner: acquire either binds the socket and starts a
 * serving thread, or sends the requested tab to the owner and returns null. Requests are one-line
 * JSON objects; a tab goes to the request callback unanswered, while an accepted shutdown is
 * acknowledged. Closing wakes the thread through a pipe, then gives up the listener, the socket
 * file and the lock in that order.
 */
#include "desktop/support_tools_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/runtime_paths.h"
#include "core/strict_json.h"
#include "platform/process_launch.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

constexpr std::size_t ACK_READ_BYTES = 24;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_tab(std::string_view tab) {
  const auto& tabs = SupportToolsInstance::VALID_TABS;
  return std::find(tabs.begin(), tabs.end(), tab) != tabs.end();
}

int poll_milliseconds(const Deadline& deadline) {
  return static_cast<int>(std::min<std::uint32_t>(deadline.remaining_milliseconds(), 60'000));
}

// Creates the socket directory owner-only, or accepts an existing one only when it is a real
// directory of this user that nobody else can write to.
void ensure_private_directory(const std::filesystem::path& directory) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    throw OsError("The Support Tools directory cannot be created.", errno);
  struct stat info {};
  // lstat does not follow links, so a symbolic link placed at this path fails the directory test
  // even if it leads to a private directory. Mode 0755 passes, 0775 does not.
  if (::lstat(directory.c_str(), &info) != 0)
    throw OsError("The Support Tools directory cannot be created.", errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 022) != 0)
    throw RuntimeError("The Support Tools directory is not private to this user.");
}

sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The comparison leaves a byte for the terminator: with the 108 byte sun_path of Linux, 107
  // characters is the longest path.
  if (text.size() >= sizeof address.sun_path)
    throw RuntimeError("The Support Tools socket path is too long.");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The kernel supplies these credentials, so the client has no say in them through the message it
// sends.
bool peer_is_same_user(int connection) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         size == sizeof credentials && credentials.uid == ::getuid();
}

// One connection attempt: connect, send, and with `expect_ack` read the answer.
enum class Attempt { delivered, failed, timed_out };

Attempt attempt_send(const std::filesystem::path& socket_path, std::string_view message,
                     bool expect_ack, const Deadline& deadline) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Attempt::failed;
  // Closes the socket on each return below, and also when unix_address throws for a path that is
  // too long.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_un address = unix_address(socket_path);
  // A missing socket file, a socket nobody listens on and a full backlog all end here as failed,
  // which the caller may retry.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Attempt::failed;
  while (!message.empty()) {
    ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      message.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return Attempt::failed;
    pollfd waiting{fd, POLLOUT, 0};
    if (deadline.expired()) return Attempt::timed_out;
    ::poll(&waiting, 1, poll_milliseconds(deadline));
  }
  // Without an answer, delivered means only that the kernel took the bytes, not that the owner has
  // read or acted on them.
  if (!expect_ack) return Attempt::delivered;
  std::string answer;
  char buffer[ACK_READ_BYTES];
  // Reads until the owner closes the connection or 24 bytes are in, so that the whole answer is
  // compared: an acknowledgement followed by extra bytes counts as failed.
  while (answer.size() < ACK_READ_BYTES) {
    if (deadline.expired()) return Attempt::timed_out;
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, poll_milliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Attempt::timed_out;
    if (ready < 0) return Attempt::failed;
    ssize_t got = ::recv(fd, buffer, ACK_READ_BYTES - answer.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer == SupportToolsInstance::SHUTDOWN_ACK ? Attempt::delivered : Attempt::failed;
}

}  // namespace

std::string support_tools_session_key() { return std::to_string(current_user_id()); }

SupportToolsEndpoint support_tools_endpoint(std::string_view key) {
  // The key becomes part of file names, and digits alone cannot add a path separator or a parent
  // directory.
  if (!all_digits(key)) throw ValueError("Invalid Support Tools session key.");
  const std::string text(key);
  SupportToolsEndpoint endpoint;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or unset XDG_RUNTIME_DIR falls back to the temporary directory. User 1000 then gets
  // quorvan-ai-1000/support-tools-1000.sock there, with the lock file next to it.
  if (runtime && runtime[0] == '/')
    endpoint.directory = std::filesystem::path(runtime) / APPLICATION_DIRECTORY;
  else
    endpoint.directory = std::filesystem::temp_directory_path() / ("quorvan-ai-" + text);
  endpoint.socket = endpoint.directory / ("support-tools-" + text + ".sock");
  endpoint.lock = endpoint.directory / ("support-tools-" + text + ".lock");
  return endpoint;
}

std::string encode_support_tools_request(std::string_view tab) {
  // The word is put into the JSON text without escaping, which works because only the fixed words
  // pass this test.
  if (tab != SupportToolsInstance::CONTROL_SHUTDOWN && !valid_tab(tab))
    throw ValueError("Invalid Support Tools tab.");
  return "{\"tab\":\"" + std::string(tab) + "\"}\n";
}

// Returns the tab or shutdown word of a request, or nullopt for anything else, including extra
// keys. The size limit counts the closing line feed, and a framed message must hold exactly that
// one: two requests sent in one message are refused together.
std::optional<std::string> decode_support_tools_request(std::string_view message, bool line_framed) {
  if (message.size() > SupportToolsInstance::MAX_REQUEST_BYTES) return std::nullopt;
  if (line_framed) {
    if (message.empty() || message.back() != '\n') return std::nullopt;
    message.remove_suffix(1);
    if (message.find('\n') != std::string_view::npos) return std::nullopt;
  }
  try {
    Json document = read_strict_json(message);
    if (!document.is_object() || document.size() != 1 || !document.contains("tab")) return std::nullopt;
    const Json& tab = document["tab"];
    if (!tab.is_string()) return std::nullopt;
    std::string word = tab.get<std::string>();
    if (word == SupportToolsInstance::CONTROL_SHUTDOWN || valid_tab(word)) return word;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool send_support_tools_message(const std::filesystem::path& socket_path, std::string_view message,
                                bool expect_ack, const Deadline& deadline) {
  while (true) {
    // Each round opens a new connection and sends the whole message again. An owner that declines
    // a shutdown closes without answering, which counts as failed here, so its shutdown callback
    // can be asked repeatedly until the deadline.
    Attempt attempt = attempt_send(socket_path, message, expect_ack, deadline);
    if (attempt == Attempt::delivered) return true;
    if (attempt == Attempt::timed_out || deadline.expired()) return false;
    double pause = std::min(SupportToolsInstance::RETRY_INTERVAL_SECONDS, deadline.remaining());
    std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    if (deadline.expired()) return false;
  }
}

std::unique_ptr<SupportToolsInstance> SupportToolsInstance::acquire(std::string_view requested_tab,
                                                                    RequestCallback on_request,
                                                                    ShutdownCallback on_shutdown) {
  if (!valid_tab(requested_tab)) throw ValueError("Invalid Support Tools tab.");
  const std::string key = support_tools_session_key();
  SupportToolsEndpoint endpoint = support_tools_endpoint(key);
  ensure_private_directory(endpoint.directory);
  std::unique_ptr<HeldLockFile> held = try_hold_lock_file(endpoint.lock);
  // Someone else holds the lock. The result of the send is not looked at, so null means that
  // another owner exists, not that it received the tab.
  if (!held) {
    send_support_tools_message(endpoint.socket, encode_support_tools_request(requested_tab), false,
                               Deadline::after(REQUEST_DEADLINE_SECONDS));
    return nullptr;
  }
  // Built before the old file is removed, so a path that is too long throws while the directory is
  // still unchanged.
  sockaddr_un address = unix_address(endpoint.socket);
  // The lock is ours, so a socket file left here belongs to an instance that has ended.
  if (::unlink(endpoint.socket.c_str()) != 0 && errno != ENOENT)
    throw OsError("The Support Tools socket cannot be replaced.", errno);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) throw OsError("The Support Tools socket cannot be created.", errno);
  // The mode is set between bind and listen because no client can connect until listen has run.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(endpoint.socket.c_str(), 0600) != 0 || ::listen(listener, 5) != 0) {
    // Saved first, since close and unlink may overwrite errno.
    int error = errno;
    ::close(listener);
    ::unlink(endpoint.socket.c_str());
    throw OsError("The Support Tools socket cannot be created.", error);
  }
  std::unique_ptr<SupportToolsInstance> instance(new SupportToolsInstance(
      std::move(endpoint), std::move(held), listener, std::move(on_request), std::move(on_shutdown)));
  return instance;
}

SupportToolsInstance::SupportToolsInstance(SupportToolsEndpoint endpoint,
                                           std::unique_ptr<HeldLockFile> lock, int listener,
                                           RequestCallback on_request, ShutdownCallback on_shutdown)
    : endpoint_(std::move(endpoint)),
      lock_file_(std::move(lock)),
      listener_(listener),
      on_request_(std::move(on_request)),
      on_shutdown_(std::move(on_shutdown)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = errno;
    // The destructor does not run for an object whose constructor throws, so the listener, the
    // socket file and the lock are given up here.
    release_resources();
    throw OsError("The Support Tools socket cannot be created.", error);
  }
  try {
    // Started last because the loop uses the listener, the pipe and the callbacks at once.
    thread_ = std::thread([this] { listen_loop(); });
  } catch (...) {
    release_resources();
    throw;
  }
}

SupportToolsInstance::~SupportToolsInstance() {
  close();
  // Still joinable when close ran on the serving thread, which cannot join itself. In the usual
  // case the join comes before the pipe is closed, as the loop polls its read end.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void SupportToolsInstance::listen_loop() {
  while (true) {
    {
      std::lock_guard guard(lock_);
      // A shutdown handled by serve may have closed the instance on this very thread, leaving
      // listener_ at -1; this test ends the loop before that value is polled.
      if (closed_) return;
    }
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = ::poll(waiting, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accepting, so closing wins over a connection that is waiting at the same
    // moment.
    if (waiting[1].revents != 0) return;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) continue;
    if (peer_is_same_user(connection)) serve(connection);
    ::close(connection);
  }
}

// Handles one connection on the serving thread, so others wait in the backlog meanwhile. A client
// that closes or runs out of time before its line feed is dropped without an answer.
void SupportToolsInstance::serve(int connection) {
  Deadline deadline = Deadline::after(REQUEST_DEADLINE_SECONDS);
  std::string message;
  // The extra byte lets an oversized message be noticed: reading stops at MAX_REQUEST_BYTES + 1
  // and decoding refuses it. It also keeps the recv size at 1 or more, since a size of 0 would
  // look like a closed peer.
  char buffer[MAX_REQUEST_BYTES + 1];
  while (message.find('\n') == std::string::npos && message.size() <= MAX_REQUEST_BYTES) {
    pollfd waiting{connection, POLLIN, 0};
    int ready = ::poll(&waiting, 1, poll_milliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return;
    ssize_t got = ::recv(connection, buffer, sizeof buffer - message.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return;
    message.append(buffer, static_cast<std::size_t>(got));
  }
  std::optional<std::string> request = decode_support_tools_request(message, true);
  if (!request) return;
  if (*request != CONTROL_SHUTDOWN) {
    try {
      if (on_request_) on_request_(*request);
    } catch (...) {
    }
    return;
  }
  bool accepted = false;
  try {
    if (on_shutdown_) {
      accepted = on_shutdown_();
    } else {
      // On this thread close skips the join and releases everything at once, so the
      // acknowledgement goes out after the lock is free. The accepted connection has its own
      // descriptor and stays usable. With a callback, the answer says only that the callback
      // returned true.
      close();
      accepted = true;
    }
  } catch (...) {
    accepted = false;
  }
  if (!accepted) return;
  // A new deadline, because the callback may have used up the time of the first.
  Deadline send_deadline = Deadline::after(REQUEST_DEADLINE_SECONDS);
  std::string_view answer = SHUTDOWN_ACK;
  while (!answer.empty() && !send_deadline.expired()) {
    ssize_t sent = ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      answer.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd waiting{connection, POLLOUT, 0};
      ::poll(&waiting, 1, poll_milliseconds(send_deadline));
    } else {
      return;
    }
  }
}

void SupportToolsInstance::close() {
  {
    std::lock_guard guard(lock_);
    // A second caller returns at once, perhaps before the first has finished releasing;
    // wait_closed is the way to wait for that.
    if (closed_) return;
    closed_ = true;
  }
  // The loop polls without a timeout, so it needs this byte to notice the closing.
  if (wake_[1] >= 0) {
    [[maybe_unused]] ssize_t written = ::write(wake_[1], "x", 1);
  }
  // Joined without holding lock_, because the loop takes that lock on each round and the two would
  // otherwise wait for each other.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  release_resources();
}

void SupportToolsInstance::release_resources() {
  std::lock_guard guard(lock_);
  // Runs its steps once, however many paths lead here. closed_ is set too, for the constructor's
  // failure paths that never went through close.
  if (released_) return;
  released_ = true;
  closed_ = true;
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  // The socket file goes before the lock, so a new owner's socket is never removed.
  ::unlink(endpoint_.socket.c_str());
  lock_file_.reset();
  closed_event_.notify_all();
}

// Waits for released_ rather than closed_, so true means that the socket file and the lock have
// been given up. A negative timeout counts as 0, and the state is rechecked at least about every
// 50 ms.
bool SupportToolsInstance::wait_closed(double timeout) {
  std::unique_lock guard(lock_);
  Deadline deadline = Deadline::after(std::max(0.0, timeout));
  while (!released_ && !deadline.expired())
    closed_event_.wait_for(guard, std::chrono::milliseconds(std::min<std::uint32_t>(
                                      deadline.remaining_milliseconds(), 50)));
  return released_;
}

// Returns true only after the acknowledgement. With no instance running, connecting fails and is
// retried until the timeout, so false does not tell a refusal from an absent owner.
bool request_support_tools_shutdown(double timeout) {
  try {
    std::string key = support_tools_session_key();
    if (!all_digits(key)) return false;
    SupportToolsEndpoint endpoint = support_tools_endpoint(key);
    return send_support_tools_message(endpoint.socket,
                                      encode_support_tools_request(SupportToolsInstance::CONTROL_SHUTDOWN),
                                      true, Deadline::after(std::max(0.0, timeout)));
  } catch (const std::exception&) {
    return false;
  }
}

bool request_current_session_support_tools_shutdown_for_installer(double timeout) {
  return request_support_tools_shutdown(timeout);
}

}  // namespace quorvan
