/*
 * Exercises two ways of starting a process: a detached launch, which yields only a pid, and a
 * waitable launch, which yields a handle. The detached process is no child of the test, so the
 * launched shell writes its findings to a file and the test polls for it. The waitable cases take
 * the handle through a finished and a still running process. For both launches an executable that
 * does not exist must throw OsError.
 */
#include "core/process_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Reads the file whole at first sight, so a writer must let the path appear only when its content
// is complete. A timeout gives an empty string.
std::string wait_for_file(const fs::path& path, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) {
      std::ifstream in(path);
      return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

TEST(DetachedLaunch, RunsIndependentlyWithNothingInherited) {
  TempDir tmp;
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(leaked, 0);
  auto run = [&](const std::string& name, const std::string& command) {
    fs::path out = tmp.path() / name;
    // The output is renamed into place after the command succeeds, so the poll above cannot catch
    // a half-written file.
    int pid = launch_self_detached({"-c", command + " > '" + out.string() + ".part' && mv '" +
                                              out.string() + ".part' '" + out.string() + "'"},
                                   fs::path("/bin/sh"));
    EXPECT_GT(pid, 0);
    // Cleared first, so that ECHILD can only come from this waitpid.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "not a child of this process";
    EXPECT_EQ(errno, ECHILD);
    return std::make_pair(pid, wait_for_file(out, 10));
  };
  auto [pid, stat] = run("stat", "cat /proc/self/stat");
  // pid (comm) state ppid pgrp session ...
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, parent, group, session;
  fields >> state >> parent >> group >> session;
  EXPECT_EQ(session, std::to_string(pid)) << "leads its own session: " << stat;
  EXPECT_EQ(run("stdin", "readlink /proc/self/fd/0").second, "/dev/null\n");
  // ls holds the three standard streams and the directory it lists; nothing else came along.
  EXPECT_EQ(run("fds", "ls /proc/self/fd").second, "0\n1\n2\n3\n");
  ::close(leaked);
}

TEST(DetachedLaunch, MissingExecutableFails) {
  EXPECT_THROW(launch_self_detached({}, fs::path("/nonexistent/quorvan")), OsError);
}

TEST(WaitableLaunch, ExitCodesAndBoundedWaits) {
  ProcessSpec command;
  command.executable = "/bin/sh";
  command.arguments = {"-c", "exit 7"};
  auto quick = start_waitable_process(command);
  EXPECT_TRUE(quick->wait_for_exit(10));
  EXPECT_EQ(quick->exit_code(), 7);

  command.arguments = {"-c", "sleep 30"};
  auto slow = start_waitable_process(command);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow->wait_for_exit(0.1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(slow->exit_code());
  // Taken before the reset, which gives up the handle; signal 0 then only asks whether the pid
  // still exists.
  int pid = slow->process_id();
  slow.reset();
  EXPECT_EQ(::kill(pid, 0), 0) << "dropping the handle leaves the process running";
  ::kill(pid, SIGKILL);

  command.executable = "/nonexistent/quorvan";
  EXPECT_THROW(start_waitable_process(command), OsError);
}

}  // namespace
}  // namespace quorvan
