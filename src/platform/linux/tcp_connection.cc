/*
 * Runs a TCP connection over a non-blocking IPv4 socket, with time limits and an abort that
 * another thread can call. Connecting, sending and receiving all block in wait, which polls the
 * socket together with an eventfd. abort sets a flag and signals that eventfd, so a blocked wait
 * ends with ECONNABORTED. A positive timeout must be set before use, because wait throws at once
 * when no time is left.
 */
#include "platform/tcp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>

namespace quorvan {
namespace {

class LinuxTcpConnection final : public TcpConnection {
 public:
  LinuxTcpConnection(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~LinuxTcpConnection() override {
    ::close(fd_);
    ::close(wake_);
  }

  // NaN, infinite and negative values become 0, which keeps the deadline arithmetic in wait
  // finite.
  void set_timeout(double seconds) override { timeout_ = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0; }

  void connect(std::string_view ipv4_address, std::uint16_t port) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, std::string(ipv4_address).c_str(), &to.sin_addr) != 1)
      throw OsError("invalid IPv4 address", EINVAL);
    if (aborted_) throw OsError("connection aborted", ECONNABORTED);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return;
    // A non-blocking connect normally goes on in the background. The socket turns writable when
    // the attempt ends, whether it worked or not, and SO_ERROR then holds the result.
    if (errno != EINPROGRESS) throw OsError("connect failed", errno);
    wait(POLLOUT);
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw OsError("connect failed", error);
  }

  void send_all(std::string_view data) override {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // Each round gets the full timeout, so the limit is on time without progress, not on the
      // whole transfer.
      wait(POLLOUT);
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) throw OsError("send failed", errno);
      sent += static_cast<std::size_t>(n);
    }
  }

  std::size_t receive(char* buffer, std::size_t size) override {
    for (;;) {
      wait(POLLIN);
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) throw OsError("receive failed", errno);
      // For a non-zero size, 0 means the peer has closed its sending side.
      return static_cast<std::size_t>(n);
    }
  }

  void abort() noexcept override {
    aborted_ = true;
    // The eventfd is never read, so it stays readable and later polls wake at once too.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  void wait(short events) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_);
    for (;;) {
      if (aborted_) throw OsError("connection aborted", ECONNABORTED);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw SocketTimeoutError("timed out");
      pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      // One poll lasts at most a minute, which also keeps the value within int. With 150 seconds
      // left it polls for 60, 60 and 30 seconds, as an expired slice just loops.
      int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw OsError("poll failed", errno);
      // Tested before the socket, so an abort wins over data that is ready at the same moment.
      if (p[1].revents) throw OsError("connection aborted", ECONNABORTED);
      if (p[0].revents) return;
    }
  }

  int fd_;
  int wake_;
  double timeout_ = 0.0;
  std::atomic<bool> aborted_{false};
};

}  // namespace

std::shared_ptr<TcpConnection> create_tcp_connection() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw OsError("cannot create a socket", errno);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int error = errno;
    ::close(fd);
    throw OsError("cannot create an event", error);
  }
  return std::make_shared<LinuxTcpConnection>(fd, wake);
}

}  // namespace quorvan
