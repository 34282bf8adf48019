#include "entry_point.h"

#include <windows.h>

#include <iostream>

// The Windows build's runtime modes until their subsystems are ported (service host and pipe,
// provisioning, the windows): the mapping stays closed and the argument checks of the entry
// point stay exact, and a mode that cannot run yet says so and ends with 1.
namespace quorvan {
namespace {

int not_yet_available(std::string_view what) {
  std::cerr << PROGRAM_NAME << ": " << what << " is not available in this Windows build yet.\n";
  return 1;
}

// Started by the service manager, the service says at once that it stopped, with the reason; the
// host and its loop come with the service port.
SERVICE_STATUS_HANDLE service_status = nullptr;

DWORD WINAPI service_control(DWORD, DWORD, void*, void*) { return NO_ERROR; }

void WINAPI service_main(DWORD, wchar_t**) {
  service_status = ::RegisterServiceCtrlHandlerExW(L"QuorvanAIDeskwright", service_control, nullptr);
  if (!service_status) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = ERROR_CALL_NOT_IMPLEMENTED;
  ::SetServiceStatus(service_status, &status);
}

// 1063 and nothing else when no service manager started the process.
int service_run_mode() {
  wchar_t name[] = L"QuorvanAIDeskwright";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) return 0;
  DWORD error = ::GetLastError();
  if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return static_cast<int>(error);
  return not_yet_available("the service");
}

}  // namespace

int run_gui() { return not_yet_available("the setup window"); }

ModeHandler runtime_handler(std::string_view mode) {
  for (auto word : MODE_WORDS) {
    if (word != mode) continue;
    if (word == "service-run") return [](const Arguments&) { return service_run_mode(); };
    return [word](const Arguments& arguments) {
      if (word == "support-tools" || word == "troubleshooter") {
        if (!support_tab_argument(arguments, word == "troubleshooter")) return 2;
      }
      return not_yet_available("the mode \"" + std::string(word) + "\"");
    };
  }
  return nullptr;
}

}  // namespace quorvan
