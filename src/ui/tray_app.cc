#include "ui/tray_app.h"

#include <QtGlobal>

#include "desktop/tray_launch.h"
#include "desktop/tray_menu.h"
#include "desktop/tray_runtime.h"
#include "ui/tray_icon_qt.h"
#include "utils/log.h"

namespace quorvan {

int run_tray() {
  // Without a usable display (a headless login, a display that went away) the tray still runs:
  // offscreen it has no visible icon but holds the lock and answers the control port. Qt tries
  // the listed platforms in order.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
      qputenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen");
    else if (!qEnvironmentVariableIsEmpty("DISPLAY"))
      qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
    else
      qputenv("QT_QPA_PLATFORM", "offscreen");
  }

  TrayRuntime* runtime_pointer = nullptr;
  TrayIconActions actions;
  actions.tooltip = current_tray_tooltip;
  actions.open_tab = [](const std::string& tab) { launch_support_tools_detached(tab); };
  actions.exit_app = [&runtime_pointer] {
    if (runtime_pointer) runtime_pointer->exit_app();
  };
  QtTrayIcon icon(installed_tray_icon_file(), actions);

  TrayEnvironment environment;
  if (running_installed_executable()) environment.prepare = prepare_installed_tray;
  environment.handle_termination_signals = true;
  TrayRuntime runtime(icon, environment);
  runtime_pointer = &runtime;
  return runtime.run();
}

}  // namespace quorvan
