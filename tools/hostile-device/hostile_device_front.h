#pragma once

// Hostile switches shared by the device simulators. A HostileDeviceFront listens where the device
// would, reads each request head and either answers it in a hostile way (a head dribbled a byte
// at a time, an endless chunked body, a gzip bomb, a 100,000-level JSON, a page of the client's
// size cap with adversarial content, a 1 MiB header line, or silence) or relays the connection
// unchanged to the simulator listening behind it. Header-only, so that tests run it in-process
// and each simulator's main.cc runs it standalone.

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "socket_calls.h"

namespace quorvan::sim {

enum class HostileAnswer {
  dribbled_head,    // the response head one byte every 20 ms, never finished
  endless_chunked,  // a chunked body that never ends
  gzip_bomb,        // a gzip body of 64 MiB of zeros (about 64 KiB on the wire)
  deep_json,        // a JSON array nested 100,000 levels deep
  hostile_page,     // a page of the client's size cap with content aimed at its parsers
  huge_header,      // a 1 MiB header line
  hang,             // the request is read and never answered (until the client leaves)
};

// One switch: the answer, for every request or only for request paths that begin with `path`.
struct HostileSwitch {
  HostileAnswer answer;
  std::string path;  // empty: every request
};

// The text of the switches for each simulator's --help.
inline constexpr const char* HOSTILE_SWITCH_HELP =
    "  --hostile NAME[@PATH]    answer every request (or those whose path begins with PATH)\n"
    "                           in a hostile way (repeatable): dribbled_head, endless_chunked,\n"
    "                           gzip_bomb, deep_json, hostile_page, huge_header, hang\n";

inline const char* hostile_answer_name(HostileAnswer answer) {
  switch (answer) {
    case HostileAnswer::dribbled_head: return "dribbled_head";
    case HostileAnswer::endless_chunked: return "endless_chunked";
    case HostileAnswer::gzip_bomb: return "gzip_bomb";
    case HostileAnswer::deep_json: return "deep_json";
    case HostileAnswer::hostile_page: return "hostile_page";
    case HostileAnswer::huge_header: return "huge_header";
    case HostileAnswer::hang: return "hang";
  }
  return "?";
}

// "NAME" or "NAME@PATH"; throws std::invalid_argument for an unknown name or a PATH without "/".
inline HostileSwitch parse_hostile_switch(const std::string& text) {
  std::size_t at = text.find('@');
  std::string name = text.substr(0, at);
  std::string path = at == std::string::npos ? "" : text.substr(at + 1);
  if (at != std::string::npos && !path.starts_with("/"))
    throw std::invalid_argument("--hostile " + text + ": the path must begin with /");
  for (HostileAnswer answer : {HostileAnswer::dribbled_head, HostileAnswer::endless_chunked, HostileAnswer::gzip_bomb,
                               HostileAnswer::deep_json, HostileAnswer::hostile_page, HostileAnswer::huge_header,
                               HostileAnswer::hang})
    if (name == hostile_answer_name(answer)) return {answer, path};
  throw std::invalid_argument("unknown hostile switch " + name);
}

// gzip of 64 MiB of zeros: a small body that inflates far past every device cap.
inline const std::string& hostile_gzip_bomb() {
  static const std::string bomb = [] {
    constexpr std::size_t SIZE = std::size_t(64) << 20;
    z_stream stream{};
    std::string out;
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) return out;
    std::string zeros(std::size_t(1) << 20, '\0');
    char buffer[65536];
    for (std::size_t fed = 0; fed < SIZE; fed += zeros.size()) {
      stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
      stream.avail_in = static_cast<uInt>(zeros.size());
      int flush = fed + zeros.size() >= SIZE ? Z_FINISH : Z_NO_FLUSH;
      do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        deflate(&stream, flush);
        out.append(buffer, sizeof buffer - stream.avail_out);
      } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
  }();
  return bomb;
}

// Repeats `piece` until `size` bytes (the last copy cut short).
inline std::string hostile_fill(std::string_view piece, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() < size) out.append(piece.substr(0, std::min(piece.size(), size - out.size())));
  return out;
}

// What a device answers for hostile_page: its content type and body, chosen by request target.
struct HostilePage {
  std::string content_type;
  std::string body;
};
using HostilePageMaker = std::function<HostilePage(const std::string& target)>;

class HostileDeviceFront {
 public:
  // `switches` are tried in order; the first whose path matches answers. Requests that no switch
  // matches are relayed to backend_host:backend_port (each on a connection of its own).
  HostileDeviceFront(std::vector<HostileSwitch> switches, HostilePageMaker page, std::string backend_host,
                     int backend_port)
      : switches_(std::move(switches)),
        page_(std::move(page)),
        backend_host_(std::move(backend_host)),
        backend_port_(backend_port) {
    // The bomb takes a moment to make: made here, so that no answer waits for it.
    for (const HostileSwitch& hostile : switches_)
      if (hostile.answer == HostileAnswer::gzip_bomb) hostile_gzip_bomb();
  }
  ~HostileDeviceFront() { stop(); }
  HostileDeviceFront(const HostileDeviceFront&) = delete;
  HostileDeviceFront& operator=(const HostileDeviceFront&) = delete;

  // Listens on host:port (IPv4) on a background thread; throws std::runtime_error if it cannot.
  void start(const std::string& host, int port) {
    std::string why;
    listener_ = listen_tcp(host, port, why);
    if (listener_ < 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // Ends every connection (within about 100 ms) and joins the threads.
  void stop() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<Connection> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& connection : threads) connection.thread.join();
    if (listener_ >= 0) close_socket(std::exchange(listener_, -1));
  }

  // Requests answered in a hostile way, and relayed, so far.
  int hostile_answers() const { return hostile_answers_; }
  int relayed() const { return relayed_; }

 private:
  static constexpr int POLL_MS = 50;
  static constexpr std::size_t MAX_HEAD_BYTES = 65536;
  static constexpr double HANG_SECONDS = 30.0;

  void accept_loop() {
    while (!stopping_) {
      SocketPoll p{listener_, POLLIN, 0};
      if (poll_sockets(&p, 1, POLL_MS) <= 0) continue;
      int fd = accept_connection(listener_);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      // Connections that have ended are joined here, so a long run keeps no dead threads.
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (*it->done) {
          it->thread.join();
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads_.push_back({std::thread([this, fd, done] {
                            serve(fd);
                            close_socket(fd);
                            *done = true;
                          }),
                          done});
    }
  }

  // Reads up to the end of the request head; "" when the peer left or the head is too long.
  std::string read_head(int fd) {
    std::string head;
    char buffer[8192];
    while (!stopping_ && head.size() < MAX_HEAD_BYTES) {
      SocketPoll p{fd, POLLIN, 0};
      if (poll_sockets(&p, 1, POLL_MS) <= 0) continue;
      long got = receive_bytes(fd, buffer, sizeof buffer);
      if (got <= 0) return "";
      head.append(buffer, static_cast<std::size_t>(got));
      if (head.find("\r\n\r\n") != std::string::npos) return head;
    }
    return "";
  }

  // Sends all of `bytes`; false once the peer has gone or the front is stopping.
  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stopping_) return false;
      SocketPoll p{fd, POLLOUT, 0};
      if (poll_sockets(&p, 1, POLL_MS) <= 0) continue;
      long sent = send_bytes(fd, bytes.data(), bytes.size());
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Waits up to `seconds`; false when the peer has gone (or sent more) or the front is stopping.
  bool idle(int fd, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      SocketPoll p{fd, POLLIN, 0};
      if (poll_sockets(&p, 1, std::min(POLL_MS, 20)) > 0) {
        char byte;
        if (receive_bytes(fd, &byte, 1, SOCKET_PEEK_NOW) <= 0) return false;
        // A request body still arriving: drop it so that the peer is not blocked.
        char buffer[8192];
        if (receive_bytes(fd, buffer, sizeof buffer, SOCKET_NOW) <= 0) return false;
      }
    }
    return !stopping_;
  }

  static std::string request_target(const std::string& head) {
    std::size_t first = head.find(' ');
    if (first == std::string::npos) return "";
    std::size_t second = head.find(' ', first + 1);
    return head.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }

  void serve(int fd) {
    std::string head = read_head(fd);
    if (head.empty()) return;
    std::string target = request_target(head);
    std::string path = target.substr(0, target.find('?'));
    for (const HostileSwitch& s : switches_)
      if (s.path.empty() || path.starts_with(s.path)) {
        ++hostile_answers_;
        answer(fd, s.answer, target);
        return;
      }
    ++relayed_;
    relay(fd, head);
  }

  void answer(int fd, HostileAnswer kind, const std::string& target) {
    switch (kind) {
      case HostileAnswer::dribbled_head: {
        std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Slow: " + std::string(65536, 'a');
        for (char byte : text)
          if (!send_all(fd, std::string_view(&byte, 1)) || !idle(fd, 0.02)) return;
        idle(fd, HANG_SECONDS);
        return;
      }
      case HostileAnswer::endless_chunked: {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        const std::string chunk = "10000\r\n" + std::string(65536, '[') + "\r\n";
        while (send_all(fd, chunk)) {
        }
        return;
      }
      case HostileAnswer::gzip_bomb: {
        const std::string& bomb = hostile_gzip_bomb();
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(bomb.size()) + "\r\nConnection: close\r\n\r\n");
        send_all(fd, bomb);
        break;
      }
      case HostileAnswer::deep_json: {
        static const std::string deep = std::string(100000, '[') + std::string(100000, ']');
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(deep.size()) + "\r\nConnection: close\r\n\r\n");
        send_all(fd, deep);
        break;
      }
      case HostileAnswer::hostile_page: {
        HostilePage page = page_(target);
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + page.content_type + "\r\nContent-Length: " +
                         std::to_string(page.body.size()) + "\r\nConnection: close\r\n\r\n");
        send_all(fd, page.body);
        break;
      }
      case HostileAnswer::huge_header: {
        send_all(fd, "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(std::size_t(1) << 20, 'a') +
                         "\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      case HostileAnswer::hang:
        idle(fd, HANG_SECONDS);
        return;
    }
    // Let the client read what was sent before the connection closes.
    shutdown_sending(fd);
    idle(fd, 1.0);
  }

  // The head with every Connection header replaced by "Connection: close", so that the next
  // request comes on a new connection and is looked at again.
  static std::string closing_head(const std::string& head) {
    std::size_t end = head.find("\r\n\r\n");
    std::string out;
    std::size_t line_start = 0;
    bool first = true;
    while (line_start < end) {
      std::size_t line_end = head.find("\r\n", line_start);
      std::string line = head.substr(line_start, line_end - line_start);
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (first || !lower.starts_with("connection:")) out += line + "\r\n";
      if (first) out += "Connection: close\r\n";
      first = false;
      line_start = line_end + 2;
    }
    return out + "\r\n" + head.substr(end + 4);
  }

  void relay(int client, const std::string& head) {
    int backend = connect_tcp(backend_host_, backend_port_);
    if (backend < 0) return;
    if (!send_all(backend, closing_head(head))) {
      close_socket(backend);
      return;
    }
    bool client_open = true;
    char buffer[65536];
    while (!stopping_) {
      SocketPoll p[2] = {{backend, POLLIN, 0}, {client, static_cast<short>(client_open ? POLLIN : 0), 0}};
      if (poll_sockets(p, 2, POLL_MS) <= 0) continue;
      if (p[0].revents) {
        long got = receive_bytes(backend, buffer, sizeof buffer);
        if (got <= 0 || !send_all(client, std::string_view(buffer, static_cast<std::size_t>(got)))) break;
      }
      if (client_open && p[1].revents) {
        long got = receive_bytes(client, buffer, sizeof buffer);
        if (got <= 0) {
          client_open = false;
          shutdown_sending(backend);
        } else if (!send_all(backend, std::string_view(buffer, static_cast<std::size_t>(got)))) {
          break;
        }
      }
    }
    close_socket(backend);
  }

  std::vector<HostileSwitch> switches_;
  HostilePageMaker page_;
  std::string backend_host_;
  int backend_port_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> hostile_answers_{0};
  std::atomic<int> relayed_{0};
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Connection> threads_;
  std::thread acceptor_;
};

}  // namespace quorvan::sim
