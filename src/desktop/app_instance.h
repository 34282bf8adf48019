#pragma once

// Single-instance coordination of the setup window over a loopback TCP port. The owner listens
// on 127.0.0.1:APP_INSTANCE_PORT and takes the one-word requests "focus" and "shutdown"; requests
// that arrive before the window activates its callbacks are held and delivered on activation.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorvan {

inline constexpr std::uint16_t APP_INSTANCE_PORT = 48733;

enum class AppInstanceRequest { none, focus, shutdown };

// The request a received chunk carries: white space stripped, case ignored; anything else is none.
AppInstanceRequest parse_app_instance_request(std::string_view bytes);

// The setup window's instance server and its clients for one port. Callbacks run on the serving
// thread (or on the thread that sets or activates them) and must only hand work elsewhere; they
// are always called without the state lock held. Connections from another user are dropped.
class AppInstanceCoordinator {
 public:
  explicit AppInstanceCoordinator(std::uint16_t port = APP_INSTANCE_PORT) : port_(port) {}
  ~AppInstanceCoordinator();
  AppInstanceCoordinator(const AppInstanceCoordinator&) = delete;
  AppInstanceCoordinator& operator=(const AppInstanceCoordinator&) = delete;

  // True when this process owns the port (also when it already did); false when it is taken.
  bool start_server();
  // True when the serving thread has ended within `timeout` seconds. Clears callbacks and flags.
  bool release_server(double timeout = 1.0);
  bool listening() const;

  void set_focus_callback(std::function<void()> callback);
  void set_shutdown_callback(std::function<void()> callback);
  // From now on requests run their callbacks at once; held requests run now (focus first).
  void activate_callbacks();

  // True when a focus request was delivered to a listening window within `timeout` seconds.
  bool notify_existing(double timeout = 0.25) const;
  // Repeats notify_existing until it succeeds or `timeout` seconds have passed.
  bool wait_for_existing(double timeout = 5.0) const;
  // True when no setup window remains: none answered, or the answering process ended (or, when
  // it is this process, released its server) within `timeout` seconds.
  bool request_existing_shutdown(double timeout = 10.0);

 private:
  void serve(int listener);
  void handle_connection(int connection);
  void request_focus();
  void request_shutdown();

  const std::uint16_t port_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int listener_ = -1;
  std::thread server_thread_;
  bool serving_ = false;
  std::function<void()> focus_callback_;
  std::function<void()> shutdown_callback_;
  bool pending_focus_ = false;
  bool pending_shutdown_ = false;
  bool callbacks_ready_ = false;
};

// The process-wide coordinator on APP_INSTANCE_PORT, used by the window modes.
AppInstanceCoordinator& app_instance();

bool start_app_instance_server();
bool notify_existing_app(double timeout = 0.25);
bool wait_for_existing_app(double timeout = 5.0);
void set_focus_callback(std::function<void()> callback);
void set_shutdown_callback(std::function<void()> callback);
void activate_instance_callbacks();
bool release_app_instance_server(double timeout = 1.0);
bool request_existing_app_shutdown(double timeout = 10.0);

// True when process `process_id` has ended within `timeout` seconds (probed every 50 ms);
// false for an id of 0 or less. A process of another user still counts as running.
bool wait_for_process_exit(pid_t process_id, double timeout);

}  // namespace quorvan
