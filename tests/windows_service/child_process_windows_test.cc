/*
 * Tests child process handling on Windows with real processes. start() launches a helper program
 * whose first argument picks what it does, such as echoing its input, printing its arguments,
 * sleeping or starting another process. The tests then drive it through its pipes, waits and kill
 * or terminate. Those that expect the child to finish by itself close its input and read its
 * standard output to the end before waiting, so that a full pipe cannot hold it up.
 */
#include "platform/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/windows/wide_text.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

// The helper is looked up beside the test executable, whatever the current directory is. The
// result is a full path, which matters because a relative executable is refused, as the last test
// shows.
std::filesystem::path stand_in() {
  wchar_t self[MAX_PATH];
  DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, length)).parent_path() / "child-stand-in.exe";
}

// The child gets only the variables it is given, so these are copied from this process.
std::vector<std::pair<std::string, std::string>> base_environment() {
  std::vector<std::pair<std::string, std::string>> environment;
  for (const char* name : {"SystemRoot", "WINDIR", "TEMP"}) {
    std::wstring wide_name = widen(name);
    wchar_t value[1024];
    DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value, 1024);
    // Zero means unset or empty. If the value does not fit, the call returns the size it needs
    // with the terminator: 1023 characters fit and return 1023, but 1024 return 1025 and are
    // skipped.
    if (size > 0 && size < 1024) environment.emplace_back(name, narrow(std::wstring_view(value, size)));
  }
  return environment;
}

std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments,
                                    std::vector<std::pair<std::string, std::string>> extra = {}) {
  ProcessSpec command;
  command.executable = stand_in();
  command.arguments = std::move(arguments);
  command.environment = base_environment();
  for (auto& entry : extra) command.environment.push_back(std::move(entry));
  return start_child_process(command);
}

// Everything a stream gives until it ends.
std::string read_all(ChildProcess& child, OutputStream stream) {
  std::string all;
  for (;;) {
    auto piece = child.read_output(stream, 4096);
    // No value means a failed or woken read, while an empty piece means the end of the stream. The
    // marker keeps a failure from passing as short output.
    if (!piece) return all + "<read failed>";
    if (piece->empty()) return all;
    all += *piece;
  }
}

TEST(ChildProcessWindows, InputReachesTheChildAndOutputComesBack) {
  auto child = start({"echo"});
  std::string request(100000, 'r');  // more than the pipe holds: the write must wait for the reader
  // Writing needs its own thread: the child echoes while it reads, so writing all 100000 bytes
  // before reading could leave both sides waiting on full pipes. Closing the input afterwards lets
  // the child see its end.
  std::thread writer([&] {
    EXPECT_TRUE(child->write_input(request));
    child->close_input();
  });
  EXPECT_EQ(read_all(*child, OutputStream::standard_output), request);
  writer.join();
  EXPECT_EQ(read_all(*child, OutputStream::standard_error), "");
  ASSERT_TRUE(child->wait_for_exit(30));
  EXPECT_EQ(child->exit_code(), 0);
}

// Each argument reaches the child as one word, exactly, whatever quoting it needs.
TEST(ChildProcessWindows, ArgumentsArriveWordForWord) {
  // Windows passes one command line string, so these words test its quoting. Backslashes are
  // special only before a quote: two backslashes and a quote inside a word must be written as five
  // backslashes and a quote. A word with spaces that ends in a backslash needs that one doubled,
  // since the closing quote follows it. The empty word survives only as a pair of quotes.
  std::vector<std::string> words = {"plain",         "two words", "",           "tab\there",      "quote\"inside",
                                    "trailing\\",    "dir\\ with space\\", "\\\\server\\share", "back\\\\\"quote",
                                    "\"fully quoted\"", "caf\xc3\xa9 \xe2\x82\xac", "-File"};
  std::vector<std::string> arguments{"args"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  auto child = start(arguments);
  child->close_input();
  std::string expected;
  for (const auto& word : words) expected += word + "\n";
  EXPECT_EQ(read_all(*child, OutputStream::standard_output), expected);
  EXPECT_TRUE(child->wait_for_exit(30));
}

TEST(ChildProcessWindows, EnvironmentAndWorkingDirectoryAreTheGivenOnes) {
  {
    // The equals sign in the value checks that only the first one ends the name; the accented
    // letter checks the conversion from UTF-8.
    auto child = start({"env", "QUORVAN_PROBE"}, {{"QUORVAN_PROBE", "value with = and \xc3\xa9"}});
    child->close_input();
    EXPECT_EQ(read_all(*child, OutputStream::standard_output), "value with = and \xc3\xa9");
  }
  {
    // A variable of this process is not passed unless named.
    ::SetEnvironmentVariableW(L"QUORVAN_PARENT_ONLY", L"secret");
    auto child = start({"env", "QUORVAN_PARENT_ONLY"});
    child->close_input();
    EXPECT_EQ(read_all(*child, OutputStream::standard_output), "(unset)");
    ::SetEnvironmentVariableW(L"QUORVAN_PARENT_ONLY", nullptr);
  }
  {
    wchar_t system[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    ProcessSpec command;
    command.executable = stand_in();
    command.arguments = {"cwd"};
    command.environment = base_environment();
    command.working_directory = std::wstring(system, length);
    auto child = start_child_process(command);
    child->close_input();
    std::string directory = read_all(*child, OutputStream::standard_output);
    // Compared without regard to case, since Windows may report the same directory in different
    // letter case.
    EXPECT_EQ(CompareStringOrdinal(widen(directory).c_str(), -1, system, static_cast<int>(length), TRUE), CSTR_EQUAL)
        << directory;
  }
}

TEST(ChildProcessWindows, ExitCodesAndBothStreams) {
  // Exit code 259 equals STILL_ACTIVE, which Windows also reports for a running process, so the
  // code alone cannot show whether the child has ended.
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::size_t error_bytes;
  } cases[] = {
      {{"exit", "0"}, 0, 0},
      {{"exit", "1"}, 1, 0},
      {{"exit", "259"}, 259, 0},
      {{"stderr", "70000"}, 0, 70000},
  };
  for (const auto& c : cases) {
    auto child = start(c.arguments);
    child->close_input();
    std::string error;
    // Both streams are drained at the same time. Reading standard output to its end first could
    // block for good while the child waits to write the rest of its 70000 error bytes.
    std::thread reader([&] { error = read_all(*child, OutputStream::standard_error); });
    EXPECT_EQ(read_all(*child, OutputStream::standard_output), "");
    reader.join();
    EXPECT_EQ(error.size(), c.error_bytes) << c.arguments[0];
    ASSERT_TRUE(child->wait_for_exit(30));
    EXPECT_EQ(child->exit_code(), c.exit_code) << c.arguments[0] << " " << c.arguments[1];
  }
}

// A blocked read returns at once when woken; the child is still running and can be ended.
TEST(ChildProcessWindows, WakeEndsBlockedReadsAndKillEndsTheChild) {
  auto child = start({"sleep", "60"});
  EXPECT_FALSE(child->wait_for_exit(0));
  EXPECT_EQ(child->exit_code(), std::nullopt);
  // Starts with a value, so that finding none later proves the read returned without data.
  std::optional<std::string> piece = std::string("not read");
  std::thread reader([&] { piece = child->read_output(OutputStream::standard_output, 4096); });
  // Gives the reader time to block inside the read before it is woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto woken = std::chrono::steady_clock::now();
  child->wake_all();
  reader.join();
  // The child sleeps for 60 seconds, so returning within 5 shows that the wake ended the read, not
  // the child's exit.
  EXPECT_LT(std::chrono::steady_clock::now() - woken, std::chrono::seconds(5));
  EXPECT_EQ(piece, std::nullopt);
  // The wake lasts: later reads and writes fail as well, even on a stream that nobody was reading.
  EXPECT_EQ(child->read_output(OutputStream::standard_error, 10), std::nullopt);
  EXPECT_FALSE(child->write_input("late"));
  child->kill();
  EXPECT_TRUE(child->wait_for_exit(10));
  EXPECT_EQ(child->exit_code(), 1);
}

// Ending the child ends what it started too.
TEST(ChildProcessWindows, TerminateEndsTheWholeGroup) {
  auto child = start({"spawn", "60"});
  child->close_input();
  std::string line;
  // A read may return part of the line, so pieces are joined until the newline arrives. The
  // assertion ends the loop if the stream closes or fails first.
  while (line.find('\n') == std::string::npos) {
    auto piece = child->read_output(OutputStream::standard_output, 64);
    ASSERT_TRUE(piece && !piece->empty());
    line += *piece;
  }
  DWORD grandchild_id = std::stoul(line);
  // Opened while the grandchild still runs: the handle keeps referring to that process after it
  // ends, so the final wait can confirm the end directly with Windows.
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild_id);
  ASSERT_NE(grandchild, nullptr);
  EXPECT_FALSE(child->wait_for_group_exit(0.2));
  child->terminate();
  EXPECT_TRUE(child->wait_for_group_exit(10));
  EXPECT_EQ(::WaitForSingleObject(grandchild, 10000), WAIT_OBJECT_0);
  ::CloseHandle(grandchild);
}

TEST(ChildProcessWindows, RefusesWhatItCannotStart) {
  ProcessSpec relative;
  relative.executable = "child-stand-in.exe";
  EXPECT_THROW(start_child_process(relative), OsError);
  ProcessSpec missing;
  missing.executable = stand_in().parent_path() / "no-such-program.exe";
  EXPECT_THROW(start_child_process(missing), OsError);
  ProcessSpec bad_environment;
  bad_environment.executable = stand_in();
  // Environment entries are stored as name=value, so this one would read back as A with the value
  // "B=c".
  bad_environment.environment = {{"A=B", "c"}};
  EXPECT_THROW(start_child_process(bad_environment), OsError);
}

}  // namespace
}  // namespace quorvan
