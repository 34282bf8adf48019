#pragma once

// The tray process apart from its icon facility: single instance, control server, the exit
// routine with its ready/queued rule, "Exit app", and the order of start and release. The icon
// facility is behind TrayIcon so the same run works with the desktop's notification area, without
// one, and in tests.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/lock_file.h"
#include "desktop/tray_control.h"

namespace quorvan {

inline constexpr const char* TRAY_START_FAILED_MESSAGE = "Quorvan tray failed to start.";
inline constexpr double TRAY_WINDOW_SHUTDOWN_SECONDS = 10.0;

// The notification-area icon and its event loop.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Creates the icon and its menu, not yet visible. Throws when the facility fails.
  virtual void create() = 0;
  // Runs the event loop on the calling thread until stop(); `on_ready` runs once inside the loop
  // before anything else. Throws when the loop fails.
  virtual void run(const std::function<void()>& on_ready) = 0;
  // Makes the icon visible; called by the ready step.
  virtual void show() = 0;
  // Ends run(); callable from any thread once run() has called `on_ready`.
  virtual void stop() = 0;
};

// What the tray reaches outside itself; empty members take the real ones.
struct TrayEnvironment {
  // The installed build's first step (tray log, obsolete start-up entries); failures are logged.
  std::function<void()> prepare;
  // The tray lock for the life of the tray; nullptr when another tray holds it.
  std::function<std::unique_ptr<HeldLockFile>()> hold_lock;
  // Whether a tray of an earlier version runs in this session.
  std::function<bool()> earlier_tray_running;
  // Asking the setup window and the support tools window of this session to close.
  std::function<bool(double)> close_setup_window;
  std::function<bool(double)> close_support_tools;
  // The control server; default: the process-wide one.
  TrayControlServer* control = nullptr;
  // Whether SIGTERM and SIGINT run the exit routine while the tray runs.
  bool handle_termination_signals = false;
};

class TrayRuntime {
 public:
  explicit TrayRuntime(TrayIcon& icon, TrayEnvironment environment = {});
  ~TrayRuntime();
  TrayRuntime(const TrayRuntime&) = delete;
  TrayRuntime& operator=(const TrayRuntime&) = delete;

  // The whole tray: 0 after a normal exit or when another tray runs, 1 when it could not start
  // (control port taken, icon or loop failure). A failure to use the lock file is not handled
  // here (OsError). The lock is released last.
  int run();

  // The exit routine, from any thread: stops the loop once the icon is ready, else queues the
  // exit for the ready step.
  void request_exit();
  // "Exit app": on a background thread asks the setup window, then the support tools window, to
  // close (each up to ten seconds), then runs the exit routine in every case.
  void exit_app();

  bool ready() const;
  bool exit_requested() const;

 private:
  void on_ready();
  void stop_termination_watch();

  TrayIcon& icon_;
  TrayEnvironment environment_;
  mutable std::mutex lock_;
  bool ready_ = false;
  bool exit_requested_ = false;
  std::thread exit_app_thread_;
  std::thread signal_thread_;
  int signal_pipe_[2] = {-1, -1};
};

// Whether this process runs the installed executable.
bool running_installed_executable();

// The installed build's preparation: the tray log, then obsolete start-up entries removed.
void prepare_installed_tray();

}  // namespace quorvan
