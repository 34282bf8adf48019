// The "service" mode's commands and exit codes with every action substituted.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/service_command.h"

namespace quorvan {
namespace {

// Records which action a command reaches. The environment's functions capture `this` and its `out`
// and `err` point at the streams here, so the harness has to outlive the environment it returns.
struct Harness {
  std::vector<std::string> calls;
  std::ostringstream out, err;
  int run_once_result = 0;
  // False leaves `run_once` empty, as in a build without a job runner.
  bool with_run_once = true;

  ServiceCommandEnvironment environment() {
    ServiceCommandEnvironment environment;
    environment.start = [this] { calls.push_back("start"); return ServiceState::running; };
    environment.stop = [this] { calls.push_back("stop"); return ServiceState::stopped; };
    environment.restart = [this] { calls.push_back("restart"); return ServiceState::running; };
    environment.runtime.loop = [this](const CancelPredicate& stop_requested) {
      calls.push_back("loop");
      // Calls the predicate that the command passed in. `debug_stop` below answers true, so this
      // fails if "debug" does not hand that answer on to the loop.
      EXPECT_TRUE(stop_requested());
    };
    if (with_run_once) {
      environment.runtime.run_once = [this] {
        calls.push_back("run-once");
        return run_once_result;
      };
    }
    environment.debug_stop = [] { return true; };
    environment.out = &out;
    environment.err = &err;
    return environment;
  }
};

TEST(ServiceCommand, CommandsAndExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int run_once_result;
    bool with_run_once;
    int exit_code;
    std::vector<std::string> calls;
    // Whether the usage text is expected on the error stream; it goes together with exit code 2 in
    // this table.
    bool usage;
  } cases[] = {
      {"no command", {}, 0, true, 2, {}, true},
      {"unknown command", {"status"}, 0, true, 2, {}, true},
      {"option-looking word", {"--version"}, 0, true, 2, {}, true},
      {"start", {"start"}, 0, true, 0, {"start"}, false},
      {"stop in capitals", {"STOP"}, 0, true, 0, {"stop"}, false},
      {"restart with ignored extras", {"restart", "now", "please"}, 0, true, 0, {"restart"}, false},
      {"debug runs the loop until interrupted", {"debug"}, 0, true, 0, {"loop"}, false},
      {"run-once in capitals, all jobs succeeded", {"RUN-ONCE"}, 0, true, 0, {"run-once"}, false},
      {"run-once with a failed job", {"run-once"}, 1, true, 1, {"run-once"}, false},
      {"run-once with any non-zero outcome", {"run-once"}, 7, true, 1, {"run-once"}, false},
      {"run-once without a job runner in this build", {"run-once"}, 0, false, 1, {}, false},
  };
  // The job runner's result is reduced to 0 or 1: an outcome of 7 leaves as exit code 1, so it
  // cannot be mistaken for the 2 that means wrong usage.
  for (const auto& c : cases) {
    Harness harness;
    harness.run_once_result = c.run_once_result;
    harness.with_run_once = c.with_run_once;
    EXPECT_EQ(handle_service_command(c.arguments, harness.environment()), c.exit_code) << c.name;
    EXPECT_EQ(harness.calls, c.calls) << c.name;
    // The cases match the list of commands in the text and not its full wording. A missing job
    // runner exits with 1 and must not print it, since the command itself was valid.
    bool printed_usage = harness.err.str().find("service start|stop|restart|debug|run-once") != std::string::npos;
    EXPECT_EQ(printed_usage, c.usage) << c.name << ": " << harness.err.str();
  }
}

// Errors from start and stop pass through the handler with their type intact instead of becoming
// an exit code, so the caller has to catch them.
TEST(ServiceCommand, ControlFailuresAreLetThrough) {
  Harness harness;
  ServiceCommandEnvironment environment = harness.environment();
  environment.start = []() -> ServiceState { throw ServiceStateTimeoutError(); };
  environment.stop = []() -> ServiceState { throw ServiceControlError("denied", SERVICE_ERROR_ACCESS_DENIED); };
  EXPECT_THROW(handle_service_command({"start"}, environment), ServiceStateTimeoutError);
  EXPECT_THROW(handle_service_command({"stop"}, environment), ServiceControlError);
}

}  // namespace
}  // namespace quorvan
