/*
 * Turns requests that arrive off the UI thread into calls made on it. The instance's callbacks
 * write to a shared queue and flags, the SIGTERM handler sets one process-wide flag, and a chain
 * of single-shot timers on the UI thread reads them all. A link comes from acquire, and
 * start_polling must follow it, because shutdown requests are answered with false until the first
 * poll has run.
 */
#include "ui/window_instance_link.h"

#include <signal.h>

#include <QTimer>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "ui/gui_start.h"

namespace quorvan {
namespace {

// Process-wide because a signal handler gets no object pointer. A lock-free atomic store is among
// the few things a handler may do.
std::atomic<bool> terminate_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void on_support_tools_terminate(int) { terminate_requested.store(true); }

}  // namespace

// Owned jointly by the link, the instance's callbacks and the poll, so it stays valid for
// whichever of them lasts longest. `lock` guards `tabs` only; the flags are atomic.
struct SupportToolsInstanceLink::Shared {
  std::mutex lock;
  std::deque<std::string> tabs;
  std::atomic<bool> ready{false};
  std::atomic<bool> shutdown{false};
};

std::unique_ptr<SupportToolsInstanceLink> SupportToolsInstanceLink::acquire(const std::string& tab) {
  auto shared = std::make_shared<Shared>();
  auto instance = SupportToolsInstance::acquire(
      tab,
      [shared](const std::string& requested) {
        std::lock_guard guard(shared->lock);
        shared->tabs.push_back(requested);
      },
      [shared] {
        if (!shared->ready.load()) return false;
        shared->shutdown.store(true);
        return true;
      });
  if (!instance) return nullptr;
  return std::unique_ptr<SupportToolsInstanceLink>(new SupportToolsInstanceLink(shared, std::move(instance)));
}

SupportToolsInstanceLink::SupportToolsInstanceLink(std::shared_ptr<Shared> shared,
                                                   std::unique_ptr<SupportToolsInstance> instance)
    : shared_(std::move(shared)), instance_(std::move(instance)) {}

SupportToolsInstanceLink::~SupportToolsInstanceLink() {
  close();
  // previous_terminate_ holds a real handler only when the installation succeeded.
  if (terminate_installed_) ::sigaction(SIGTERM, &previous_terminate_, nullptr);
}

void SupportToolsInstanceLink::start_polling(QWidget& window, std::function<void(const std::string&)> show_tab,
                                             std::function<void()> close_window) {
  if (!terminate_installed_) {
    // Drops a request left from an earlier link, which would otherwise close this window on its
    // first poll.
    terminate_requested.store(false);
    struct sigaction on_term {};
    on_term.sa_handler = on_support_tools_terminate;
    sigemptyset(&on_term.sa_mask);
    // Blocking system calls interrupted by the signal resume where they can instead of failing
    // with EINTR.
    on_term.sa_flags = SA_RESTART;
    terminate_installed_ = ::sigaction(SIGTERM, &on_term, &previous_terminate_) == 0;
  }
  struct Poll {
    std::shared_ptr<Shared> shared;
    QPointer<QWidget> window;
    std::function<void(const std::string&)> show_tab;
    std::function<void()> close_window;
    bool closed = false;
  };
  auto poll_state = std::make_shared<Poll>(Poll{shared_, &window, std::move(show_tab), std::move(close_window)});
  auto poll = std::make_shared<std::function<void()>>();
  // A strong capture of itself would form a cycle that is never freed; only the pending timer's
  // lambda owns the function.
  std::weak_ptr<std::function<void()>> weak_poll = poll;
  *poll = [poll_state, weak_poll] {
    if (poll_state->window == nullptr || poll_state->closed) return;
    poll_state->shared->ready.store(true);
    // Shutdown goes before queued tabs, and returning without a new timer ends the chain.
    if (poll_state->shared->shutdown.load() || terminate_requested.load()) {
      poll_state->closed = true;
      if (poll_state->close_window) poll_state->close_window();
      return;
    }
    std::deque<std::string> tabs;
    {
      std::lock_guard guard(poll_state->shared->lock);
      // Swapping under the lock lets show_tab run without it, so the instance's thread is not held
      // up.
      tabs.swap(poll_state->shared->tabs);
    }
    for (const std::string& tab : tabs) {
      if (poll_state->show_tab) poll_state->show_tab(tab);
      // show_tab may have destroyed the window, in which case the QPointer is now null.
      if (poll_state->window != nullptr) bring_window_forward(*poll_state->window);
    }
    if (auto next = weak_poll.lock(); next && poll_state->window != nullptr) {
      QTimer::singleShot(50, poll_state->window.data(), [next] { (*next)(); });
    }
  };
  // The timer chain keeps the poll alive; it ends with the window.
  QTimer::singleShot(100, &window, [poll] { (*poll)(); });
}

void SupportToolsInstanceLink::request_shutdown() { shared_->shutdown.store(true); }

bool SupportToolsInstanceLink::ready() const { return shared_->ready.load(); }

void SupportToolsInstanceLink::close() {
  if (instance_) instance_->close();
}

}  // namespace quorvan
