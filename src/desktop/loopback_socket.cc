/*
 * Wraps the socket calls that the loopback control ports need, for both the listening and the
 * connecting side. A server passes its listener to the accept loop, which hands over one
 * connection at a time and closes it after the handler returns. A client connects, sends and
 * receives on a non-blocking socket, and one Deadline can be shared by these steps so that
 * together they keep to a single time limit. Failures come back as -1, false or nullopt.
 */
#include "desktop/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace quorvan {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Caps one wait at 60 seconds, so a poll that returns 0 does not prove that the deadline has
// passed.
int poll_milliseconds(const Deadline& deadline) {
  return static_cast<int>(std::min<std::uint32_t>(deadline.remaining_milliseconds(), 60'000));
}

}  // namespace

int listen_loopback(std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address = loopback_address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void accept_loopback_connections(int listener, const std::function<bool()>& still_listening,
                                 const std::function<void(int connection)>& handle) {
  while (true) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // An interrupted call or a client that gave up before being accepted says nothing about the
      // listener, so neither ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!still_listening()) {
      ::close(connection);
      return;
    }
    handle(connection);
    ::close(connection);
  }
}

int connect_loopback(std::uint16_t port, const Deadline& deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd waiting{fd, POLLOUT, 0};
  int ready = ::poll(&waiting, 1, poll_milliseconds(deadline));
  int error = 0;
  socklen_t size = sizeof error;
  // A non-blocking connect turns writable when it fails as well as when it succeeds; only SO_ERROR
  // tells the two apart.
  if (ready != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_within(int fd, std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      // The kernel may take part of the data: if 3 of 8 bytes are sent, the next round starts at
      // the fourth.
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd waiting{fd, POLLOUT, 0};
    if (deadline.expired() || ::poll(&waiting, 1, poll_milliseconds(deadline)) < 0) return false;
  }
  return true;
}

ssize_t receive_once(int fd, char* buffer, std::size_t size, const Deadline& deadline) {
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, poll_milliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) {
      // The poll may have ended at the 60 second cap, so the wait goes on while the deadline has
      // time left.
      if (ready == 0 && !deadline.expired()) continue;
      return -1;
    }
    ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (deadline.expired()) return -1;
      continue;
    }
    return got;
  }
}

long loopback_peer_uid(int connection) {
  sockaddr_in peer{}, local{};
  socklen_t peer_size = sizeof peer, local_size = sizeof local;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      ::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || peer.sin_family != AF_INET)
    return -1;
  // The connecting socket's row: its local end is the peer's address and its remote end is ours.
  char wanted_local[32], wanted_remote[32];
  std::snprintf(wanted_local, sizeof wanted_local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  std::snprintf(wanted_remote, sizeof wanted_remote, "%08X:%04X", local.sin_addr.s_addr, ntohs(local.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_end, remote_end, state, queues, timer, retransmits;
    long uid = -1;
    // The uid is the eighth column; the queue pair and the timer pair are each joined by a colon
    // and read as one word.
    if (!(fields >> slot >> local_end >> remote_end >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local_end == wanted_local && remote_end == wanted_remote) return uid;
  }
  return -1;
}

std::string_view strip_blanks(std::string_view text) {
  // isspace is undefined for negative values, which a plain char above 0x7f can have.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<long> parse_process_id_answer(std::string_view answer) {
  answer = strip_blanks(answer);
  // Ten digits at most keep stol from overflowing a 64-bit long, and the digit test also refuses
  // signs, so "-5" gives nullopt.
  if (answer.empty() || answer.size() > 10 ||
      !std::all_of(answer.begin(), answer.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stol(std::string(answer));
}

}  // namespace quorvan
