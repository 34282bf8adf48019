/*
 * Serves scripted replies with one acceptor thread and one further thread for each accepted
 * connection. A connection's thread reads the request, records it under mutex_ and only then runs
 * the script, so a script can rely on its own request already being listed. All threads watch
 * stopping_ and poll with short timeouts, which lets the destructor join them even while a peer
 * stays silent.
 */
#include "support/scripted_http_server.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "../../tools/hostile-device/socket_calls.h"

namespace quorvan {

using namespace sim;

bool ScriptedConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_) return false;
    SocketPoll p{fd_, POLLOUT, 0};
    if (poll_sockets(&p, 1, 50) <= 0) continue;
    // A send may take only part of the bytes; the rest stays in the view for the next round.
    long sent = send_bytes(fd_, bytes.data(), bytes.size());
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool ScriptedConnection::pause(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stopping_;
}

bool ScriptedConnection::read_request() {
  char buffer[65536];
  std::size_t body_needed = std::string::npos;
  std::size_t head_end = std::string::npos;
  while (!stopping_) {
    // head_end is tested first because body_needed is still npos until the head is complete.
    if (head_end != std::string::npos && request_.size() >= head_end + body_needed) return true;
    SocketPoll p{fd_, POLLIN, 0};
    if (poll_sockets(&p, 1, 50) <= 0) continue;
    long got = receive_bytes(fd_, buffer, sizeof buffer);
    // A peer that closes after a complete head still counts as a request, even if its body is
    // short.
    if (got <= 0) return head_end != std::string::npos;
    request_.append(buffer, static_cast<std::size_t>(got));
    if (head_end == std::string::npos) {
      std::size_t end = request_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // Skips the four bytes of the blank line, so head_end is the offset of the first body byte.
      head_end = end + 4;
      body_needed = 0;
      std::string head = request_.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t at = head.find("\r\ncontent-length:");
      // 17 is the length of the search text: two line-end bytes plus the 15 of "content-length:".
      // stoul skips the blanks that follow.
      if (at != std::string::npos) body_needed = std::stoul(head.substr(at + 17));
    }
  }
  return false;
}

ScriptedHttpServer::ScriptedHttpServer(const std::string& address, int port, Script script)
    : script_(std::move(script)) {
  std::string why;
  listener_ = listen_tcp(address, port, why);
  if (listener_ < 0) throw std::runtime_error("scripted server cannot listen on " + address + ": " + why);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void ScriptedHttpServer::accept_loop() {
  while (!stopping_) {
    SocketPoll p{listener_, POLLIN, 0};
    if (poll_sockets(&p, 1, 50) <= 0) continue;
    int fd = accept_connection(listener_);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      ScriptedConnection connection(fd, stopping_);
      if (connection.read_request()) {
        {
          std::lock_guard inner(mutex_);
          requests_.push_back(connection.request());
        }
        script_(connection);
      }
      // Only shuts the connection down; the descriptor stays open until the destructor, so its
      // number cannot be reused while the server lives.
      shutdown_both(fd);
      ++finished_;
    });
  }
}

std::vector<std::string> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because a connection thread may still
    // need mutex_ to record its request.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  for (int fd : open_fds_) close_socket(fd);
  close_socket(listener_);
}

}  // namespace quorvan
