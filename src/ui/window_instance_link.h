#pragma once

// The support tools window's side of its per-session instance. Tab and shutdown requests arrive
// on the instance's thread; they reach the window only through a queue and a flag that the UI
// thread polls, so no widget is touched elsewhere.

#include <signal.h>

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "desktop/support_tools_instance.h"

namespace quorvan {

class SupportToolsInstanceLink {
 public:
  // Acquires the session's instance for `tab` (one of SupportToolsInstance::VALID_TABS). Returns
  // nullptr when the tab was handed to the window already running (the caller then ends with 0).
  // Failures of the acquisition pass on (ValueError for an unknown tab, RuntimeError otherwise).
  static std::unique_ptr<SupportToolsInstanceLink> acquire(const std::string& tab);

  // Closes the instance and stops listening for SIGTERM.
  ~SupportToolsInstanceLink();
  SupportToolsInstanceLink(const SupportToolsInstanceLink&) = delete;
  SupportToolsInstanceLink& operator=(const SupportToolsInstanceLink&) = delete;

  // Polls on `window`'s UI thread 100 ms from now and every 50 ms after, until the window is
  // gone: marks the link ready (shutdown requests are refused before that), calls `close_window`
  // once when a shutdown was requested (also by SIGTERM), and otherwise hands every queued tab
  // to `show_tab` and brings the window forward. Call once, on the UI thread.
  void start_polling(QWidget& window, std::function<void(const std::string&)> show_tab,
                     std::function<void()> close_window);

  // What the installer's close request does: the next poll closes the window.
  void request_shutdown();
  // Whether the poll has run once (and shutdown requests are accepted).
  bool ready() const;
  // Stops listening; idempotent.
  void close();

  struct Shared;

 private:
  SupportToolsInstanceLink(std::shared_ptr<Shared> shared, std::unique_ptr<SupportToolsInstance> instance);

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<SupportToolsInstance> instance_;
  struct sigaction previous_terminate_ {};
  bool terminate_installed_ = false;
};

}  // namespace quorvan
