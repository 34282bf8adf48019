/*
 * Carries messages between a service and its local clients over a Unix sequenced-packet socket,
 * and finds out who is at the other end. A server listens and accepts connections, reads the
 * peer's credentials and pins its process with a pidfd; that handle then leads to its executable,
 * arguments and login session. Facts looked up by pid are used only after the pinned process is
 * seen to be still running, since a pid may be reused. A second part asks systemd over the system
 * bus for the service's main process and registration, and can start it. Failures surface as
 * EndpointError.
 */
#include "platform/linux/service_endpoint_linux.h"

#include "platform/endpoint_message_sender.h"
#include "platform/linux/system_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quorvan {

namespace {

// The default argument reads errno at the call itself, before building the message can change it.
// Callers whose error comes as a return value, or who clean up first, pass the code explicitly.
[[noreturn]] void fail(EndpointFailure failure, const char* what, int code = errno) {
  throw EndpointError(failure, std::string(what) + ": " + std::strerror(code), code);
}

// Sole owner of a descriptor, closed on destruction; -1 stands for none. Moving leaves the source
// at -1, so a descriptor is not closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the old descriptor before taking the new one, so it must not be given the number it
  // already holds.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The path has to fit with its terminator: sun_path holds 108 bytes on Linux, so 107 characters
// pass and 108 are refused. An empty path is refused as well, since Linux would bind it to an
// automatic abstract name instead of a file.
sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    throw EndpointError(EndpointFailure::failed, "endpoint path too long", ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `end`, for poll.
int poll_budget(SteadyClock::time_point end) {
  // A deadline that has passed gives 0, not a negative number, which poll would take as "wait
  // forever". The upper clamp keeps a very long wait within poll's int. Fractions are cut: 0.9 ms
  // left gives 0, a single check without waiting.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Waits for `events` on fd until `end`; false on time-out.
bool wait_for(int fd, short events, SteadyClock::time_point end) {
  // The budget is worked out again on each round, so signals that interrupt poll cannot stretch
  // the wait. True may also mean a hang-up or an error on the socket; the caller's next socket
  // call tells which.
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, poll_budget(end));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) fail(EndpointFailure::failed, "poll");
  }
}

// The kernel recorded these when the connection was made, so they do not follow later changes in
// the peer. On the connecting side they describe the process that called listen.
PeerCredentials read_peer_credentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) fail(EndpointFailure::failed, "SO_PEERCRED");
  return PeerCredentials{credentials.pid, credentials.uid};
}

// The sender's process id the kernel attached to a received message (the listening socket asks
// for it, so every message carries it); 0 when none came.
std::int64_t sender_of(msghdr& message) {
  // Control data that was cut short is not searched; the sender then counts as unknown.
  if (message.msg_flags & MSG_CTRUNC) return 0;
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_CREDENTIALS &&
        item->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(item), sizeof(credentials));
      return credentials.pid;
    }
  }
  return 0;
}

// Nanoseconds since boot, the clock process start times are counted on.
std::uint64_t boot_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// Used for both ends, accepted and connected. One thread reads and writes while another may call
// cancel; the atomic flag is what they share. Each send or receive is non-blocking by its own
// flag, so the deadline is kept by wait_for alone.
class SocketConnection : public EndpointConnection, public EndpointMessageSender {
 public:
  explicit SocketConnection(Fd fd)
      : fd_(std::move(fd)), peer_(read_peer_credentials(fd_.get())), accepted_at_ns_(boot_clock_ns()) {}

  // Returns exactly one message, as the socket type keeps message boundaries. It waits, checks for
  // cancellation, then receives without blocking; an interrupted or empty receive goes round again
  // against the same deadline. The bytes are copied out, so the next read on this thread may reuse
  // the buffer.
  std::string read_message(std::size_t max_bytes, std::uint32_t timeout_ms) override {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    // One buffer per thread, kept across messages: a message of any length up to the largest
    // frame is read without allocating and clearing a fresh 64 KiB each time.
    thread_local std::vector<char> buffer;
    if (buffer.size() < max_bytes + 1) buffer.resize(max_bytes + 1);
    for (;;) {
      if (cancelled_) throw EndpointError(EndpointFailure::timeout, "cancelled");
      if (!wait_for(fd_.get(), POLLIN, end)) throw EndpointError(EndpointFailure::timeout, "read timed out");
      // Checked again after the wait because cancel wakes poll by shutting the socket down;
      // without this the read would report a closed connection instead of a cancellation.
      if (cancelled_) throw EndpointError(EndpointFailure::timeout, "cancelled");
      iovec part{buffer.data(), max_bytes + 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      ssize_t got = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ECONNRESET) fail(EndpointFailure::closed, "recvmsg");
        fail(EndpointFailure::failed, "recvmsg");
      }
      // Zero bytes is how the end of the connection shows, so an empty message cannot be told
      // apart from it.
      if (got == 0) throw EndpointError(EndpointFailure::closed, "connection closed");
      // With MSG_TRUNC in the call, recvmsg returns the full length even if it did not fit. At
      // max_bytes 100, a message of 101 bytes fills the buffer exactly and is caught by the length
      // test. The message has been consumed by then, so a further read gives the next one.
      if ((message.msg_flags & MSG_TRUNC) || static_cast<std::size_t>(got) > max_bytes) {
        throw EndpointError(EndpointFailure::more_data, "message longer than the buffer");
      }
      sender_ = sender_of(message);
      return std::string(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  // Sends first and waits only when the socket has no room, so even a timeout of 0 gets one
  // attempt. MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a signal that would by
  // default end the process.
  void write_message(std::string_view data, std::uint32_t timeout_ms) override {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (cancelled_) throw EndpointError(EndpointFailure::timeout, "cancelled");
      ssize_t sent = ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
        if (static_cast<std::size_t>(sent) != data.size()) {
          throw EndpointError(EndpointFailure::failed, "short write");
        }
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) fail(EndpointFailure::closed, "send");
      if (errno != EAGAIN) fail(EndpointFailure::failed, "send");
      if (!wait_for(fd_.get(), POLLOUT, end)) throw EndpointError(EndpointFailure::timeout, "write timed out");
    }
  }

  // The flag is set before the shutdown, so a thread woken by it finds the flag already true. The
  // descriptor stays open until destruction; closing it here could let its number be reused while
  // the other thread still polls it.
  void cancel() override {
    cancelled_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  PeerCredentials peer() const override { return peer_; }
  std::int64_t message_sender() const override { return sender_; }
  int fd() const { return fd_.get(); }
  // When the connection was taken up, on the boot clock.
  std::uint64_t accepted_at_ns() const { return accepted_at_ns_; }

 private:
  // Must stay declared before peer_: members are initialised in this order, and peer_ is read from
  // the descriptor that fd_ has taken over.
  Fd fd_;
  PeerCredentials peer_;
  std::uint64_t accepted_at_ns_;
  std::int64_t sender_ = 0;  // written and read by the one thread serving the connection
  std::atomic<bool> cancelled_{false};
};

// Owns the listening socket and the socket file. The identity taken after bind lets the destructor
// recognise its own file if another server has since put a new one at the same path.
class SocketListener : public EndpointListener {
 public:
  SocketListener(Fd fd, std::filesystem::path path, FileIdentity identity)
      : fd_(std::move(fd)), path_(std::move(path)), identity_(identity) {}

  ~SocketListener() override {
    // Remove the socket file only while it is still the one this listener created.
    struct stat status{};
    if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == identity_.device && status.st_ino == identity_.file) {
      ::unlink(path_.c_str());
    }
  }

  // A null result is not an error: the time ran out, the listener was cancelled, or the client
  // went away before it was taken up. The caller may simply call again unless it cancelled. The
  // listening socket is non-blocking, so a client lost after poll gives EAGAIN instead of a hang.
  std::unique_ptr<EndpointConnection> accept(std::uint32_t timeout_ms) override {
    if (cancelled_) return nullptr;
    const auto end = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    if (!wait_for(fd_.get(), POLLIN, end) || cancelled_) return nullptr;
    int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (cancelled_ || errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return nullptr;
      fail(EndpointFailure::failed, "accept");
    }
    return std::make_unique<SocketConnection>(Fd(client));
  }

  void cancel() override {
    cancelled_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  Fd fd_;
  std::filesystem::path path_;
  FileIdentity identity_;
  std::atomic<bool> cancelled_{false};
};

// Whether a server answers at `path`; a refused connect means the socket is stale.
bool endpoint_is_live(const sockaddr_un& address) {
  // Only a refusal counts as dead. Any other connect error, such as EAGAIN from a full backlog, is
  // taken as live, so a busy server does not lose its socket file. A successful probe reaches that
  // server as a connection that closes at once.
  Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) fail(EndpointFailure::failed, "socket");
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
  return errno != ECONNREFUSED;
}

// A pidfd stays tied to one process even after its pid is given to another. It becomes readable
// when the process ends, so a poll that returns 0 at once means it is still running; a poll error
// counts as ended.
class PidfdProcess : public ProcessHandle {
 public:
  PidfdProcess(std::int64_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  std::int64_t pid() const override { return pid_; }
  bool running() const override {
    pollfd entry{pidfd_.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
  }

 private:
  std::int64_t pid_;
  Fd pidfd_;
};

// Does nothing but keep a descriptor open for as long as the image is held. The inode cannot be
// given to another file meanwhile, so the recorded identity stays unique to this one.
class FdHandle : public HeldHandle {
 public:
  explicit FdHandle(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

// Takes all facts from the open descriptor and none from a path, so they describe the same file
// even if the path is replaced meanwhile. The path comes from the kernel's own link for the
// descriptor, which ends in " (deleted)" once the file is removed.
RetainedImage image_from_fd(Fd fd) {
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) fail(EndpointFailure::failed, "fstat");
  RetainedImage image;
  char target[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
  if (length < 0) fail(EndpointFailure::failed, "readlink");
  image.final_path = std::string(target, static_cast<std::size_t>(length));
  image.identity = FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  image.kind = S_ISREG(status.st_mode)   ? FileKind::regular
               : S_ISDIR(status.st_mode) ? FileKind::directory
               : S_ISLNK(status.st_mode) ? FileKind::symbolic_link
                                         : FileKind::other;
  image.link_count = static_cast<std::uint64_t>(status.st_nlink);
  // Has to follow every use of fd.get(), as the move leaves fd empty.
  image.handle = std::make_unique<FdHandle>(std::move(fd));
  return image;
}

std::filesystem::path proc_path(std::int64_t pid, const char* leaf) {
  return std::filesystem::path("/proc") / std::to_string(pid) / leaf;
}

}  // namespace

std::optional<std::uint64_t> process_start_ns(std::int64_t pid) {
  Fd fd(::open(proc_path(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char text[1024];
  ssize_t got = ::read(fd.get(), text, sizeof(text) - 1);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  // The command name in parentheses may hold anything; the fields follow its last ')'.
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return std::nullopt;
  // For "42 (a) b) S 1 ..." the stream starts at " S 1 ...", so its first word is field 3, the
  // state. Counting from the front would go wrong on the space and bracket in the name.
  std::istringstream fields(close + 1);
  std::string field;
  // Fields 3 to 21 precede the start time (field 22).
  for (int index = 3; index <= 21; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  // The start time is counted in clock ticks: at 100 a second, 12345 ticks become 123450000000 ns,
  // or 123.45 s after boot.
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  // The start of its tick: a process started before the connect never reads as later than it; one
  // started in the connect's own tick (10 ms) is not told apart.
  return (static_cast<std::uint64_t>(ticks) * 1000000000ull) / static_cast<std::uint64_t>(per_second);
}

namespace {

EndpointFailure errno_failure(int code) {
  return (code == EACCES || code == EPERM) ? EndpointFailure::access_denied : EndpointFailure::failed;
}

// Reads UID_MIN and UID_MAX from login.defs; the defaults when absent.
std::pair<std::int64_t, std::int64_t> regular_uid_range(const std::filesystem::path& login_defs) {
  std::int64_t minimum = 1000, maximum = 60000;
  std::ifstream in(login_defs);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    long long value = 0;
    // Keys have to match whole, so SYS_UID_MIN does not count as UID_MIN. Lines without a readable
    // number are skipped and a later line overrides an earlier one. If the file cannot be opened
    // the loop does not run and the defaults stand.
    if (!(words >> key) || key.empty() || key[0] == '#') continue;
    if (!(words >> value)) continue;
    if (key == "UID_MIN") minimum = value;
    if (key == "UID_MAX") maximum = value;
  }
  return {minimum, maximum};
}

using system_bus::Bus;
using system_bus::BusError;
using system_bus::BusMessage;

constexpr const char* SYSTEMD_DESTINATION = "org.freedesktop.systemd1";
constexpr const char* SYSTEMD_PATH = "/org/freedesktop/systemd1";
constexpr const char* SYSTEMD_MANAGER = "org.freedesktop.systemd1.Manager";
constexpr const char* SYSTEMD_SERVICE = "org.freedesktop.systemd1.Service";

void open_system_bus(Bus& bus) {
  int result = sd_bus_open_system(&bus.bus);
  if (result < 0) fail(EndpointFailure::failed, "system bus", -result);
}

// LoadUnit also answers for a unit that systemd does not hold in memory at the moment, where
// GetUnit would fail. The path read from the reply points into that message, so it is copied into
// the returned string before the reply goes out of scope.
std::string unit_object_path(Bus& bus, const std::string& unit) {
  BusError error;
  BusMessage reply;
  int result = sd_bus_call_method(bus.bus, SYSTEMD_DESTINATION, SYSTEMD_PATH, SYSTEMD_MANAGER, "LoadUnit",
                                  &error.error, &reply.message, "s", unit.c_str());
  if (result < 0) fail(EndpointFailure::failed, "LoadUnit", -result);
  const char* path = nullptr;
  result = sd_bus_message_read(reply.message, "o", &path);
  if (result < 0) fail(EndpointFailure::failed, "LoadUnit reply", -result);
  return path;
}

}  // namespace

// sd_booted returns a negative number on error, which counts as not running.
bool systemd_is_running() { return sd_booted() > 0; }

// The uid range is read once here; a later edit to the file is not seen by this object.
LinuxServiceEndpointApi::LinuxServiceEndpointApi(std::string unit_name, std::filesystem::path login_defs)
    : unit_name_(std::move(unit_name)), regular_uids_(regular_uid_range(login_defs)) {}

// Creates the endpoint's directory when missing (mode 0755) and checks that nobody but this
// process's user can place or replace anything in it.
void prepare_endpoint_directory(const std::filesystem::path& directory) {
  // An existing entry is accepted at this point, whatever it is; the checks below decide whether
  // it will do. Only the last directory is created, so its parent must exist.
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) fail(EndpointFailure::failed, "mkdir endpoint directory");
  struct stat status{};
  if (::lstat(directory.c_str(), &status) != 0) fail(EndpointFailure::failed, "lstat endpoint directory");
  // lstat makes a symbolic link fail the directory test. The mask 022 picks the write bits of
  // group and others: 0755 passes, while 0775 leaves 020 and is refused.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
    throw EndpointError(EndpointFailure::failed, "endpoint directory may be changed by others", EPERM);
  }
}

// The order matters: the directory is checked before anything is created in it, the credentials
// option is set before clients can connect, and the file's mode is opened up before listen. Until
// listen succeeds, clients are refused.
std::unique_ptr<EndpointListener> LinuxServiceEndpointApi::listen(const std::filesystem::path& path) {
  const sockaddr_un address = socket_address(path);
  prepare_endpoint_directory(path.parent_path());
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) fail(EndpointFailure::failed, "socket");
  // Accepted connections inherit this: every message then carries its sender's process id, also
  // one sent before the connection was accepted.
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) fail(EndpointFailure::failed, "SO_PASSCRED");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EADDRINUSE) fail(EndpointFailure::failed, "bind");
    // Only a socket whose server no longer answers is replaced; any other file stays.
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || endpoint_is_live(address)) {
      throw EndpointError(EndpointFailure::in_use, "endpoint already served", EADDRINUSE);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(EndpointFailure::failed, "unlink stale endpoint");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      // Another server may have bound the path between the unlink and this second attempt; that is
      // reported as in use, and there is no third try.
      fail(errno == EADDRINUSE ? EndpointFailure::in_use : EndpointFailure::failed, "bind");
    }
  }
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) fail(EndpointFailure::failed, "lstat endpoint");
  FileIdentity identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  // Every local user may connect; who may be served is decided per connection.
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 64) != 0) {
    // Saved first because unlink may overwrite errno.
    int code = errno;
    ::unlink(path.c_str());
    fail(EndpointFailure::failed, "listen", code);
  }
  return std::make_unique<SocketListener>(std::move(fd), path, identity);
}

// On a Unix socket a non-blocking connect succeeds or fails at once. A missing file and one that
// nobody listens on both give not_found; a full backlog gives busy, which a caller can retry. This
// side does not ask for SO_PASSCRED, so message_sender stays 0 here.
std::unique_ptr<EndpointConnection> LinuxServiceEndpointApi::connect(const std::filesystem::path& path) {
  const sockaddr_un address = socket_address(path);
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) fail(EndpointFailure::failed, "socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) fail(EndpointFailure::not_found, "connect");
    if (errno == EAGAIN) fail(EndpointFailure::busy, "connect");
    fail(EndpointFailure::failed, "connect");
  }
  return std::make_unique<SocketConnection>(std::move(fd));
}

// Pins the peer so that later lookups can be checked against it. The kernel's own pidfd is tried
// first; if it is switched off or the call fails, the pid is opened and its start time compared. A
// connection of another type has no recorded time, so the comparison is left out for it.
std::unique_ptr<ProcessHandle> LinuxServiceEndpointApi::open_peer_process(const EndpointConnection& connection) {
  const PeerCredentials peer = connection.peer();
  auto* socket = dynamic_cast<const SocketConnection*>(&connection);
  if (socket != nullptr && kernel_peer_pidfd_) {
    // The kernel's pidfd for the peer refers to the process that connected, even if it has ended.
    int pidfd = -1;
    socklen_t size = sizeof(pidfd);
    if (::getsockopt(socket->fd(), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
      auto process = std::make_unique<PidfdProcess>(peer.pid, Fd(pidfd));
      if (!process->running()) throw EndpointError(EndpointFailure::closed, "peer process ended", ESRCH);
      return process;
    }
  }
  // Kernels before 6.5: pin whatever process has the pid now, then make sure it is the one that
  // connected. A process whose pid was taken over after the connect started after it.
  long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(peer.pid), 0);
  // ESRCH means that no process has the pid any more, which is reported as a closed connection and
  // not as a system failure.
  if (pidfd < 0) fail(errno == ESRCH ? EndpointFailure::closed : EndpointFailure::failed, "pidfd_open");
  auto process = std::make_unique<PidfdProcess>(peer.pid, Fd(static_cast<int>(pidfd)));
  if (socket != nullptr) {
    const std::optional<std::uint64_t> started = process_start_ns(peer.pid);
    // The running check must come after the start time was read. If the pinned process is still
    // alive now, its pid cannot have been reused in between, so the time belongs to it.
    if (!started || !process->running()) throw EndpointError(EndpointFailure::closed, "peer process ended", ESRCH);
    // With a connection accepted at 123.456 s, a process that started at 123.45 s passes and one
    // that started at 123.46 s is refused.
    if (*started > socket->accepted_at_ns()) {
      throw EndpointError(EndpointFailure::closed, "peer pid taken over by a later process", ESRCH);
    }
  }
  return process;
}

// Opening /proc/<pid>/exe leads to the file the process runs, even if its path has since been
// replaced. The running check follows the open: only then is it sure that the pid still meant this
// process. O_PATH needs no read permission on the file itself.
RetainedImage LinuxServiceEndpointApi::open_process_image(const ProcessHandle& process) {
  const auto path = proc_path(process.pid(), "exe");
  Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) fail(errno_failure(errno), "open process image");
  RetainedImage image = image_from_fd(std::move(fd));
  if (!process.running()) throw EndpointError(EndpointFailure::closed, "process ended", ESRCH);
  return image;
}

// With O_PATH and O_NOFOLLOW together, a symbolic link as the last part of the path is opened
// itself and reported as symbolic_link. Links in earlier parts are still followed.
RetainedImage LinuxServiceEndpointApi::open_image(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) fail(errno_failure(errno), "open image");
  return image_from_fd(std::move(fd));
}

// Reads the whole command line, confirms that the process is still the pinned one, and only then
// splits it. The size is checked after each chunk, so a huge command line is refused before it
// fills memory.
std::vector<std::string> LinuxServiceEndpointApi::process_arguments(const ProcessHandle& process) {
  const auto path = proc_path(process.pid(), "cmdline");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno_failure(errno), "open cmdline");
  constexpr std::size_t MAX_COMMAND_LINE_BYTES = 65536;
  std::string data;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno_failure(errno), "read cmdline");
    }
    if (got == 0) break;
    data.append(chunk, static_cast<std::size_t>(got));
    if (data.size() > MAX_COMMAND_LINE_BYTES) throw EndpointError(EndpointFailure::failed, "command line too long");
  }
  if (!process.running()) throw EndpointError(EndpointFailure::closed, "process ended", ESRCH);
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < data.size()) {
    // Each argument ends in a zero byte, so "a\0\0b\0" gives "a", "" and "b": empty arguments are
    // kept. A last argument without its zero byte is taken up to the end.
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    arguments.emplace_back(data, start, end - start);
    start = end + 1;
  }
  return arguments;
}

// Both ends of the range count: with 1000 to 60000, uid 1000 and 60000 pass while 999 and 65534 do
// not. Root is refused even if the configured minimum is 0.
bool LinuxServiceEndpointApi::is_regular_account(std::int64_t uid) {
  auto [minimum, maximum] = regular_uids_;
  return uid > 0 && uid >= minimum && uid <= maximum;
}

LoginSession LinuxServiceEndpointApi::login_session(const ProcessHandle& process) {
  // logind runs only where systemd is the init system and it keeps seats.
  if (!systemd_is_running() || ::access("/run/systemd/seats/", F_OK) != 0) return {};
  // The answer until every condition below is met; each early return gives it back unchanged.
  LoginSession session{LoginSessionState::not_active_local, -1};
  char* name = nullptr;
  if (sd_pid_get_session(static_cast<pid_t>(process.pid()), &name) < 0 || name == nullptr) return session;
  uid_t uid = 0;
  bool active = sd_session_is_active(name) > 0;
  // Errors lean towards refusal: a negative result counts as remote here and as not active above.
  bool remote = sd_session_is_remote(name) != 0;
  bool has_uid = sd_session_get_uid(name, &uid) >= 0;
  std::free(name);
  // The session was looked up by pid, so it counts only if the pinned process has not ended
  // meanwhile.
  if (!process.running()) return session;
  if (active && !remote && has_uid) session = {LoginSessionState::active_local, static_cast<std::int64_t>(uid)};
  return session;
}

// No value means that there is no systemd to ask; 0 means that systemd knows the unit but it has
// no main process.
std::optional<std::int64_t> LinuxServiceEndpointApi::service_main_pid() {
  if (!systemd_is_running()) return std::nullopt;
  Bus bus;
  open_system_bus(bus);
  const std::string path = unit_object_path(bus, unit_name_);
  BusError error;
  std::uint32_t pid = 0;
  int result = sd_bus_get_property_trivial(bus.bus, SYSTEMD_DESTINATION, path.c_str(), SYSTEMD_SERVICE, "MainPID",
                                           &error.error, 'u', &pid);
  if (result < 0) fail(EndpointFailure::failed, "MainPID", -result);
  return static_cast<std::int64_t>(pid);
}

// Collects the account and the command line that systemd has for the unit. The arguments are left
// empty unless the unit has exactly one start command, so a caller must treat empty arguments as a
// mismatch and not as a program without arguments.
std::optional<ServiceRegistration> LinuxServiceEndpointApi::service_registration() {
  if (!systemd_is_running()) return std::nullopt;
  Bus bus;
  open_system_bus(bus);
  const std::string path = unit_object_path(bus, unit_name_);
  ServiceRegistration registration;
  {
    BusError error;
    char* user = nullptr;
    int result = sd_bus_get_property_string(bus.bus, SYSTEMD_DESTINATION, path.c_str(), SYSTEMD_SERVICE, "User",
                                            &error.error, &user);
    if (result < 0) fail(EndpointFailure::failed, "User", -result);
    // An empty User means that the unit does not name one, and the system manager then runs it as
    // root.
    registration.account = (user == nullptr || *user == '\0') ? "root" : user;
    std::free(user);
  }
  BusError error;
  BusMessage reply;
  int result = sd_bus_get_property(bus.bus, SYSTEMD_DESTINATION, path.c_str(), SYSTEMD_SERVICE, "ExecStart",
                                   &error.error, &reply.message, "a(sasbttttuii)");
  if (result < 0) fail(EndpointFailure::failed, "ExecStart", -result);
  result = sd_bus_message_enter_container(reply.message, 'a', "(sasbttttuii)");
  if (result < 0) fail(EndpointFailure::failed, "ExecStart reply", -result);
  int commands = 0;
  // Each entry is the program path, its arguments and eight status fields. Entering returns 1 for
  // an entry, 0 at the end of the array and a negative number on error, which is why the result is
  // tested again after the loop.
  while ((result = sd_bus_message_enter_container(reply.message, 'r', "sasbttttuii")) > 0) {
    const char* program = nullptr;
    char** argv = nullptr;
    if (sd_bus_message_read(reply.message, "s", &program) < 0 || sd_bus_message_read_strv(reply.message, &argv) < 0) {
      fail(EndpointFailure::failed, "ExecStart entry", EINVAL);
    }
    std::vector<std::string> arguments;
    for (char** item = argv; item != nullptr && *item != nullptr; ++item) {
      // The strings and the array were allocated for the caller, so each is freed once copied and
      // the array after them.
      arguments.emplace_back(*item);
      std::free(*item);
    }
    std::free(argv);
    // systemd keeps the program path apart from argv[0]; the command that runs is the path.
    if (!arguments.empty()) arguments.front() = program;
    registration.arguments = std::move(arguments);
    ++commands;
    // The remaining fields have to be consumed, as sd-bus refuses to leave a container that still
    // has unread contents.
    if (sd_bus_message_skip(reply.message, "bttttuii") < 0 || sd_bus_message_exit_container(reply.message) < 0) {
      fail(EndpointFailure::failed, "ExecStart entry", EINVAL);
    }
  }
  if (result < 0) fail(EndpointFailure::failed, "ExecStart reply", -result);
  // More than one command is not the registration the product installs.
  if (commands != 1) registration.arguments.clear();
  return registration;
}

// Returns once systemd has accepted the start job, not once the service is ready, so a caller
// still has to wait for the endpoint. A refusal for lack of rights is reported as access_denied.
void LinuxServiceEndpointApi::start_service() {
  // In the daemon form only root may start the service, which no client is.
  if (!systemd_is_running()) throw EndpointError(EndpointFailure::failed, "no service manager", ENOSYS);
  Bus bus;
  open_system_bus(bus);
  BusError error;
  BusMessage reply;
  // In "replace" mode the new job takes the place of a queued one that conflicts with it, such as
  // a pending stop.
  int result = sd_bus_call_method(bus.bus, SYSTEMD_DESTINATION, SYSTEMD_PATH, SYSTEMD_MANAGER, "StartUnit",
                                  &error.error, &reply.message, "ss", unit_name_.c_str(), "replace");
  if (result < 0) fail(errno_failure(-result), "StartUnit", -result);
}

std::unique_ptr<ServiceEndpointApi> make_service_endpoint_api() {
  return std::make_unique<LinuxServiceEndpointApi>();
}

}  // namespace quorvan
