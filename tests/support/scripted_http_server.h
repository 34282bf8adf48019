#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvan {

// One accepted connection of a ScriptedHttpServer.
class ScriptedConnection {
 public:
  explicit ScriptedConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // The request head and any body announced by its Content-Length, as received.
  const std::string& request() const { return request_; }
  // Sends all bytes; false once the peer has gone or the server is stopping.
  bool send(std::string_view bytes);
  // Sleeps up to `seconds`, waking early when the server stops; false when it stopped.
  bool pause(double seconds);
  bool stopping() const { return stopping_; }

 private:
  friend class ScriptedHttpServer;
  bool read_request();
  int fd_;
  const std::atomic<bool>& stopping_;
  std::string request_;
};

// A raw HTTP/1.1 server for tests: every connection's request is read, then the script writes
// whatever bytes it likes (lying headers, endless or slow bodies, silence). Listens on
// address:port; stops and joins its threads on destruction.
class ScriptedHttpServer {
 public:
  using Script = std::function<void(ScriptedConnection&)>;
  ScriptedHttpServer(const std::string& address, int port, Script script);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // Requests seen so far, in arrival order.
  std::vector<std::string> requests() const;
  // Connections whose script has finished.
  int finished_connections() const { return finished_; }

 private:
  void accept_loop();
  int listener_ = -1;
  Script script_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> finished_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

}  // namespace quorvan
