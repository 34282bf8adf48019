/*
 * Binds a UDP socket to port 161 and lets a background thread pass each received datagram to a
 * callback, sending back what the callback returns. The thread starts only once the bind has
 * worked. Destruction sets a flag, joins the thread and only then closes the socket, which the
 * thread uses until it ends.
 */
#include "fake_snmp_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvan::test {

FakeSnmpAgent::FakeSnmpAgent(const std::string& address, Responder respond)
    : respond_(std::move(respond)) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(161);
  ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

FakeSnmpAgent::~FakeSnmpAgent() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void FakeSnmpAgent::serve() {
  std::string buffer(65536, '\0');
  while (!stop_) {
    pollfd waiting{fd_, POLLIN, 0};
    // The 20 ms limit lets the loop look at stop_ again when no datagram comes, so the
    // destructor's join can end.
    if (::poll(&waiting, 1, 20) <= 0) continue;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (got < 0) continue;
    ++received_;
    auto reply = respond_(buffer.substr(0, static_cast<std::size_t>(got)));
    if (reply)
      ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
  }
}

}  // namespace quorvan::test
