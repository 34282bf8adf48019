/*
 * Gives the window modes unmangled C names and forwards each to its C++ function, returning that
 * function's exit code.
 */
#include "ui/windows_entry.h"

#include "desktop/app_instance.h"
#include "ui/gui_start.h"
#include "ui/setup_run_wiring.h"
#include "ui/setup_window.h"
#include "ui/support_tools_window.h"
#include "ui/tray_app.h"

namespace {

// The setup window shown by the setup start.
std::unique_ptr<QWidget> make_setup_window() {
  return quorvan::create_setup_window([](quorvan::SetupWindow& window) { quorvan::attach_setup_run(window); });
}

}  // namespace

extern "C" int quorvan_run_setup_window() { return quorvan::run_gui(quorvan::app_instance(), make_setup_window); }

// A null `tab` is passed on as an empty string, so the callee does not get a null pointer.
extern "C" int quorvan_run_support_tools(const char* tab) { return quorvan::run_support_tools(tab ? tab : ""); }

extern "C" int quorvan_run_tray() { return quorvan::run_tray(); }
