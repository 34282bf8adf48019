#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "utils/errors.h"

namespace quorvan {

// A socket operation that ran out of its time.
class SocketTimeoutError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// One outgoing IPv4 TCP connection. Every operation is bounded by the timeout last set; abort()
// may be called from any thread and makes every pending and later operation fail at once.
class TcpConnection {
 public:
  virtual ~TcpConnection() = default;

  // Bounds each later operation (connect, one send, one receive) to `seconds`.
  virtual void set_timeout(double seconds) = 0;
  // Connects to a dotted-quad address. Throws SocketTimeoutError or OsError.
  virtual void connect(std::string_view ipv4_address, std::uint16_t port) = 0;
  // Sends all of `data`. Throws SocketTimeoutError or OsError.
  virtual void send_all(std::string_view data) = 0;
  // Receives at most `size` bytes; 0 when the peer closed. Throws SocketTimeoutError or OsError.
  virtual std::size_t receive(char* buffer, std::size_t size) = 0;
  // Shuts the connection down in both directions and wakes every waiting operation.
  virtual void abort() noexcept = 0;
};

// A new, unconnected connection. Throws OsError.
std::shared_ptr<TcpConnection> create_tcp_connection();

}  // namespace quorvan
