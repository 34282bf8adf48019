#pragma once

// The tray's control server on 127.0.0.1:TRAY_CONTROL_PORT and its client. A connection sends
// one word; "shutdown" (case and surrounding blanks ignored) is answered with the tray's process
// id and a line feed before the shutdown callback runs. Anything else is ignored. Connections
// from another user (root excepted) are dropped unanswered.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvan {

inline constexpr std::uint16_t TRAY_CONTROL_PORT = 48734;
inline constexpr std::size_t TRAY_CONTROL_REQUEST_BYTES = 64;

class TrayControlServer {
 public:
  explicit TrayControlServer(std::uint16_t port = TRAY_CONTROL_PORT) : port_(port) {}
  ~TrayControlServer();
  TrayControlServer(const TrayControlServer&) = delete;
  TrayControlServer& operator=(const TrayControlServer&) = delete;

  // Listens (backlog 1) and serves on one background thread; the callback runs on that thread.
  // True when listening, also when it already was; false when the port cannot be bound.
  bool start(std::function<void()> on_shutdown);
  // Closes the listener and waits up to `timeout` seconds for the serving thread; true when it
  // has ended.
  bool release(double timeout = 1.0);
  bool listening() const;
  std::uint16_t port() const { return port_; }

 private:
  void serve(int listener);
  void handle_connection(int connection);

  const std::uint16_t port_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int listener_ = -1;
  bool serving_ = false;
  std::thread server_thread_;
  std::function<void()> on_shutdown_;
};

// The process-wide control server of the tray.
TrayControlServer& tray_control_server();

// Asks the session's tray to shut down; true when no tray is left running within
// `timeout_seconds`. No answer means no tray listens: the answer is then whether the tray lock
// is free. When the answering tray is this process, waits for `own_server` to be released.
bool request_tray_shutdown(double timeout_seconds = 10.0);
bool request_tray_shutdown(double timeout_seconds, TrayControlServer& own_server,
                           const std::function<bool()>& tray_running);

}  // namespace quorvan
