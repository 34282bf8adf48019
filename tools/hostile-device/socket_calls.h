/*
 * Wraps each platform's socket API in one set of functions with the same names and signatures, so
 * that callers compile unchanged on either. One of two branches supplies the primitives, and the
 * listen and connect helpers at the end are built on them for both. Descriptors come back as -1 on
 * failure; otherwise the caller owns them and must pass them to close_socket. Calls carry no
 * timeout of their own, so callers that must stay responsive poll for a short time before they
 * receive or send.
 */
#pragma once

// The few TCP socket calls the test servers make (the hostile front, the scripted HTTP server),
// over BSD sockets or Winsock. A socket is an int on both: Winsock's handles are small numbers.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quorvan::sim {

// Has the fields of the native poll entry without naming its type: the caller fills fd and events,
// and poll_sockets writes revents.
struct SocketPoll {
  int fd;
  short events;
  short revents;
};

#ifdef _WIN32
inline constexpr int SOCKET_PEEK_NOW = MSG_PEEK;  // after a poll said readable, nothing blocks
inline constexpr int SOCKET_NOW = 0;

// Winsock calls fail until WSAStartup has run. The local static runs it once, even when several
// threads open their first socket together. Only tcp_socket needs to call this, because an
// accepted socket comes from a listener made there.
inline void start_sockets() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline int tcp_socket() {
  start_sockets();
  SOCKET handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return handle == INVALID_SOCKET ? -1 : static_cast<int>(handle);
}
inline int accept_connection(int listener) {
  SOCKET handle = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return handle == INVALID_SOCKET ? -1 : static_cast<int>(handle);
}
inline void close_socket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
// Takes at most two entries, enough for a relay's two ends; a larger count returns -1 with revents
// untouched. A timeout returns 0 and leaves every revents 0.
inline int poll_sockets(SocketPoll* entries, int count, int timeout_ms) {
  WSAPOLLFD native[2];
  if (count > 2) return -1;
  for (int i = 0; i < count; ++i) native[i] = {static_cast<SOCKET>(entries[i].fd), entries[i].events, 0};
  int ready = ::WSAPoll(native, static_cast<ULONG>(count), timeout_ms);
  for (int i = 0; i < count; ++i) entries[i].revents = native[i].revents;
  return ready;
}
inline long send_bytes(int fd, const char* data, std::size_t size) {
  // Winsock takes the length as an int, so one call offers at most 1 GiB: a 3 GiB buffer needs at
  // least three calls. The result may be less than size, and callers loop over the rest.
  return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(size > 1u << 30 ? 1u << 30 : size), 0);
}
inline long receive_bytes(int fd, char* buffer, std::size_t size, int flags = 0) {
  return ::recv(static_cast<SOCKET>(fd), buffer, static_cast<int>(size), flags);
}
// Ends only the sending direction: the peer reads end of stream, while this side can still
// receive. The descriptor still has to be closed.
inline void shutdown_sending(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_SEND); }
inline void shutdown_both(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }
inline void reuse_address(int fd) {
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
}
inline std::string last_socket_error() { return "Winsock error " + std::to_string(::WSAGetLastError()); }
#else
// With MSG_DONTWAIT an empty queue gives -1 instead of blocking; MSG_PEEK leaves the bytes queued
// for the next receive.
inline constexpr int SOCKET_PEEK_NOW = MSG_PEEK | MSG_DONTWAIT;
inline constexpr int SOCKET_NOW = MSG_DONTWAIT;

inline int tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
// Accepted sockets do not inherit close-on-exec from the listener, so the flag is passed again
// here.
inline int accept_connection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
inline void close_socket(int fd) { ::close(fd); }
inline int poll_sockets(SocketPoll* entries, int count, int timeout_ms) {
  pollfd native[2];
  if (count > 2) return -1;
  for (int i = 0; i < count; ++i) native[i] = {entries[i].fd, entries[i].events, 0};
  int ready = ::poll(native, static_cast<nfds_t>(count), timeout_ms);
  for (int i = 0; i < count; ++i) entries[i].revents = native[i].revents;
  return ready;
}
// Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by default ends
// the process; with it the call returns -1.
inline long send_bytes(int fd, const char* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }
inline long receive_bytes(int fd, char* buffer, std::size_t size, int flags = 0) {
  return ::recv(fd, buffer, size, flags);
}
inline void shutdown_sending(int fd) { ::shutdown(fd, SHUT_WR); }
inline void shutdown_both(int fd) { ::shutdown(fd, SHUT_RDWR); }
inline void reuse_address(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}
inline std::string last_socket_error() { return std::strerror(errno); }
#endif

// Binds a new listening socket to address:port (IPv4); -1 when it cannot, `why` then says why.
inline int listen_tcp(const std::string& address, int port, std::string& why) {
  int fd = tcp_socket();
  if (fd < 0) {
    why = last_socket_error();
    return -1;
  }
  // Has to come before bind, which is where the option is consulted.
  reuse_address(fd);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 64) != 0) {
    // Read before close_socket, which may overwrite the error code.
    why = last_socket_error();
    close_socket(fd);
    return -1;
  }
  return fd;
}

// Connects a new socket to address:port (IPv4); -1 when it cannot.
inline int connect_tcp(const std::string& address, int port) {
  int fd = tcp_socket();
  if (fd < 0) return -1;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close_socket(fd);
    return -1;
  }
  return fd;
}

}  // namespace quorvan::sim
