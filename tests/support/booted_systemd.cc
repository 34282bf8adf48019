/*
 * Runs commands with a time limit and captured output, and uses that to boot, enter and stop a
 * systemd guest through a shell script. The constructor checks the host, runs "start" and takes
 * the guest's pid from the output; run and shell hand that pid to "run", the destructor to "stop".
 * When any step of the constructor fails, the pid stays -1 and why() holds the reason, so callers
 * check ok() before running anything.
 */
#include "support/booted_systemd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace quorvan {
namespace {

namespace fs = std::filesystem;

const fs::path SCRIPT = fs::path(QUORVAN_SOURCE_DIR) / "tools" / "booted-systemd.sh";

std::string join(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

CommandRun run_command(const std::vector<std::string>& argv, double timeout_seconds) {
  CommandRun run;
  if (argv.empty()) return run;
  TempDir scratch;
  // Output goes to a file because nothing reads it while the command runs; a pipe could fill up
  // and block the child.
  const fs::path output = scratch.path() / "output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added, so standard output already points at the file
  // when standard error is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a command out of time is ended with everything it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // 0 makes the child's own pid the group id, which is what lets kill(-child) below reach the
  // whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  // The pointers refer into words, which must stay unchanged until the spawn.
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  pid_t child = -1;
  int failed = posix_spawn(&child, words.front().c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself; exit_code keeps its -1.
  if (failed) {
    run.output = "could not start " + words.front();
    return run;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  bool done = false;
  while (!done) {
    pid_t waited = ::waitpid(child, &status, WNOHANG);
    if (waited == child) {
      done = true;
    } else if (waited < 0 && errno != EINTR) {
      // The child can't be waited for, so done stays false and exit_code remains -1, but the
      // output is still collected.
      break;
    } else if (std::chrono::steady_clock::now() >= end) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, &status, 0);
      // Read only after the kill and the wait, so it holds what the command wrote before its end;
      // exit_code stays -1.
      std::ifstream in(output);
      std::stringstream text;
      text << in.rdbuf();
      run.output = text.str() + "\n(ended after " + std::to_string(timeout_seconds) + " s: " + join(argv) + ")";
      return run;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  // A command ended by SIGKILL (9) gives 137.
  if (done) run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string BootedSystemd::unavailable_reason() {
  if (::geteuid() != 0) return "a booted systemd needs real root";
  if (!fs::exists("/lib/systemd/systemd")) return "systemd is not installed (package systemd)";
  if (!fs::exists("/sys/fs/cgroup/cgroup.controllers") && !fs::exists("/sys/fs/cgroup/unified/cgroup.controllers")) {
    return "no cgroup2 hierarchy";
  }
  if (!fs::exists(SCRIPT)) return SCRIPT.string() + " is missing";
  // A user namespace that maps root is not real root: no overlay of / and no cgroup of its own.
  std::ifstream map("/proc/self/uid_map");
  // The initial namespace shows "0 0 4294967295"; a line such as "0 1000 1" is refused. If the
  // file can't be read, this check is passed over.
  std::string inside, outside, count;
  if (map >> inside >> outside >> count && (outside != "0" || count != "4294967295")) {
    return "running in a user namespace, not as real root";
  }
  return "";
}

BootedSystemd::BootedSystemd(const GuestOptions& options) {
  why_ = unavailable_reason();
  if (!why_.empty()) return;
  std::vector<std::string> binds, addresses;
  for (const auto& path : options.read_only_binds) binds.push_back(path.string());
  // run_command passes on this process's environment as it is, so env adds the two variables for
  // the script alone.
  std::vector<std::string> argv = {"/usr/bin/env", "QUORVAN_GUEST_BIND=" + join(binds),
                                   "QUORVAN_GUEST_ADDRESSES=" + join(options.loopback_addresses), "/bin/bash",
                                   SCRIPT.string(), "start"};
  CommandRun boot = run_command(argv, 120.0);
  // The last line is the pid; what comes before it is the boot's own report.
  std::istringstream lines(boot.output);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty()) last = line;
  }
  // The captured text includes standard error, so the last non-empty line must be all digits
  // before stol sees it; anything else counts as a failed boot and its output becomes the reason.
  if (boot.exit_code == 0 && !last.empty() && last.find_first_not_of("0123456789") == std::string::npos) {
    pid_ = static_cast<pid_t>(std::stol(last));
  } else {
    why_ = "the guest did not boot (" + std::to_string(boot.exit_code) + "): " + boot.output;
  }
}

BootedSystemd::~BootedSystemd() {
  // A guest that never booted has nothing to stop. The result is dropped, since a destructor has
  // no way to report it.
  if (pid_ > 0) run_command({"/bin/bash", SCRIPT.string(), "stop", std::to_string(pid_)}, 60.0);
}

CommandRun BootedSystemd::run(const std::vector<std::string>& argv, double timeout_seconds) const {
  std::vector<std::string> command = {"/bin/bash", SCRIPT.string(), "run", std::to_string(pid_)};
  command.insert(command.end(), argv.begin(), argv.end());
  return run_command(command, timeout_seconds);
}

CommandRun BootedSystemd::shell(const std::string& script, double timeout_seconds) const {
  return run({"/bin/sh", "-c", script}, timeout_seconds);
}

}  // namespace quorvan
