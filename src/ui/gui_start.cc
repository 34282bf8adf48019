/*
 * Runs the setup window from the single-instance check to the release of the instance port.
 * run_gui() first hands over to a running instance if there is one, then starts the server,
 * creates the application and window, and spins a local event loop until the window is destroyed.
 * Shutdown requests from SIGTERM, the coordinator or request_gui_shutdown() only set an atomic
 * flag, which a timer on the UI thread polls. That timer and the window's own close event lead to
 * the same close routine.
 */
#include "ui/gui_start.h"

#include <signal.h>

#include <QApplication>
#include <QCloseEvent>
#include <QMetaObject>
#include <QTimer>
#include <QVBoxLayout>
#include <iostream>
#include <utility>

#include "desktop/instance_debug_log.h"
#include "ui/design.h"

namespace quorvan {
namespace {

// One setup window start runs per process; its shutdown flag is process-wide so that SIGTERM
// can set it.
std::atomic<bool> shutdown_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the shutdown flag is set from a signal handler");

// Does nothing but a lock-free store, since little else is allowed inside a signal handler; the
// polling timer does the actual closing.
extern "C" void on_terminate_signal(int) { shutdown_flag.store(true); }

// What the posted focus work and the close routine share; read only on the UI thread.
struct WindowState {
  // Becomes null by itself when the window is destroyed, so late focus work can test it instead of
  // using a dangling pointer.
  QPointer<QWidget> window;
  bool closing = false;
};

// Routes the window manager's close request through the close routine.
class CloseRequestFilter : public QObject {
 public:
  explicit CloseRequestFilter(std::function<void()> close_routine) : close_routine_(std::move(close_routine)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) {
      // Ignoring the event and returning true keep Qt from closing the window itself; hiding and
      // deleting are left to the close routine.
      event->ignore();
      close_routine_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> close_routine_;
};

}  // namespace

bool display_configured() {
  // An explicit platform choice, such as offscreen, needs neither display variable.
  if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) return true;
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

std::unique_ptr<QApplication> make_window_application() {
  // Qt keeps references to argc and argv for the application's life.
  static int argc = 1;
  static char name[] = "quorvan-ai-deskwright";
  static char* argv[] = {name, nullptr};
  auto app = std::make_unique<QApplication>(argc, argv);
  design::apply_application_style(*app);
  return app;
}

std::unique_ptr<QWidget> make_placeholder_setup_window() {
  auto window = std::make_unique<QWidget>();
  window->setWindowTitle(QStringLiteral("Quorvan AI Printer Deskwright"));
  window->setObjectName(QStringLiteral("setupWindow"));
  window->setAttribute(Qt::WA_StyledBackground, true);
  window->setStyleSheet(QStringLiteral("#setupWindow { background: %1; }").arg(QString::fromLatin1(design::DARK_BG)));
  auto* column = new QVBoxLayout(window.get());
  column->setContentsMargins(24, 18, 24, 18);
  column->addWidget(design::app_header(window.get(), QStringLiteral("Printer setup"),
                                       QStringLiteral("Connect your office printer")));
  auto* tabs = new design::UnderlineTabs(window.get());
  tabs->add(QStringLiteral("Setup"));
  tabs->add(QStringLiteral("Installed printers"));
  column->addWidget(tabs, 1);
  window->resize(640, 700);
  return window;
}

void bring_window_forward(QWidget& window) {
  // Clears only the minimized bit, so a maximized window comes back maximized.
  if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
  window.show();
  window.raise();
  window.activateWindow();
  window.setFocus(Qt::ActiveWindowFocusReason);
}

void request_gui_shutdown() noexcept { shutdown_flag.store(true); }

int run_gui(AppInstanceCoordinator& instance, const SetupWindowFactory& make_window) {
  // Comes before the display check, so a second start can hand over to the running instance even
  // where it has no display itself.
  if (instance.notify_existing()) return 0;
  if (!display_configured()) {
    std::cerr << "Quorvan AI Deskwright: no display is available to show the setup window.\n";
    return 1;
  }
  // A failed start is taken to mean that another instance got in after the check above, so that
  // one is notified and this start still counts as success.
  if (!instance.start_server()) {
    instance.notify_existing();
    return 0;
  }

  std::unique_ptr<QApplication> own_application;
  // An application the caller already made is reused and stays the caller's; one made here lives
  // until run_gui() returns.
  if (QApplication::instance() == nullptr) own_application = make_window_application();
  // The close routine hides the window before deleting it; the loop should end on the window's
  // destruction, not on its disappearance from the screen.
  QApplication::setQuitOnLastWindowClosed(false);

  auto state = std::make_shared<WindowState>();
  QWidget* window = nullptr;
  try {
    // Ownership leaves the unique_ptr because the close routine deletes the window through
    // deleteLater().
    window = make_window().release();
  } catch (...) {
    // Gives the server up before rethrowing, so a failed window does not leave this process
    // holding the instance.
    instance.release_server();
    throw;
  }
  state->window = window;
  debug_instance_event("gui-app-created");
  // A request left over from before would otherwise close the new window at its first poll.
  shutdown_flag.store(false);

  QEventLoop loop;
  QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);

  // The close routine: the instance port is released before the window goes.
  auto close_routine = [state, &instance] {
    // A close event and a poll can both arrive before the deferred deletion runs; closing lets
    // only the first one through.
    if (state->closing || state->window == nullptr) return;
    state->closing = true;
    instance.release_server();
    state->window->hide();
    state->window->deleteLater();
  };
  auto* close_filter = new CloseRequestFilter(close_routine);
  // The window owns the filter, so both go together.
  close_filter->setParent(window);
  window->installEventFilter(close_filter);

  // Requests arrive on the coordinator's thread: focus only posts to the UI thread, shutdown
  // only sets the flag.
  QObject* application = QCoreApplication::instance();
  instance.set_focus_callback([state, application] {
    QMetaObject::invokeMethod(
        application,
        [state] {
          // Checked when the posted call runs, not when it is posted, because the window may have
          // started closing in between.
          if (state->window != nullptr && !state->closing) bring_window_forward(*state->window);
        },
        Qt::QueuedConnection);
  });
  instance.set_shutdown_callback([] { shutdown_flag.store(true); });

  // The installer's close request has no Linux counterpart; SIGTERM takes its place.
  struct sigaction on_term {};
  struct sigaction previous {};
  on_term.sa_handler = on_terminate_signal;
  sigemptyset(&on_term.sa_mask);
  on_term.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &on_term, &previous);

  std::function<void()> poll;
  // The function reschedules itself, so it captures poll by reference; poll outlives loop.exec().
  // Using the window as timer context drops a pending shot once the window is destroyed.
  poll = [&poll, window, close_routine] {
    if (shutdown_flag.load()) {
      debug_instance_event("gui-poll-close");
      close_routine();
      return;
    }
    // A flag set just after a check is noticed about 50 ms later, while the loop is running.
    QTimer::singleShot(50, window, poll);
  };
  QTimer::singleShot(0, window, poll);
  // Queued so that it runs inside the event loop, after both callbacks are set and show() has been
  // called.
  QTimer::singleShot(0, window, [&instance] { instance.activate_callbacks(); });

  window->show();
  debug_instance_event("gui-mainloop-enter");
  loop.exec();

  ::sigaction(SIGTERM, &previous, nullptr);
  // After a normal close this is a second release; it also covers a window destroyed without
  // passing through the close routine.
  instance.release_server();
  shutdown_flag.store(false);
  return 0;
}

}  // namespace quorvan
