#pragma once

// The setup window start: one window per user session. A second start brings the running
// window forward and ends; the owner builds the window, takes focus and shutdown requests from
// the instance coordinator onto its UI thread, and always releases the instance port before the
// window goes away.

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>

#include "desktop/app_instance.h"

namespace quorvan {

// Whether a display is configured for the widget toolkit: QT_QPA_PLATFORM, DISPLAY or
// WAYLAND_DISPLAY is set. Without one, creating a QApplication would end the process.
bool display_configured();

// The QApplication of a window-mode process, with the design's style applied. Call once, on the
// main thread, after display_configured().
std::unique_ptr<QApplication> make_window_application();

// Builds the setup window. Called on the UI thread once a QApplication exists.
using SetupWindowFactory = std::function<std::unique_ptr<QWidget>()>;

// The window the setup start shows until the full setup window is plugged in: the header and
// the two tabs.
std::unique_ptr<QWidget> make_placeholder_setup_window();

// Restores `window` from the minimised state, shows and raises it and gives it keyboard focus.
void bring_window_forward(QWidget& window);

// Runs the setup window start with `instance` as the coordinator:
//  1. a focus request to a running window that succeeds ends the start (0);
//  2. failing to become the instance owner sends one more focus request and ends (0);
//  3. otherwise creates a QApplication when there is none (1 when no display can be opened),
//     builds the window with `make_window`, wires focus and shutdown requests to the UI thread,
//     polls the shutdown flag every 50 ms, activates the instance callbacks once the event loop
//     runs, and returns 0 when the window has been closed. Closing by the user, a shutdown
//     request and SIGTERM all take the close routine, which releases the instance server first.
int run_gui(AppInstanceCoordinator& instance, const SetupWindowFactory& make_window);

// Sets the shutdown flag of a running setup window start, as a shutdown request does. Safe on
// any thread and from a signal handler; nothing happens when no window runs.
void request_gui_shutdown() noexcept;

}  // namespace quorvan
