/*
 * Sends one UDP datagram to an IPv4 address and waits for one reply within a time budget. The
 * socket lives in a SocketHandle, so each return path closes it. Failures of any step and an
 * expired budget look the same to the caller: nullopt. Nothing is sent again, so retries are up to
 * the caller.
 */
#include "platform/udp_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "core/deadline.h"

namespace quorvan {
namespace {

class SocketHandle {
 public:
  explicit SocketHandle(int fd) : fd_(fd) {}
  ~SocketHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int timeout_milliseconds(double seconds) {
  // Written as a negation so that NaN lands here too.
  if (!(seconds > 0.0)) return 1;
  // Rounded up so a short remainder does not become a zero timeout: 0.0004 seconds gives 1 ms, not
  // 0. The cap keeps the cast to int in range.
  double ms = std::ceil(seconds * 1000.0);
  return ms > 86400000.0 ? 86400000 : static_cast<int>(ms);
}

}  // namespace

std::optional<std::string> udp_exchange(const std::string& ip_address, std::uint16_t port,
                                        const std::string& request, double timeout_seconds,
                                        std::size_t max_reply_bytes) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip_address.c_str(), &address.sin_addr) != 1) return std::nullopt;
  SocketHandle socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
  // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel delivers only
  // datagrams from this address and port.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::nullopt;
  ssize_t sent;
  do {
    sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request.size())) return std::nullopt;

  const double started = monotonic_seconds();
  const double budget = timeout_seconds > 0.0 ? timeout_seconds : 0.001;
  std::string reply(max_reply_bytes, '\0');
  while (true) {
    // Worked out again each round, so interrupted polls use up the one budget instead of
    // restarting it.
    double left = budget - (monotonic_seconds() - started);
    if (left <= 0.0) return std::nullopt;
    pollfd waiting{socket.get(), POLLIN, 0};
    int ready = ::poll(&waiting, 1, timeout_milliseconds(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t received = ::recv(socket.get(), reply.data(), reply.size(), MSG_DONTWAIT);
    if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (received < 0) return std::nullopt;
    // An empty datagram gives an empty string, which differs from nullopt. A datagram longer than
    // max_reply_bytes arrives cut to that size.
    reply.resize(static_cast<std::size_t>(received));
    return reply;
  }
}

}  // namespace quorvan
