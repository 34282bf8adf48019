/*
 * Sends one UDP datagram and waits for one reply within a time budget. Bad input, a socket error
 * and a timeout all give nullopt; nothing is sent twice. The socket is non-blocking, so the wait
 * happens only in WSAPoll, with the time that is left.
 */
#include "platform/udp_exchange.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cmath>
#include <mutex>

#include "core/deadline.h"

namespace quorvan {
namespace {

bool winsock_ready() {
  static std::once_flag once;
  static bool ready = false;
  // Winsock is started once for the process, also when several threads arrive together; a failure
  // is remembered and not tried again.
  std::call_once(once, [] {
    WSADATA data;
    ready = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ready;
}

class SocketHandle {
 public:
  explicit SocketHandle(SOCKET socket) : socket_(socket) {}
  ~SocketHandle() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

int timeout_milliseconds(double seconds) {
  // Written as a negation so that NaN lands here too.
  if (!(seconds > 0.0)) return 1;
  // Rounded up: 0.0004 seconds becomes 1 ms, while 0 would make the poll return at once.
  double ms = std::ceil(seconds * 1000.0);
  return ms > 86400000.0 ? 86400000 : static_cast<int>(ms);
}

}  // namespace

std::optional<std::string> udp_exchange(const std::string& ip_address, std::uint16_t port,
                                        const std::string& request, double timeout_seconds,
                                        std::size_t max_reply_bytes) {
  // 65507 is the largest IPv4 UDP payload: 65535 less 20 bytes of IP and 8 of UDP header. The
  // reply limit has to fit the int that recv takes.
  if (!winsock_ready() || request.size() > 65507 || max_reply_bytes > 0x7fffffff) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip_address.c_str(), &address.sin_addr) != 1) return std::nullopt;
  SocketHandle socket(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.get() == INVALID_SOCKET) return std::nullopt;
  u_long non_blocking = 1;
  if (::ioctlsocket(socket.get(), FIONBIO, &non_blocking) != 0) return std::nullopt;
  // Connecting a UDP socket sends nothing; it makes the system deliver only datagrams from this
  // address and port.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::nullopt;
  int sent = ::send(socket.get(), request.data(), static_cast<int>(request.size()), 0);
  if (sent != static_cast<int>(request.size())) return std::nullopt;

  const double started = monotonic_seconds();
  const double budget = timeout_seconds > 0.0 ? timeout_seconds : 0.001;
  std::string reply(max_reply_bytes, '\0');
  while (true) {
    double left = budget - (monotonic_seconds() - started);
    if (left <= 0.0) return std::nullopt;
    WSAPOLLFD waiting{socket.get(), POLLRDNORM, 0};
    int ready = ::WSAPoll(&waiting, 1, timeout_milliseconds(left));
    if (ready <= 0) return std::nullopt;
    int received = ::recv(socket.get(), reply.data(), static_cast<int>(reply.size()), 0);
    if (received == SOCKET_ERROR) {
      int error = ::WSAGetLastError();
      // A reply larger than the buffer is cut, as on Linux; an ICMP refusal ends the wait.
      if (error == WSAEMSGSIZE) return reply;
      // The poll can report data that is gone by the time it is read; the loop then waits again
      // with the remaining budget.
      if (error == WSAEWOULDBLOCK) continue;
      return std::nullopt;
    }
    // An empty datagram is a valid reply and gives an empty string, not nullopt.
    reply.resize(static_cast<std::size_t>(received));
    return reply;
  }
}

}  // namespace quorvan
