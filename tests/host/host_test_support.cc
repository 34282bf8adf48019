/*
 * Gives the host tests a private /run, a throwaway installation and a way to run a program and
 * collect its result. A test enters the private runtime first, because the mount namespace is
 * inherited by the processes it forks later. TestInstallation then lays out a copy of the built
 * executable, and run_program forks, sets up input, user and environment, and gathers output and
 * exit code.
 */
#include "host_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace quorvan::testing {
namespace fs = std::filesystem;

namespace {

// The flush pushes the text to the kernel before the state is read, so a write refused by a /proc
// file shows up in the result.
bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Reads until end of file, which a pipe reports only once every copy of its write end is closed.
void drain(int fd, std::string& into) {
  char buffer[4096];
  while (true) {
    ssize_t size = ::read(fd, buffer, sizeof buffer);
    if (size > 0) into.append(buffer, static_cast<std::size_t>(size));
    else if (size < 0 && errno == EINTR) continue;
    else return;
  }
}

}  // namespace

fs::path built_executable() { return fs::path(QUORVAN_BINARY_DIR) / "quorvan-ai-deskwright"; }

std::string enter_private_runtime() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  } else {
    // Read before unshare, because until the maps are written the process sees only the overflow
    // ids in its new namespace.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("unprivileged user namespaces unavailable: ") + std::strerror(errno);
    }
    // The kernel accepts an unprivileged gid_map only after setgroups is denied. The map "0 1000
    // 1" makes outside user 1000 appear as user 0 inside, for one id.
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return "cannot map the user into the new namespace";
    }
  }
  // On a shared mount tree, the tmpfs below would otherwise propagate out of this namespace and
  // cover the host's /run.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make mounts private: ") + std::strerror(errno);
  }
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return std::string("mount tmpfs on /run: ") + std::strerror(errno);
  }
  return "";
}

TestInstallation::TestInstallation() {
  // Modes are set explicitly so that the umask has no say and another user can reach and execute
  // the copy.
  fs::permissions(base.path(), fs::perms(0755));
  fs::path root = base.path() / "Quorvan AI Deskwright";
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0755));
  executable = root / "quorvan-ai-deskwright";
  // A real copy, so a test can delete it without touching the build output.
  fs::copy_file(built_executable(), executable);
  fs::permissions(executable, fs::perms(0755));
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                       std::optional<RunAs> as, bool with_terminal, double timeout_seconds) {
  ProgramRun run;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original descriptors at execve, while the dup2 copies on 0, 1 and 2
  // lack the flag and survive.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  int terminal = -1;
  std::string terminal_name;
  if (with_terminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return run;
    terminal_name = ::ptsname(terminal);
  }
  std::vector<std::string> words = argv;
  std::vector<std::string> variables;
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  // The pointers refer into words and variables, so both must be complete before this point and
  // stay unchanged until execve.
  std::vector<char*> args, envp;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) return run;
  // The new session makes the child a group leader, which the terminal ioctl and the later group
  // kill both rely on.
  if (child == 0) {
    ::setsid();
    int input = -1;
    if (with_terminal) {
      input = ::open(terminal_name.c_str(), O_RDWR);
      if (input >= 0) ::ioctl(input, TIOCSCTTY, 0);
    } else {
      input = ::open("/dev/null", O_RDONLY);
    }
    if (input < 0) ::_exit(126);
    ::dup2(input, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (as) {
      // The user changes last, since giving up root first would make the two group calls fail.
      // Status 126 means setup failed, 127 that execve did.
      if (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0) ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Both pipes are drained while the child runs; a full pipe would otherwise block it until the
  // timeout.
  std::thread out_reader([&] { drain(out_pipe[0], run.out); });
  std::thread err_reader([&] { drain(err_pipe[0], run.err); });
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < end) {
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The negative pid reaches the child's whole group, and the blocking wait then reaps the child.
  if (!exited) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  // Kept open until now because closing the master hangs up the child's terminal.
  if (terminal >= 0) ::close(terminal);
  out_reader.join();
  err_reader.join();
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // A child killed by signal 9 on its own gives 128 + 9 = 137. After a timeout exit_code keeps its
  // initial value.
  if (exited) run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace quorvan::testing
