/*
 * Runs run_embedded_script for real, with small fixture scripts in place of the shipped ones and a
 * copied bash as interpreter. Each test installs a script body, runs it with a request and a
 * deadline, then looks at the ScriptResult and at files the script left in the scratch directory.
 * Such a file proves what the script received, and its absence proves that nothing was started.
 * Together the tests cover the request path, the child's environment, output limits, the end of
 * hanging process trees, and parallel runs.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/provisioning/embedded_script.h"
#include "core/provisioning/script_error.h"
#include "core/provisioning/system_tools.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Linux lists one directory per thread under /proc/self/task, so comparing two counts reveals a
// helper thread left behind by a run.
int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool process_alive(const std::string& pid_text) {
  if (pid_text.empty()) return false;
  // stoi stops at the line feed that echo wrote after the number.
  int pid = std::stoi(pid_text);
  // Signal 0 delivers nothing and only tests whether the process exists. A zombie still exists
  // until it is reaped, so the state letter after the command name in stat, as in "(sleep) Z", has
  // to be checked too.
  return ::kill(pid, 0) == 0 && read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

// A resource root holding fixture scripts and a system directory holding a copy of bash.
class ScriptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "resources" / "linux");
    fs::create_directories(dir_.path() / "system");
    // This is a real copy because a symbolic link to bash is refused, as a later test shows.
    fs::copy_file("/usr/bin/bash", dir_.path() / "system" / "bash");
    host_.resource_root = dir_.path() / "resources";
    host_.system_directory = dir_.path() / "system";
  }

  // Installs `body` as the script; `$STATE` names a scratch directory inside the fixture.
  void install(EmbeddedScript script, const std::string& body) {
    // STATE is set in front of the body, so fixture scripts need no extra environment variable to
    // find the directory.
    std::string text = "STATE='" + state().string() + "'\n" + body;
    dir_.write(fs::path("resources") / "linux" / std::string(script_file_name(script)), text);
  }

  fs::path state() const { return dir_.path(); }

  ScriptResult run(EmbeddedScript script, const Json& payload, double seconds = 10.0) {
    return run_embedded_script(script, payload, Deadline::after(seconds), host_);
  }

  TempDir dir_;
  ScriptHost host_;
};

// Encodes to {"operation":"ListDrivers"}, which is 27 bytes; the test of parallel runs counts on
// that length.
const Json LIST = {{"operation", "ListDrivers"}};

TEST_F(ScriptFixture, RequestArrivesOnStandardInputAndTheAnswerIsParsed) {
  install(EmbeddedScript::PRINTING,
          "cat > \"$STATE/request\"\n"
          "printf '%s' \"$CUPS_SERVER\" > \"$STATE/env\"\n"
          "echo '{\"payload\":{\"drivers\":[\"Canon UFR II\"]},\"success\":true,\"result_code\":\"ok\"}'\n");
  host_.environment = {{"CUPS_SERVER", "/tmp/private/cups.sock"}};
  ScriptResult result = run(EmbeddedScript::PRINTING, LIST);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.result_code, "ok");
  EXPECT_EQ(result.payload, Json({{"drivers", {"Canon UFR II"}}}));
  // The comparison is exact: the request is the compact JSON with no line feed after it.
  EXPECT_EQ(read_text(state() / "request"), R"({"operation":"ListDrivers"})");
  EXPECT_EQ(read_text(state() / "env"), "/tmp/private/cups.sock");
}

TEST_F(ScriptFixture, PasswordTravelsOnlyOnStandardInput) {
  install(EmbeddedScript::SETUP_SCAN_SHARE,
          "cat > \"$STATE/request\"\n"
          "cat /proc/$$/cmdline /proc/$$/environ > \"$STATE/visible\"\n"
          "echo '{\"success\":true,\"result_code\":\"ok\",\"payload\":{\"username\":\"scan\",\"smb_path\":\"\\\\\\\\pc\\\\ScanFolder\"}}'\n");
  ScriptResult result = run(EmbeddedScript::SETUP_SCAN_SHARE, {{"operation", "SetupScanShare"}, {"password", "Tr0ub4dor&3"}});
  ASSERT_TRUE(result.success);
  // The backslashes pass through C++ and then JSON escaping. The shell prints \\\\pc\\ScanFolder
  // inside the JSON text, and parsing leaves \\pc\ScanFolder.
  EXPECT_EQ(result.payload["smb_path"], "\\\\pc\\ScanFolder");
  EXPECT_NE(read_text(state() / "request").find("Tr0ub4dor&3"), std::string::npos);
  // The script dumped its own command line and environment into this file. A shorter part of the
  // password is searched for, so a form with the last characters escaped would be noticed as well.
  EXPECT_EQ(read_text(state() / "visible").find("Tr0ub4dor"), std::string::npos);
}

TEST_F(ScriptFixture, ChildEnvironmentIsFixedAndOnlyKnownNamesMayBeAdded) {
  install(EmbeddedScript::PRINTING,
          "env | sort > \"$STATE/env\"\n"
          "echo '{\"success\":false,\"result_code\":\"os_error\",\"payload\":{}}'\n");
  ::setenv("QUORVAN_TEST_LEAK", "1", 1);
  run(EmbeddedScript::PRINTING, LIST);
  ::unsetenv("QUORVAN_TEST_LEAK");
  std::string env = read_text(state() / "env");
  EXPECT_EQ(env.find("QUORVAN_TEST_LEAK"), std::string::npos);
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos);
  // CUPS_SERVER is accepted in an earlier test, while this name is refused with a ValueError.
  host_.environment = {{"LD_PRELOAD", "/tmp/x.so"}};
  // The first run created this file. Without removing it, the check below could not tell whether
  // the refused call had started a script.
  fs::remove(state() / "env");
  EXPECT_THROW(run(EmbeddedScript::PRINTING, LIST), ValueError);
  EXPECT_FALSE(fs::exists(state() / "env"));
}

struct FailureCase {
  const char* name;
  EmbeddedScript script;
  Json request;
  std::string body;
  // The nullptr rows expect an exception, the others a normal ScriptResult.
  const char* code;   // expected result code, or nullptr when an invalid-result error is expected
};

TEST_F(ScriptFixture, FailureModesEndAsSpecified) {
  const std::string ok_drivers = "echo '{\"success\":true,\"result_code\":\"ok\",\"payload\":{\"drivers\":[]}}'\n";
  // A bad exit turns even a valid success answer into os_error. In the row for both streams, 40000
  // + 25537 = 65537 bytes is one more than 64 KiB although neither stream alone is that long, so
  // the budget is shared. Its padding on standard output is spaces, which the parser would accept
  // before the answer. The last row closes standard input unread, so a failed write of the request
  // must not spoil the result.
  const FailureCase cases[] = {
      {"non-zero exit after a valid success", EmbeddedScript::PRINTING, LIST, ok_drivers + "exit 1\n", "os_error"},
      {"killed by a signal", EmbeddedScript::PRINTING, LIST, ok_drivers + "kill -9 $$\n", "os_error"},
      {"standard error flood beside a valid answer", EmbeddedScript::PRINTING, LIST,
       ok_drivers + "head -c 70000 /dev/zero | tr '\\0' e >&2\n", nullptr},
      {"standard output flood", EmbeddedScript::PRINTING, LIST, "yes '{}' | head -c 200000\n", nullptr},
      {"both streams together just over the budget", EmbeddedScript::PRINTING, LIST,
       "head -c 40000 /dev/zero | tr '\\0' ' '\nhead -c 25537 /dev/zero | tr '\\0' e >&2\n" + ok_drivers, nullptr},
      {"success with a timeout code", EmbeddedScript::PRINTING, LIST,
       "echo '{\"success\":true,\"result_code\":\"timeout\",\"payload\":{}}'\n", nullptr},
      {"answer with an extra key", EmbeddedScript::PRINTING, LIST,
       "echo '{\"success\":false,\"result_code\":\"os_error\",\"payload\":{},\"why\":\"x\"}'\n", nullptr},
      {"no answer", EmbeddedScript::PRINTING, LIST, "true\n", nullptr},
      {"scan share diagnostic reaches the caller", EmbeddedScript::SETUP_SCAN_SHARE,
       {{"operation", "SetupScanShare"}, {"password", "x"}},
       "echo '{\"success\":false,\"result_code\":\"os_error\",\"payload\":{\"stage\":\"account_password\",\"os_error\":1326}}'\n",
       "os_error"},
      {"scan share diagnostic with an unknown stage", EmbeddedScript::SETUP_SCAN_SHARE,
       {{"operation", "SetupScanShare"}, {"password", "x"}},
       "echo '{\"success\":false,\"result_code\":\"os_error\",\"payload\":{\"stage\":\"other\",\"os_error\":1326}}'\n", nullptr},
      {"script closes its input early and answers", EmbeddedScript::PRINTING, LIST, "exec 0<&-\n" + ok_drivers, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.script, c.body);
    if (c.code) {
      ScriptResult result = run(c.script, c.request);
      EXPECT_EQ(result.result_code, c.code);
      EXPECT_EQ(result.success, std::string(c.code) == "ok");
      // The payload check is chosen by the row's name, so renaming a row can switch it on or off.
      // The row with the unknown stage has no code and never gets here.
      if (std::string(c.name).find("diagnostic") != std::string::npos) {
        EXPECT_EQ(result.payload, Json({{"stage", "account_password"}, {"os_error", 1326}}));
      }
    } else {
      try {
        run(c.script, c.request);
        ADD_FAILURE() << "no error";
      } catch (const WindowsScriptError& error) {
        EXPECT_STREQ(error.what(), "Embedded script returned an invalid result.");
      }
    }
  }
}

TEST_F(ScriptFixture, HangingScriptIsEndedAtTheDeadlineWithEverythingItStarted) {
  struct Case {
    const char* name;
    std::string body;
    double limit;  // seconds the whole run may take
  };
  // Each limit starts with the 0.5 s deadline. The rows in which a process ignores TERM are
  // allowed one second more, 2.4 s against 1.4 s. In the last row the script exits at once, but
  // its child keeps the output pipe open, so the end of output never comes and the run still
  // counts as a timeout.
  const Case cases[] = {
      {"sleeps", "echo $$ > \"$STATE/pid\"\nsleep 60 & echo $! > \"$STATE/child\"\nwait\n", 0.5 + 0.5 + 0.4},
      {"ignores termination", "trap '' TERM\necho $$ > \"$STATE/pid\"\nsleep 60 & echo $! > \"$STATE/child\"\nwhile :; do wait; done\n",
       0.5 + 0.5 + 1.0 + 0.4},
      {"leaves a child holding its output", "echo $$ > \"$STATE/pid\"\n(trap '' TERM; sleep 60) & echo $! > \"$STATE/child\"\nexit 0\n",
       0.5 + 0.5 + 1.0 + 0.4},
  };
  int threads_before = thread_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Process ids from the previous row would otherwise be mistaken for this row's.
    fs::remove(state() / "pid");
    fs::remove(state() / "child");
    install(EmbeddedScript::PRINTING, c.body);
    auto started = std::chrono::steady_clock::now();
    ScriptResult result = run(EmbeddedScript::PRINTING, LIST, 0.5);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.result_code, "timeout");
    EXPECT_FALSE(result.success);
    EXPECT_LT(took, c.limit);
    // The lower bound shows that the run really waited for the deadline, even where the script
    // itself had already exited.
    EXPECT_GE(took, 0.45);
    std::string pid = read_text(state() / "pid");
    std::string child = read_text(state() / "child");
    // process_alive() returns false for an empty id, so without these assertions a script that
    // never started would pass the checks below.
    ASSERT_FALSE(pid.empty());
    ASSERT_FALSE(child.empty());
    // The group is signalled before reaping; give the kernel a moment to finish the last one.
    for (int i = 0; i < 50 && (process_alive(pid) || process_alive(child)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(process_alive(child));
    EXPECT_EQ(thread_count(), threads_before);
  }
}

TEST_F(ScriptFixture, NothingStartsWithoutTimeOrOutsideTheContract) {
  install(EmbeddedScript::PRINTING, "touch \"$STATE/started\"\necho '{\"success\":true,\"result_code\":\"ok\",\"payload\":{\"drivers\":[]}}'\n");
  // With no time left the answer is a timeout with an empty payload, not an exception.
  ScriptResult result = run_embedded_script(EmbeddedScript::PRINTING, LIST, Deadline::after(0), host_);
  EXPECT_EQ(result.result_code, "timeout");
  EXPECT_EQ(result.payload, Json::object());
  bool cancelled = true;
  // Plenty of time remains here, but the callback reports cancellation, which also comes back as a
  // timeout.
  result = run_embedded_script(EmbeddedScript::PRINTING, LIST, Deadline::after(30, nullptr, [&] { return cancelled; }), host_);
  EXPECT_EQ(result.result_code, "timeout");
  // An unknown key, and then an operation of another script, are refused before anything is
  // launched.
  EXPECT_THROW(run(EmbeddedScript::PRINTING, {{"operation", "ListDrivers"}, {"x", 1}}), WindowsScriptError);
  EXPECT_THROW(run(EmbeddedScript::PRINTING, {{"operation", "SetupScanShare"}, {"password", "x"}}), WindowsScriptError);
  EXPECT_FALSE(fs::exists(state() / "started"));
  cancelled = false;
  // The counterpart to the checks above: the same script does leave its marker when it is allowed
  // to run.
  EXPECT_TRUE(run(EmbeddedScript::PRINTING, LIST).success);
  EXPECT_TRUE(fs::exists(state() / "started"));
}

TEST_F(ScriptFixture, UnsafeScriptOrInterpreterIsRefusedBeforeLaunch) {
  install(EmbeddedScript::PRINTING, "touch \"$STATE/started\"\n");
  fs::path script = dir_.path() / "resources" / "linux" / "printing.sh";
  // A second hard link raises the file's link count to two, and such a script is refused.
  fs::create_hard_link(script, dir_.path() / "other-name");
  try {
    run(EmbeddedScript::PRINTING, LIST);
    ADD_FAILURE() << "ran a script with two names";
  } catch (const WindowsScriptError& error) {
    EXPECT_STREQ(error.what(), "Embedded resource is unavailable.");
  }
  // Removing the extra name makes the script acceptable again, so the next refusal can come only
  // from the interpreter.
  fs::remove(dir_.path() / "other-name");
  fs::remove(dir_.path() / "system" / "bash");
  fs::create_symlink("/usr/bin/bash", dir_.path() / "system" / "bash");
  EXPECT_THROW(run(EmbeddedScript::PRINTING, LIST), WindowsSystemPathError);
  EXPECT_FALSE(fs::exists(state() / "started"));
}

TEST_F(ScriptFixture, SeveralRunsAtOnceShareNothing) {
  // The script answers with the length of the request it read. The request has no line feed, so
  // read returns non-zero at the end of input but still fills the variable. The sleep makes the
  // four runs overlap.
  install(EmbeddedScript::PRINTING,
          "read -r request\nsleep 0.2\nprintf '{\"success\":true,\"result_code\":\"ok\",\"payload\":{\"drivers\":[\"%s\"]}}' \"${#request}\"\n");
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes to its own element and the vector never
  // reallocates.
  std::vector<ScriptResult> results(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = run(EmbeddedScript::PRINTING, LIST); });
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result.payload, Json({{"drivers", {"27"}}}));
}

}  // namespace
}  // namespace quorvan
