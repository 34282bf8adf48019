#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/service_control.h"
#include "service/service_runtime.h"

namespace quorvan {

inline constexpr const char* SERVICE_COMMAND_USAGE = "usage: Quorvan AI Deskwright service start|stop|restart|debug|run-once";

// What the "service" mode acts on; tests substitute every piece.
struct ServiceCommandEnvironment {
  std::function<ServiceState()> start = start_service;
  std::function<ServiceState()> stop = stop_service;
  std::function<ServiceState()> restart = restart_service;
  ServiceRuntime runtime;
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  // Makes "debug" return: the console interrupt (Ctrl+C) or a termination request when null.
  CancelPredicate debug_stop;
};

// The "service" mode: the first argument, lower-cased, is the command; later ones are ignored.
// Usage (exit 2) for none or an unknown one; start, stop and restart give 0 once the target state
// is reached and let their failure through (the process ends as unhandled, exit 1); debug runs
// the loop in the foreground until interrupted (0); run-once gives 0 when every job succeeded,
// else 1.
int handle_service_command(const std::vector<std::string>& arguments, const ServiceCommandEnvironment& environment);
int handle_service_command(const std::vector<std::string>& arguments);

}  // namespace quorvan
