#include "core/snmp/snmp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <random>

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
  if (!(seconds > 0.0)) return 1;
  double ms = std::ceil(seconds * 1000.0);
  return ms > 86400000.0 ? 86400000 : static_cast<int>(ms);
}

}  // namespace

std::uint32_t random_request_id() {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> pick(1, 2147483647u);
  return pick(engine);
}

std::optional<std::string> udp_exchange(const std::string& ip_address, std::uint16_t port,
                                        const std::string& request, double timeout_seconds,
                                        std::size_t max_reply_bytes) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip_address.c_str(), &address.sin_addr) != 1) return std::nullopt;
  SocketHandle socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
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
    double left = budget - (monotonic_seconds() - started);
    if (left <= 0.0) return std::nullopt;
    pollfd waiting{socket.get(), POLLIN, 0};
    int ready = ::poll(&waiting, 1, timeout_milliseconds(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t received = ::recv(socket.get(), reply.data(), reply.size(), MSG_DONTWAIT);
    if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (received < 0) return std::nullopt;
    reply.resize(static_cast<std::size_t>(received));
    return reply;
  }
}

std::optional<SnmpValue> snmp_get(const std::string& ip_address, const std::string& oid,
                                  double timeout_seconds, const std::string& community) {
  auto reply = udp_exchange(ip_address, SNMP_PORT,
                            build_get_request(oid, community, random_request_id()),
                            timeout_seconds, MAX_GET_REPLY_BYTES);
  if (!reply) return std::nullopt;
  return read_get_reply(*reply, oid);
}

std::optional<SnmpBinding> snmp_get_next(const std::string& ip_address, const std::string& oid,
                                         double timeout_seconds, const std::string& community) {
  auto reply = udp_exchange(ip_address, SNMP_PORT,
                            build_get_next_request(oid, community, random_request_id()),
                            timeout_seconds, MAX_GET_REPLY_BYTES);
  if (!reply) return std::nullopt;
  return read_get_next_reply(*reply);
}

std::optional<std::vector<SnmpBinding>> snmp_get_bulk(const std::string& ip_address,
                                                     const std::vector<std::string>& oids,
                                                     double timeout_seconds,
                                                     const std::string& community) {
  std::uint32_t request_id = random_request_id();
  std::string request = build_get_bulk_request(oids, community, request_id);
  auto reply = udp_exchange(ip_address, SNMP_PORT, request, timeout_seconds, MAX_BULK_REPLY_BYTES);
  if (!reply) return std::nullopt;
  return read_get_bulk_reply(*reply, request_id, community);
}

}  // namespace quorvan
