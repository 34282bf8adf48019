#include "entry_point.h"

#include <iostream>

#include "core/installation_settings.h"
#include "core/ipc/service_dispatch.h"
#include "core/service_control.h"
#include "core/unicode_text.h"
#include "service/service_command.h"
#include "service/service_host.h"
#include "utils/errors.h"

// The Windows build's runtime modes until their subsystems are ported (the service loop and its
// handlers, provisioning, the windows): the mapping stays closed and the argument checks of the
// entry point stay exact, and a mode that cannot run yet says so and ends with 1.
namespace quorvan {
namespace {

int not_yet_available(std::string_view what) {
  std::cerr << PROGRAM_NAME << ": " << what << " is not available in this Windows build yet.\n";
  return 1;
}

// Until the service loop is ported the service answers ping and health on its pipe; every
// other action fails ("Service action failed.").
ServiceHandlers pipe_only_handlers() {
  auto missing = [](const Json&, const Deadline&) -> Json {
    throw RuntimeError("this action is not available in this Windows build yet");
  };
  return ServiceHandlers(ServiceHandlerSet{
      .ping = [](const Json&, const Deadline&) { return Json{{"pong", true}}; },
      .health = [](const Json&, const Deadline&) {
        return Json{{"service_state", "running"}, {"protocol_version", PROTOCOL_VERSION}};
      },
      .read_configuration = missing,
      .update_configuration = missing,
      .read_machine_profile = missing,
      .sync_machine_profile = missing,
      .backup_address_book = missing,
      .list_address_book_versions = missing,
      .restore_address_book_version = missing,
      .run_printer_configuration = missing,
      .counter_status = missing,
      .report_counters_now = missing,
      .prepare_update = missing,
  });
}

// Serves the pipe until the stop request.
void pipe_only_service_loop(const CancelPredicate& stop_requested) {
  const Settings settings = load_installation_settings();
  auto server = start_service_ipc_server(pipe_only_handlers(), stop_requested, settings.machine_center_origin);
  server->join();
}

// Started by the Service Control Manager: the host reports running and serves until stopped.
// 1063 and nothing else when no service manager started the process.
int service_run_mode() {
  try {
    return run_service_dispatcher(pipe_only_service_loop);
  } catch (const ServiceControlError& error) {
    if (error.code() == SERVICE_ERROR_FAILED_CONTROLLER_CONNECT) return SERVICE_ERROR_FAILED_CONTROLLER_CONNECT;
    throw;
  }
}

// "service start|stop|restart" through the Service Control Manager with their bounded waits;
// a failure ends the process as unhandled (exit 1). "debug" and "run-once" need the service loop.
int service_command_mode(const Arguments& arguments) {
  const std::string command = arguments.empty() ? "" : to_lower(arguments.front());
  if (command == "start") {
    start_service();
    std::cout << "Service started.\n";
    return 0;
  }
  if (command == "stop") {
    stop_service();
    std::cout << "Service stopped.\n";
    return 0;
  }
  if (command == "restart") {
    restart_service();
    std::cout << "Service restarted.\n";
    return 0;
  }
  if (command == "debug" || command == "run-once") return not_yet_available("\"service " + command + "\"");
  std::cerr << SERVICE_COMMAND_USAGE << "\n";
  return 2;
}

}  // namespace

int run_gui() { return not_yet_available("the setup window"); }

ModeHandler runtime_handler(std::string_view mode) {
  for (auto word : MODE_WORDS) {
    if (word != mode) continue;
    if (word == "service-run") return [](const Arguments&) { return service_run_mode(); };
    if (word == "service") return service_command_mode;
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
