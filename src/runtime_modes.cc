#include "entry_point.h"

#include <iostream>

#include "core/reporting/error_reporting.h"
#include "service/elevated_actions.h"
#include "service/service_check.h"
#include "service/service_command.h"
#include "service/service_host.h"
#include "service/service_runtime.h"
#include "desktop/windows_library.h"

namespace quorvan {
namespace {

// Runs one of the windows library's entry points. A library that is missing or broken is told
// on standard error and reported, and the mode ends with 1.
template <typename Run>
int run_window_mode(Run run) {
  const WindowsEntryPoints* library = nullptr;
  try {
    library = &windows_library();
  } catch (const WindowsLibraryError& error) {
    std::cerr << PROGRAM_NAME << ": " << error.what() << "\n";
    report_unhandled_failure(std::current_exception());
    return 1;
  }
  return run(*library);
}

int support_tools_mode(const Arguments& arguments, bool troubleshooter) {
  auto tab = support_tab_argument(arguments, troubleshooter);
  if (!tab) return 2;
  return run_window_mode([&](const WindowsEntryPoints& library) { return library.run_support_tools(tab->c_str()); });
}

int tray_mode(const Arguments&) {
  return run_window_mode([](const WindowsEntryPoints& library) { return library.run_tray(); });
}

// The process the service manager starts; 1063 and nothing else when no manager started it.
int service_run_mode(const Arguments&) {
  try {
    return run_service_dispatcher(product_service_runtime().loop);
  } catch (const ServiceControlError& error) {
    if (error.code() == SERVICE_ERROR_FAILED_CONTROLLER_CONNECT) return SERVICE_ERROR_FAILED_CONTROLLER_CONNECT;
    throw;
  }
}

}  // namespace

// The setup window start: the library focuses a running window or becomes the instance owner.
int run_gui() {
  return run_window_mode([](const WindowsEntryPoints& library) { return library.run_setup_window(); });
}

ModeHandler runtime_handler(std::string_view mode) {
  if (mode == "support-tools") return [](const Arguments& a) { return support_tools_mode(a, false); };
  if (mode == "troubleshooter") return [](const Arguments& a) { return support_tools_mode(a, true); };
  if (mode == "support-action") return [](const Arguments& a) { return run_support_action_child(a); };
  if (mode == "service-run") return service_run_mode;
  if (mode == "service") return [](const Arguments& a) { return handle_service_command(a); };
  if (mode == "service-check") return [](const Arguments& a) { return run_service_check(a); };
  if (mode == "tray") return tray_mode;
  return nullptr;
}

}  // namespace quorvan
