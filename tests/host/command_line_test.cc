// Exit codes of the service modes of the built executable.

#include <filesystem>

#include <gtest/gtest.h>

#include "host_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using namespace quorvan::testing;

// A Linux exit status keeps the low eight bits: the mode's 1063 reaches the parent as 39.
constexpr int NOT_FROM_SERVICE_MANAGER = 1063 & 0xFF;

// Runs one table of command lines, each in a fresh process through run_program, and compares the
// exit code and standard error with the row. Code 2 marks arguments refused before any work, and
// code 1 a command that was accepted and then failed, as in the stop row.
TEST(ServiceModes, ExitCodesOfTheBuiltExecutable) {
  // All rows share these directories. Nothing is copied into empty_install, so the stop row finds
  // no installed service, and the report check after the loop covers every row at once.
  TempDir empty_install, machine_state, logs;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // True gives the child a pseudo terminal as standard input; otherwise it reads /dev/null.
    bool with_terminal;
    int exit_code;
    const char* in_err;  // text standard error must hold; nullptr: standard error stays empty
  } cases[] = {
      {"service without a command", {"service"}, false, 2, "service start|stop|restart|debug|run-once"},
      {"service with an unknown command", {"service", "status"}, false, 2, "service start|stop|restart|debug|run-once"},
      {"unknown mode word", {"servicecheck"}, false, 2, "invalid choice"},
      {"--version with the service mode", {"--version", "service"}, false, 2, "--version does not accept a mode"},
      {"support-tools with two words", {"support-tools", "counter", "extra"}, false, 2, nullptr},
      {"support-tools with an unknown tab", {"support-tools", "status"}, false, 2, nullptr},
      {"troubleshooter on the counter tab", {"troubleshooter", "counter"}, false, 2, nullptr},
      {"service-check with five digits", {"service-check", "12345"}, false, 2, nullptr},
      {"service-check with two codes", {"service-check", "123456", "654321"}, false, 2, nullptr},
      {"service-run from a terminal", {"service-run"}, true, NOT_FROM_SERVICE_MANAGER, nullptr},
      {"service-run from a terminal ignores its arguments", {"service-run", "extra"}, true, NOT_FROM_SERVICE_MANAGER, nullptr},
      {"stopping a service that is not installed", {"service", "stop"}, false, 1, "unhandled failure"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {built_executable().string()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // This map is the child's whole environment, since run_program passes it to execve and nothing
    // is inherited from the test process. The nullopt keeps the current user.
    ProgramRun run = run_program(argv,
                                 {{"PATH", "/usr/bin:/bin"},
                                  {"ProgramW6432", empty_install.path().string()},
                                  {"ProgramData", machine_state.path().string()},
                                  {"LOCALAPPDATA", logs.path().string()}},
                                 std::nullopt, c.with_terminal);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.err;
    if (c.in_err) {
      EXPECT_NE(run.err.find(c.in_err), std::string::npos) << c.name << "\n" << run.err;
    } else {
      EXPECT_EQ(run.err, "") << c.name;
    }
    // The two service-run rows must also leave standard output empty; the other rows leave it
    // unchecked.
    if (c.exit_code == NOT_FROM_SERVICE_MANAGER) {
      EXPECT_EQ(run.out, "") << c.name;
    }
  }
  // Refused arguments write no report.
  EXPECT_FALSE(fs::exists(logs.path() / "Quorvan AI Deskwright" / "Logs" / "service-check.json"));
}

}  // namespace
}  // namespace quorvan
