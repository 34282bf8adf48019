#pragma once

// Single-instance coordination of the support tools window. The first process of a user holds
// an advisory lock file and listens on a Unix socket beside it; a second start hands its tab to
// that socket and ends. Requests are one line of JSON, {"tab":"print"}; only processes of the
// same user are served.

#include <array>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/deadline.h"
#include "platform/lock_file.h"

namespace quorvan {

// Where a session's support tools instance lives.
struct SupportToolsEndpoint {
  std::filesystem::path directory;
  std::filesystem::path socket;  // "support-tools-{key}.sock"
  std::filesystem::path lock;    // "support-tools-{key}.lock"
};

// The caller's session key: its numeric user id in decimal.
std::string support_tools_session_key();

// The endpoint of `key`: under "Quorvan AI Deskwright" in $XDG_RUNTIME_DIR (when absolute), else
// under "quorvan-ai-{key}" in the system temporary directory. Throws ValueError "Invalid Support
// Tools session key." for a key that is not all decimal digits.
SupportToolsEndpoint support_tools_endpoint(std::string_view key);

class SupportToolsInstance {
 public:
  static constexpr std::size_t MAX_REQUEST_BYTES = 256;
  static constexpr double REQUEST_DEADLINE_SECONDS = 0.5;
  static constexpr double RETRY_INTERVAL_SECONDS = 0.05;
  static constexpr std::array<std::string_view, 5> VALID_TABS = {"fix-scan", "fix-print", "scan",
                                                                 "print", "counter"};
  static constexpr std::string_view CONTROL_SHUTDOWN = "shutdown";
  static constexpr std::string_view SHUTDOWN_ACK = "{\"shutdown\":\"accepted\"}";

  using RequestCallback = std::function<void(const std::string& tab)>;
  // Returns false to refuse a shutdown request.
  using ShutdownCallback = std::function<bool()>;

  // The instance when this process is the first of its session; nullptr when `requested_tab`
  // was handed to the running window (the caller then ends). Throws ValueError "Invalid Support
  // Tools tab." for an unknown tab, RuntimeError or OsError when the endpoint cannot be set up
  // (everything created so far is closed first). Without `on_shutdown` a shutdown request closes
  // the instance.
  static std::unique_ptr<SupportToolsInstance> acquire(std::string_view requested_tab,
                                                       RequestCallback on_request,
                                                       ShutdownCallback on_shutdown = nullptr);

  ~SupportToolsInstance();
  SupportToolsInstance(const SupportToolsInstance&) = delete;
  SupportToolsInstance& operator=(const SupportToolsInstance&) = delete;

  // Stops listening, removes the socket file and releases the lock. Idempotent; may be called
  // from the callbacks.
  void close();
  // True once closed, waiting at most `timeout` seconds.
  bool wait_closed(double timeout);

  const SupportToolsEndpoint& endpoint() const { return endpoint_; }
  std::string_view transport() const { return "unix"; }

 private:
  SupportToolsInstance(SupportToolsEndpoint endpoint, std::unique_ptr<HeldLockFile> lock,
                       int listener, RequestCallback on_request, ShutdownCallback on_shutdown);
  void listen_loop();
  void serve(int connection);
  void release_resources();

  SupportToolsEndpoint endpoint_;
  std::unique_ptr<HeldLockFile> lock_file_;
  int listener_;
  int wake_[2] = {-1, -1};
  RequestCallback on_request_;
  ShutdownCallback on_shutdown_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable closed_event_;
  bool closed_ = false;
  bool released_ = false;
};

// The request for `tab` (a valid tab or "shutdown") as sent on the socket, line feed included.
std::string encode_support_tools_request(std::string_view tab);

// The tab word (or "shutdown") a received message carries; nothing for a message that is
// oversized, badly framed, not strict UTF-8 JSON, or not exactly {"tab": <valid tab>}.
std::optional<std::string> decode_support_tools_request(std::string_view message, bool line_framed);

// Sends `message` to the socket at `socket_path`, retrying a failed attempt every 50 ms until the
// deadline. Without `expect_ack` a delivered message is true; with it only an answer of exactly
// SHUTDOWN_ACK is.
bool send_support_tools_message(const std::filesystem::path& socket_path, std::string_view message,
                                bool expect_ack, const Deadline& deadline);

// True when this user's support tools window accepted a shutdown within `timeout` seconds
// (negative counts as 0). Never throws.
bool request_support_tools_shutdown(double timeout = 10.0);
// The same for an installer running in the user's session.
bool request_current_session_support_tools_shutdown_for_installer(double timeout = 10.0);

}  // namespace quorvan
