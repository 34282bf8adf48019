#pragma once

// Hands tab and shutdown requests from the instance coordinator's thread to the support tools
// window's UI thread: the coordinator only queues a tab or sets a flag, the UI thread's poll
// takes them. A shutdown is refused until the UI has polled once.

#include <mutex>
#include <string>
#include <vector>

namespace quorvan {

class SupportToolsRequests {
 public:
  // Coordinator thread: queues a tab request.
  void queue_tab(const std::string& tab);
  // Coordinator thread: false (refused) until mark_ready; afterwards sets the shutdown flag.
  bool request_shutdown();
  // A shutdown from the process itself (a signal or an installer): always sets the flag.
  void force_shutdown();

  // UI thread: the poll loop has run.
  void mark_ready();
  bool shutdown_requested() const;
  // UI thread: every queued tab, oldest first, leaving the queue empty.
  std::vector<std::string> take_tabs();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> tabs_;
  bool ready_ = false;
  bool shutdown_ = false;
};

}  // namespace quorvan
