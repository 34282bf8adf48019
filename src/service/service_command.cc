/*
 * Maps the first argument of the service mode to one action and an exit code. Start, stop and
 * restart call the environment's functions, while debug and run-once need a callable in its
 * runtime and give 1 without it. When debug has no stop predicate of its own, signal handlers set
 * a flag and the predicate handed to the loop reads it.
 */
#include "service/service_command.h"

#include <csignal>
#include <iostream>

#include "core/unicode_text.h"

namespace quorvan {
namespace {

volatile std::sig_atomic_t interrupted = 0;

// Does nothing but set the flag, as little else is allowed inside a signal handler; the loop sees
// it the next time it asks the predicate.
void on_interrupt(int) { interrupted = 1; }

// Ctrl+C and a termination request end the foreground loop cleanly, through its stop predicate.
CancelPredicate console_interrupt() {
  // Cleared before the handlers are installed, so an interrupt left from an earlier run does not
  // end this one at once.
  interrupted = 0;
  struct sigaction action{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return [] { return interrupted != 0; };
}

void say_missing(std::ostream& err, const ServiceRuntime& runtime) {
  for (const auto& what : runtime.missing) err << "Not available in this build: " << what << "\n";
}

}  // namespace

int handle_service_command(const std::vector<std::string>& arguments, const ServiceCommandEnvironment& environment) {
  std::ostream& out = environment.out ? *environment.out : std::cout;
  std::ostream& err = environment.err ? *environment.err : std::cerr;
  const std::string command = arguments.empty() ? "" : to_lower(arguments.front());
  if (command == "start") {
    environment.start();
    out << "Service started.\n";
    return 0;
  }
  if (command == "stop") {
    environment.stop();
    out << "Service stopped.\n";
    return 0;
  }
  if (command == "restart") {
    environment.restart();
    out << "Service restarted.\n";
    return 0;
  }
  if (command == "debug") {
    // Without a loop the list of missing parts explains the failure; with one, the same list is
    // only a notice and the loop still runs.
    if (!environment.runtime.loop) {
      say_missing(err, environment.runtime);
      return 1;
    }
    say_missing(err, environment.runtime);
    err << "Running the service in the foreground; press Ctrl+C to stop.\n";
    environment.runtime.loop(environment.debug_stop ? environment.debug_stop : console_interrupt());
    return 0;
  }
  if (command == "run-once") {
    if (!environment.runtime.run_once) {
      err << "run-once is not available in this build: the service's job runner is missing.\n";
      return 1;
    }
    // Every nonzero answer becomes 1, which keeps 2 for usage errors.
    return environment.runtime.run_once() == 0 ? 0 : 1;
  }
  err << SERVICE_COMMAND_USAGE << "\n";
  return 2;
}

int handle_service_command(const std::vector<std::string>& arguments) {
  ServiceCommandEnvironment environment;
  environment.runtime = product_service_runtime();
  return handle_service_command(arguments, environment);
}

}  // namespace quorvan
