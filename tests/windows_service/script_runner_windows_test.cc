// The script runner on Windows, with a stand-in for PowerShell (PowerShell itself does not run
// under Wine): the stand-in is started exactly as PowerShell would be and follows the fixture
// script's commands (see tests/windows_service/stand_in/child_stand_in.cc).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/process_launch.h"
#include "core/provisioning/embedded_script.h"
#include "core/provisioning/script_error.h"
#include "core/provisioning/system_tools.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WindowsScriptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "resources" / "windows");
    fs::create_directories(dir_.path() / "system" / "WindowsPowerShell" / "v1.0");
    fs::copy_file(current_executable_path()->parent_path() / "child-stand-in.exe", powershell());
    host_.resource_root = dir_.path() / "resources";
    host_.system_directory = dir_.path() / "system";
  }

  fs::path powershell() const { return dir_.path() / "system" / "WindowsPowerShell" / "v1.0" / "powershell.exe"; }
  fs::path script_file(EmbeddedScript script) const {
    return dir_.path() / "resources" / "windows" / script_file_name(script);
  }
  // Replaces any earlier commands. The temporary stream closes at the end of the statement, so the
  // file is complete before a run opens it.
  void install(EmbeddedScript script, const std::string& commands) { std::ofstream(script_file(script)) << commands; }
  // concat keeps the extension: printing.ps1 gives printing.ps1.request. A missing file reads as
  // an empty string.
  std::string request_seen(EmbeddedScript script) const {
    return read_text(fs::path(script_file(script)).concat(".request"));
  }

  // The deadline starts counting at this call, not when the test begins.
  ScriptResult run(EmbeddedScript script, const Json& payload, double seconds = 20.0) {
    return run_embedded_script(script, payload, Deadline::after(seconds), host_);
  }

  TempDir dir_;
  ScriptHost host_;
};

const Json LIST = {{"operation", "ListDrivers"}};
// Has no line end of its own, so callers can append either a newline or a further command.
const std::string LIST_ANSWER =
    R"(print {"payload":{"drivers":["Microsoft IPP Class Driver"]},"success":true,"result_code":"ok"})";

TEST_F(WindowsScriptFixture, PowerShellIsStartedAsTheContractSaysAndItsAnswerIsParsed) {
  EXPECT_EQ(script_file_name(EmbeddedScript::PRINTING), "printing.ps1");
  install(EmbeddedScript::PRINTING, LIST_ANSWER + "\n");
  ScriptResult result = run(EmbeddedScript::PRINTING, LIST);
  // The stand-in answers only when its command line is exactly PowerShell's; otherwise it exits 90.
  EXPECT_TRUE(result.success) << result.result_code;
  EXPECT_EQ(result.payload, Json({{"drivers", {"Microsoft IPP Class Driver"}}}));
  EXPECT_EQ(request_seen(EmbeddedScript::PRINTING), R"({"operation":"ListDrivers"})");
  // The working directory is the system directory, two levels above PowerShell's folder.
  std::string directory = read_text(fs::path(script_file(EmbeddedScript::PRINTING)).concat(".cwd"));
  // Compares the directories themselves, not their spelling, so a differently written path to the
  // same place still passes.
  EXPECT_EQ(fs::equivalent(directory, dir_.path() / "system"), true) << directory;
}

TEST_F(WindowsScriptFixture, OutcomesOfARun) {
  const Json share = {{"operation", "SetupScanShare"}, {"password", "p\xc3\xa4ss word"}};
  struct Case {
    const char* name;
    EmbeddedScript script;
    Json request;
    std::string commands;
    bool success;
    // When this is null, success and payload are not looked at, because the run must throw.
    const char* result_code;  // nullptr: the invalid-result error
    Json payload;
  } cases[] = {
      {"a failure with its stage", EmbeddedScript::SETUP_SCAN_SHARE, share,
       R"(print {"payload":{"stage":"account_password","os_error":1326},"success":false,"result_code":"os_error"})",
       false, "os_error", Json({{"stage", "account_password"}, {"os_error", 1326}})},
      {"an unknown stage", EmbeddedScript::SETUP_SCAN_SHARE, share,
       R"(print {"payload":{"stage":"other","os_error":5},"success":false,"result_code":"os_error"})", false,
       nullptr, Json::object()},
      {"a valid answer, then exit 1", EmbeddedScript::PRINTING, LIST, LIST_ANSWER + "\nexit 1", false, "os_error",
       Json::object()},
      {"an extra key", EmbeddedScript::PRINTING, LIST,
       R"(print {"payload":{"drivers":[]},"success":true,"result_code":"ok","x":1})", false, nullptr,
       Json::object()},
      {"success with a failure code", EmbeddedScript::PRINTING, LIST,
       R"(print {"payload":{},"success":true,"result_code":"timeout"})", false, nullptr, Json::object()},
      {"too much on standard error", EmbeddedScript::PRINTING, LIST, "noise 70000\n" + LIST_ANSWER, false, nullptr,
       Json::object()},
      {"no answer", EmbeddedScript::PRINTING, LIST, "exit 0", false, nullptr, Json::object()},
  };
  // All cases share one directory. The last share case leaves the request file checked after the
  // loop, as the printing cases write to another name.
  for (const auto& c : cases) {
    install(c.script, c.commands + "\n");
    if (!c.result_code) {
      try {
        run(c.script, c.request);
        // Reached only if the run returned instead of throwing.
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const WindowsScriptError& error) {
        EXPECT_STREQ(error.what(), INVALID_SCRIPT_RESULT.data()) << c.name;
      }
      continue;
    }
    // A nonzero exit outweighs a well-formed answer: with exit 1 the printed success becomes
    // os_error with an empty payload.
    ScriptResult result = run(c.script, c.request);
    EXPECT_EQ(result.success, c.success) << c.name;
    EXPECT_EQ(result.result_code, c.result_code) << c.name;
    EXPECT_EQ(result.payload, c.payload) << c.name;
  }
  // The password reached the script as the request's JSON, with \u escapes for what is not ASCII.
  EXPECT_EQ(request_seen(EmbeddedScript::SETUP_SCAN_SHARE),
            R"({"operation":"SetupScanShare","password":"p\u00e4ss word"})");
}

TEST_F(WindowsScriptFixture, AnExpiredDeadlineEndsTheRun) {
  install(EmbeddedScript::PRINTING, "sleep 60\n" + LIST_ANSWER + "\n");
  auto started = std::chrono::steady_clock::now();
  // One second against a 60-second sleep: the answer line is never reached, and expiry comes back
  // as a result, not an exception.
  ScriptResult result = run(EmbeddedScript::PRINTING, LIST, 1.0);
  EXPECT_EQ(result.result_code, "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The stand-in was ended, so the script file is no longer held by it and can go.
  std::error_code ignored;
  // Windows can refuse to delete a file that is still open, so removal is retried for about two
  // seconds (100 times 20 ms).
  for (int i = 0; i < 100 && fs::exists(script_file(EmbeddedScript::PRINTING)); ++i) {
    fs::remove(script_file(EmbeddedScript::PRINTING), ignored);
    Sleep(20);
  }
  EXPECT_FALSE(fs::exists(script_file(EmbeddedScript::PRINTING)));
}

TEST_F(WindowsScriptFixture, NothingStartsForAnUntrustworthyRequestOrFile) {
  install(EmbeddedScript::PRINTING, LIST_ANSWER + "\n");
  // The extra key x alone makes this request differ from the accepted one.
  EXPECT_THROW(run(EmbeddedScript::PRINTING, Json({{"operation", "ListDrivers"}, {"x", 1}})), WindowsScriptError);
  EXPECT_FALSE(fs::exists(fs::path(script_file(EmbeddedScript::PRINTING)).concat(".request")));

  // A script file with a second name is refused.
  ASSERT_TRUE(::CreateHardLinkW((dir_.path() / "second-name.ps1").c_str(),
                                script_file(EmbeddedScript::PRINTING).c_str(), nullptr));
  try {
    run(EmbeddedScript::PRINTING, LIST);
    ADD_FAILURE() << "a hard-linked script ran";
  } catch (const WindowsScriptError& error) {
    EXPECT_STREQ(error.what(), RESOURCE_UNAVAILABLE.data());
  }
  // Still absent after both refused runs, so neither started the child.
  EXPECT_FALSE(fs::exists(fs::path(script_file(EmbeddedScript::PRINTING)).concat(".request")));

  // No PowerShell where it belongs: the trusted-tool error.
  fs::remove(dir_.path() / "second-name.ps1");
  // The second name is already gone, so the script file is acceptable again and the missing
  // program is what this run fails on.
  fs::remove(powershell());
  EXPECT_THROW(run(EmbeddedScript::PRINTING, LIST), WindowsSystemPathError);
}

}  // namespace
}  // namespace quorvan
