/*
 * Tests how the program asks for administrator rights and turns the outcome into a fixed result.
 * Most tests swap in a fake launcher that records each launch and returns a scripted process; the
 * last ones use the real pkexec launcher with a harmless replacement program. Repair requests
 * exchange a JSON result file with the child, while service actions are judged by exit code alone.
 * Refused input must be caught before any launch, and the result file must be gone afterwards.
 */
#include "service/elevated_actions.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/strict_json.h"
#include "support/fake_elevation.h"
#include "support/installation_tree.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Results are compared whole, message included. That matters because several share a code: a bad
// action and a bad timeout are both invalid_request, and a launch that cannot start and one that
// cannot be watched are both launch_failed.
const ActionResult INVALID_REQUEST{false, "invalid_request", "The repair request was invalid."};
const ActionResult INVALID_TIMEOUT{false, "invalid_request", "The action timeout was invalid."};
const ActionResult CANCELLED{false, "cancelled", "The administrator request was cancelled."};
const ActionResult NOT_STARTED{false, "launch_failed", "The administrator request could not be started."};
const ActionResult NOT_MONITORED{false, "launch_failed", "The administrator request could not be monitored."};
const ActionResult TIMED_OUT{false, "timeout", "The administrator request timed out."};
const ActionResult CHILD_FAILED{false, "child_failed", "The administrator request did not complete."};
const ActionResult RESULT_ERROR{false, "result_error", "The repair result could not be read."};
const ActionResult COMPLETED{true, "ok", "The administrator request completed."};

// Used to show that a request leaves nothing behind in its temporary directory.
std::vector<fs::path> entries(const fs::path& directory) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(directory)) found.push_back(entry.path());
  return found;
}

class RepairRequest : public ::testing::Test {
 protected:
  // The context keeps only a pointer, so the launcher has to outlive the request. The executable
  // path contains spaces on purpose to show that it travels as one piece.
  ElevatedRequestContext context(FakeLauncher& launcher) {
    ElevatedRequestContext c;
    c.launcher = &launcher;
    c.temporary_directory = tmp.path();
    c.executable = fs::path("/opt/Quorvan AI Deskwright/quorvan-ai-deskwright");
    return c;
  }

  // A launcher whose child ends with `exit_code` after writing `result` (when given) to the
  // result file named on its command line.
  static FakeLauncher child_writing(std::optional<std::string> result, std::optional<int> exit_code = 0) {
    // Everything is captured by value because the callbacks outlive both this function's
    // parameters and the launch record they are given.
    return FakeLauncher([result, exit_code](const RecordedLaunch& launch) {
      fs::path path = launch.arguments.back();
      return started_with(std::make_shared<ScriptedProcess>(exit_code, [result, path] {
        if (result) std::ofstream(path, std::ios::binary) << *result;
      }));
    });
  }

  TempDir tmp;
};

// Action names match exactly, including case, and restart-spooler takes no argument. The timeout
// must be finite and not negative. NaN has its own case because it compares false with everything,
// so a simple "less than zero" test would let it pass.
TEST_F(RepairRequest, InvalidRequestsNeverPrompt) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* action;
    const char* argument;
    double timeout;
    ActionResult expected;
  } cases[] = {
      {"format-disk", "", 120, INVALID_REQUEST},
      {"Restart-Spooler", "", 120, INVALID_REQUEST},
      {"restart-spooler", "now", 120, INVALID_REQUEST},
      {"restart-spooler", "", -1, INVALID_TIMEOUT},
      {"restart-spooler", "", inf, INVALID_TIMEOUT},
      {"restart-spooler", "", std::nan(""), INVALID_TIMEOUT},
  };
  for (const auto& c : cases) {
    FakeLauncher launcher = child_writing(std::nullopt);
    EXPECT_EQ(request_elevated_repair(c.action, c.argument, c.timeout, context(launcher)), c.expected)
        << c.action << " " << c.argument << " " << c.timeout;
    EXPECT_TRUE(launcher.launches.empty()) << c.action;
  }
  // Validation comes before the result file is prepared, so not even a temporary file may exist.
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// Pins the contract with the elevated copy: the subcommand, the action, then the option and the
// path where the result is expected. The working directory is the executable's own.
TEST_F(RepairRequest, ChildCommandLine) {
  FakeLauncher launcher = child_writing(R"({"success":true,"result_code":"ok","message":"done"})");
  request_elevated_repair("clear-print-queue", "", 120, context(launcher));
  ASSERT_EQ(launcher.launches.size(), 1u);
  const RecordedLaunch& launch = launcher.launches[0];
  EXPECT_EQ(launch.executable, "/opt/Quorvan AI Deskwright/quorvan-ai-deskwright");
  EXPECT_EQ(launch.working_directory, "/opt/Quorvan AI Deskwright");
  ASSERT_EQ(launch.arguments.size(), 4u);
  EXPECT_EQ(launch.arguments[0], "support-action");
  EXPECT_EQ(launch.arguments[1], "clear-print-queue");
  EXPECT_EQ(launch.arguments[2], "--result-file");
  fs::path result = launch.arguments[3];
  // The expected path is canonical because the request resolves the temporary directory, which may
  // itself be reached through a link.
  EXPECT_EQ(result.parent_path(), fs::canonical(tmp.path()));
  EXPECT_TRUE(std::regex_match(result.filename().string(), std::regex("quorvan-support-action-[0-9a-f]{32}\\.json")));
}

// The exit code is judged before the file: code 2 without a file is child_failed, while code 0
// without a file is result_error. A file counts only with exactly the three known keys, each once,
// a boolean success and a known result code. Anything else is an error and never a success.
TEST_F(RepairRequest, OutcomeOfTheChild) {
  const std::string ok = R"({"success":true,"result_code":"ok","message":"Print Spooler restarted successfully."})";
  struct Case {
    const char* name;
    FakeLauncher launcher;
    double timeout;
    ActionResult expected;
  } cases[] = {
      {"written success", child_writing(ok), 120, {true, "ok", "Print Spooler restarted successfully."}},
      {"written failure",
       child_writing(R"({"success":false,"result_code":"failed","message":"Print Spooler could not be restarted."})"), 120,
       {false, "failed", "Print Spooler could not be restarted."}},
      {"extra key", child_writing(R"({"success":true,"result_code":"ok","message":"m","detail":"x"})"), 120, RESULT_ERROR},
      {"missing key", child_writing(R"({"success":true,"result_code":"ok"})"), 120, RESULT_ERROR},
      {"other result code", child_writing(R"({"success":true,"result_code":"done","message":"m"})"), 120, RESULT_ERROR},
      {"success not boolean", child_writing(R"({"success":"true","result_code":"ok","message":"m"})"), 120,
       RESULT_ERROR},
      {"repeated key", child_writing(R"({"success":true,"success":true,"result_code":"ok","message":"m"})"), 120,
       RESULT_ERROR},
      {"too large", child_writing(R"({"success":true,"result_code":"ok","message":")" + std::string(65536, 'x') + "\"}"),
       120, RESULT_ERROR},
      {"no file written", child_writing(std::nullopt), 120, RESULT_ERROR},
      {"child refused", child_writing(std::nullopt, 2), 120, CHILD_FAILED},
      {"prompt dismissed", child_writing(std::nullopt, PKEXEC_DISMISSED_EXIT_CODE), 120, CANCELLED},
      {"prompt refused", child_writing(std::nullopt, PKEXEC_REFUSED_EXIT_CODE), 120, NOT_STARTED},
      {"child never ends", child_writing(ok, std::nullopt), 0, TIMED_OUT},
      {"launch cancelled",
       FakeLauncher([](const RecordedLaunch&) { ElevatedLaunchResult r; r.result_code = "cancelled"; return r; }), 120,
       CANCELLED},
      {"launcher fails", FakeLauncher([](const RecordedLaunch&) -> ElevatedLaunchResult { throw OsError("no", 2); }), 120,
       NOT_STARTED},
      {"no process id",
       FakeLauncher([](const RecordedLaunch&) { return started_with(std::make_shared<ScriptedProcess>(0, nullptr, 0)); }),
       120, NOT_MONITORED},
  };
  // Not const, since the request works on the launcher stored in the case.
  for (auto& c : cases) {
    EXPECT_EQ(request_elevated_repair("restart-spooler", "", c.timeout, context(c.launcher)), c.expected) << c.name;
    EXPECT_TRUE(entries(tmp.path()).empty()) << c.name << ": the result file is always removed";
  }
}

// The wait is cut to whole milliseconds, so 1.2345 seconds become 1.234, and a huge timeout is
// capped at the maximum. A timeout of zero still asks the process once, which lets a child that
// has already ended be noticed.
TEST_F(RepairRequest, WaitBudget) {
  struct Case {
    double timeout;
    double waited;
  } cases[] = {{0, 0}, {1.2345, 1.234}, {1e12, MAX_ELEVATED_WAIT_SECONDS}};
  for (const auto& c : cases) {
    ScriptedProcess process(std::nullopt);
    EXPECT_EQ(wait_for_elevated_process(&process, c.timeout), TIMED_OUT);
    ASSERT_EQ(process.waits.size(), 1u);
    EXPECT_DOUBLE_EQ(process.waits[0], c.waited) << c.timeout;
  }
  // Without a process there is nothing to wait for, which is reported as unmonitored and not as a
  // timeout.
  EXPECT_EQ(wait_for_elevated_process(nullptr, 1), NOT_MONITORED);
}

// Joins both halves of the protocol: the request's real arguments go into the real child function,
// and the file it writes goes back to the request. A change to the arguments or the file format on
// one side only fails here.
TEST_F(RepairRequest, RequestAndRealChildAgree) {
  // The child runs in this process on the same temporary directory, as the elevated copy would.
  int child_exit = -1;
  bool ran = false;
  FakeLauncher launcher([&](const RecordedLaunch& launch) {
    // The first argument is the subcommand, which the child function does not expect; it gets the
    // action, the option and the path.
    std::vector<std::string> rest(launch.arguments.begin() + 1, launch.arguments.end());
    auto process = std::make_shared<ScriptedProcess>(0, [&, rest] {
      SupportActionChild child;
      // Claims elevation so that the child does its work without the test running as root.
      child.is_elevated = [] { return true; };
      child.temporary_directory = tmp.path();
      // Stands in for the repair itself and notes whether the right action arrived. Its detail
      // text must not reach the user.
      child.run = [&](const RepairAction& action) {
        ran = action.name == "repair-firewall";
        return RepairOutcome{true, "detail that is never shown"};
      };
      child_exit = run_support_action_child(rest, child);
    });
    return started_with(process);
  });
  ActionResult result = request_elevated_repair("repair-firewall", "", 120, context(launcher));
  EXPECT_EQ(child_exit, 0);
  EXPECT_TRUE(ran);
  // The message is the fixed text for this action, not the detail returned by the stub.
  EXPECT_EQ(result, (ActionResult{true, "ok", "Windows Firewall repaired successfully."}));
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// Sets up an installation tree for each test and passes its layout in place of an executable path,
// so the request has to find and check the installed program itself.
class ServiceActionRequest : public ::testing::Test, protected InstallationTree {
 protected:
  ElevatedRequestContext context(FakeLauncher& launcher) {
    ElevatedRequestContext c;
    c.launcher = &launcher;
    c.layout = layout;
    return c;
  }
};

// Service actions pass no result file, so exit code 0 alone means completed.
TEST_F(ServiceActionRequest, ElevatesOnlyTheInstalledExecutable) {
  FakeLauncher launcher([](const RecordedLaunch&) { return started_with(std::make_shared<ScriptedProcess>(0)); });
  for (const char* action : {"stop", "start", "restart"})
    EXPECT_EQ(request_elevated_service_action(action, 30, context(launcher)), COMPLETED) << action;
  EXPECT_EQ(request_elevated_service_start(30, context(launcher)), COMPLETED);
  ASSERT_EQ(launcher.launches.size(), 4u);
  EXPECT_EQ(launcher.launches[0].executable, executable);
  EXPECT_EQ(launcher.launches[0].working_directory, root);
  EXPECT_EQ(launcher.launches[0].arguments, (std::vector<std::string>{"service", "stop"}));
  // The fourth launch comes from the start shortcut and must look exactly like the general call
  // with "start".
  EXPECT_EQ(launcher.launches[3].arguments, (std::vector<std::string>{"service", "start"}));
}

TEST_F(ServiceActionRequest, Refusals) {
  // The child ends with code 1, so child_failed appears only when a launch really took place.
  FakeLauncher launcher([](const RecordedLaunch&) { return started_with(std::make_shared<ScriptedProcess>(1)); });
  EXPECT_EQ(request_elevated_service_action("pause", 30, context(launcher)), INVALID_REQUEST);
  EXPECT_EQ(request_elevated_service_action("Start", 30, context(launcher)), INVALID_REQUEST);
  EXPECT_EQ(request_elevated_service_action("stop", -1, context(launcher)), INVALID_TIMEOUT);
  // The three refusals above must stop before the launcher; the valid call after this line is the
  // first to reach it.
  EXPECT_TRUE(launcher.launches.empty());
  EXPECT_EQ(request_elevated_service_action("stop", 30, context(launcher)), CHILD_FAILED);

  // An executable that fails its check is never elevated.
  fs::create_hard_link(executable, root / "resources/second-name");
  // Drops the launch recorded by the valid call, so that the emptiness check below speaks only for
  // the refused executable.
  launcher.launches.clear();
  EXPECT_EQ(request_elevated_service_action("stop", 30, context(launcher)), NOT_STARTED);
  EXPECT_TRUE(launcher.launches.empty());
}

// One path is relative in each pair, which shows that the executable and the working directory are
// checked separately. The call must throw before it reaches the launcher.
TEST(ElevatedLaunch, PathsMustBeAbsolute) {
  FakeLauncher launcher([](const RecordedLaunch&) { return started_with(std::make_shared<ScriptedProcess>(0)); });
  for (auto [executable, directory] : {std::pair<fs::path, fs::path>{"bin/tool", "/"}, {"/bin/tool", "work"}}) {
    try {
      shell_execute_elevated(executable, {}, directory, launcher);
      // Reached only when no exception was thrown; without it a missing check would pass
      // unnoticed.
      ADD_FAILURE() << executable << " " << directory;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Elevated paths must be absolute.");
    }
  }
  EXPECT_TRUE(launcher.launches.empty());
  // Compared with the effective user id, so it holds whether or not the tests run as root.
  EXPECT_EQ(process_is_elevated(), ::geteuid() == 0);
}

}  // namespace
}  // namespace quorvan

namespace quorvan {
namespace {

// pkexec replaced by a copy of env(1), which runs its program as given: the real launcher's
// command line and the prompt's own exit codes, without a prompt.
class PassThroughPrompt : public ::testing::Test, protected InstallationTree {
 protected:
  // The launcher is given a directory and runs the pkexec it finds there, so a copy under that
  // name is enough to replace the prompt.
  void SetUp() override {
    fs::create_directories(tools.path() / "bin");
    fs::copy_file("/usr/bin/env", tools.path() / "bin/pkexec");
  }
  TempDir tools;
};

// Uses real processes to check the exit codes: 126 is read as a dismissed prompt and 127 as one
// that could not start, while other failures belong to the child. The sleeping script outlasts the
// half-second wait and gives a timeout.
TEST_F(PassThroughPrompt, PromptOutcomes) {
  PkexecLauncher launcher(tools.path() / "bin");
  struct Case {
    const char* script;
    ActionResult expected;
  } cases[] = {
      {"exit 0", COMPLETED},
      {"exit 126", CANCELLED},
      {"exit 127", NOT_STARTED},
      {"exit 1", CHILD_FAILED},
      {"sleep 5", TIMED_OUT},
  };
  for (const auto& c : cases) {
    ElevatedLaunchResult launch = shell_execute_elevated("/bin/sh", {"-c", c.script}, "/", launcher);
    ASSERT_EQ(launch.result_code, "started") << c.script;
    EXPECT_EQ(result_from_elevated_launch(launch, 0.5), c.expected) << c.script;
  }
  PkexecLauncher missing(tools.path() / "nowhere");
  // A missing pkexec is reported through the result code, not as an exception.
  EXPECT_EQ(shell_execute_elevated("/bin/sh", {}, "/", missing).result_code, "launch_failed");
}

TEST_F(PassThroughPrompt, ServiceActionRunsTheInstalledExecutable) {
  fs::path out = tmp.path() / "service-arguments";
  // The installed program is replaced by a script that records its working directory and
  // arguments. The output path is quoted for the shell in case it contains spaces.
  install_script("#!/bin/sh\necho \"$PWD $@\" > '" + out.string() + "'\n");
  PkexecLauncher launcher(tools.path() / "bin");
  ElevatedRequestContext context;
  context.launcher = &launcher;
  context.layout = layout;
  EXPECT_EQ(request_elevated_service_action("restart", 10, context), COMPLETED);
  std::ifstream in(out);
  // The request returns completed only after the script has ended, so the file is finished when it
  // is read here.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), root.string() + " service restart\n");
}

}  // namespace
}  // namespace quorvan
