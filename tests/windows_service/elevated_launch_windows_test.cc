/*
 * Starts a small child program in several ways and checks what became of it from the outside. The
 * child either records its words in a file or exits with a number it was given, so a test learns
 * the outcome from a file in its temporary directory or from the exit code. An elevated start
 * returns a result code together with an optional process id, process object and system error,
 * while a relative path is thrown as an error before that. The remaining tests cover the detached
 * and waitable starters, the environment copy they can be given, and the elevation query.
 */
#include "core/process_launch.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

// The child has to lie beside the test program. The full path is needed because the launch
// functions tested here refuse a bare file name.
std::filesystem::path stand_in() { return current_executable_path()->parent_path() / "child-stand-in.exe"; }

// Polls up to 300 times with 20 ms between, about 6 seconds in all. If the file never appears the
// result is an empty string, so the caller's comparison fails instead of the test hanging.
std::string read_when_there(const std::filesystem::path& file) {
  for (int i = 0; i < 300 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each entry strains command-line quoting in its own way: a blank, an empty word, a quote inside,
// a backslash that would escape the closing quote unless doubled, and UTF-8 text beyond ASCII.
const std::vector<std::string> WORDS = {"plain", "two words", "", "quote\"inside", "dir\\ with space\\",
                                        "caf\xc3\xa9"};

// An empty word still yields a bare newline, so an argument lost on the way changes the text.
std::string lines(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += word + "\n";
  return text;
}

// The prompt starts the program with exactly the given words and the process can be waited for.
TEST(ElevatedLaunchWindows, RunasStartsTheProgramWordForWord) {
  TempDir dir;
  auto record = dir.path() / "words.txt";
  std::vector<std::string> arguments{"record", record.string()};
  // The first two arguments instruct the child; the words after them are what the record must
  // hold.
  arguments.insert(arguments.end(), WORDS.begin(), WORDS.end());
  ElevatedLaunchResult started = shell_execute_elevated(stand_in(), arguments, dir.path());
  ASSERT_EQ(started.result_code, "started");
  ASSERT_TRUE(started.process_id && *started.process_id > 0);
  ASSERT_TRUE(started.process->wait_for_exit(30));
  EXPECT_EQ(started.process->exit_code(), 0);
  EXPECT_EQ(read_when_there(record), lines(WORDS));

  // A code other than 0 shows that the child's own exit code is passed on.
  ElevatedLaunchResult failing = shell_execute_elevated(stand_in(), {"exit", "7"}, dir.path());
  ASSERT_EQ(failing.result_code, "started");
  ASSERT_TRUE(failing.process->wait_for_exit(30));
  EXPECT_EQ(failing.process->exit_code(), 7);
}

TEST(ElevatedLaunchWindows, FailuresAreReportedNotThrown) {
  TempDir dir;
  ElevatedLaunchResult missing = shell_execute_elevated(dir.path() / "missing.exe", {}, dir.path());
  EXPECT_EQ(missing.result_code, "launch_failed");
  // Windows answers ERROR_FILE_NOT_FOUND after its error box; Wine, without a display for the box,
  // the box's own failure. Either way the failure carries the shell's error.
  ASSERT_TRUE(missing.os_error.has_value());
  EXPECT_NE(*missing.os_error, 0);
  EXPECT_EQ(missing.process, nullptr);
  // A relative program or directory is the caller's mistake and is thrown, unlike the missing file
  // above, which comes back as a result.
  EXPECT_THROW(shell_execute_elevated("child-stand-in.exe", {}, dir.path()), ValueError);
  EXPECT_THROW(shell_execute_elevated(stand_in(), {}, "relative"), ValueError);
}

// A launcher standing in for the prompt: a declined prompt is "cancelled", never "started".
struct DecliningLauncher final : ElevatedLauncher {
  ElevatedLaunchResult launch(const std::filesystem::path&, const std::vector<std::string>&,
                              const std::filesystem::path&) override {
    ElevatedLaunchResult result;
    result.result_code = "cancelled";
    return result;
  }
};

TEST(ElevatedLaunchWindows, SelfElevationUsesThisProgramAndItsDirectory) {
  DecliningLauncher declining;
  // The launcher passed last takes the shell's place, so no prompt appears, and its result code
  // must come back unchanged.
  EXPECT_EQ(shell_execute_self_elevated({"support-action"}, std::nullopt, std::nullopt, declining).result_code,
            "cancelled");
  auto self = current_executable_path();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "test_windows_service.exe");
  EXPECT_TRUE(self->is_absolute());
}

TEST(ElevatedLaunchWindows, DetachedAndWaitableStarts) {
  TempDir dir;
  auto record = dir.path() / "detached.txt";
  ProcessSpec detached;
  detached.executable = stand_in();
  detached.arguments = {"record", record.string(), "detached"};
  detached.environment = current_environment();
  EXPECT_GT(start_detached_process(detached), 0);
  EXPECT_EQ(read_when_there(record), "detached\n");

  ProcessSpec waited = detached;
  waited.arguments = {"exit", "3"};
  auto process = start_waitable_process(waited);
  ASSERT_TRUE(process->wait_for_exit(30));
  EXPECT_EQ(process->exit_code(), 3);

  ProcessSpec relative = detached;
  relative.executable = "child-stand-in.exe";
  // Here a relative program gives OsError, where the elevated start gives ValueError.
  EXPECT_THROW(start_detached_process(relative), OsError);
}

TEST(ElevatedLaunchWindows, EnvironmentCopyAndElevation) {
  ::SetEnvironmentVariableW(L"QUORVAN_ENVIRONMENT_PROBE", L"x=y \xe9");
  auto environment = current_environment();
  ::SetEnvironmentVariableW(L"QUORVAN_ENVIRONMENT_PROBE", nullptr);
  // The variable is already removed from the process, so finding it proves that the copy was taken
  // earlier and stands alone. Its value holds an equals sign, so name and value must be split at
  // the first one.
  auto found = std::find_if(environment.begin(), environment.end(),
                            [](const auto& entry) { return entry.first == "QUORVAN_ENVIRONMENT_PROBE"; });
  ASSERT_NE(found, environment.end());
  EXPECT_EQ(found->second, "x=y \xc3\xa9");
  // Windows keeps hidden entries whose names begin with an equals sign, such as the current
  // directory of each drive; the copy must leave them out.
  for (const auto& [name, value] : environment) EXPECT_FALSE(name.empty() || name.front() == '=') << name;
  // An elevated token is one whose administrators group is in force.
  EXPECT_EQ(process_is_elevated(), ::IsUserAnAdmin() != FALSE);
}

}  // namespace
}  // namespace quorvan
