/*
 * Starts programs by fork and exec, either detached or with a handle to wait on. Both ways build
 * ExecVectors first, fork, and let the child run become, which reports a failed setup or exec as
 * an errno through a close-on-exec pipe. The parent reads that pipe until it closes: nothing read
 * is taken as success, a full int as failure. A waitable process is then watched through a pidfd
 * and reaped by its handle, while a detached one is left to init. The remaining functions read the
 * executable path, environment and user ids.
 */
#include "platform/process_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <thread>

#include "utils/errors.h"

extern char** environ;

namespace quorvan {
namespace {

// The argument and environment vectors, prepared before fork (nothing is allocated after it).
struct ExecVectors {
  std::string program;
  std::string directory;
  std::vector<std::string> strings;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit ExecVectors(const ProcessSpec& command) {
    program = command.executable.string();
    directory = command.working_directory.string();
    strings.push_back(program);
    for (const auto& argument : command.arguments) strings.push_back(argument);
    // Pointers are taken only once strings is complete; a later push_back could move the texts and
    // leave argv dangling.
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (const auto& [name, value] : command.environment) environment.push_back(name + "=" + value);
    for (auto& s : environment) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes until the end of the pipe; the number read.
std::size_t read_up_to(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// In the child after fork: a new session, the null device as the standard streams, nothing
// else inherited, then exec. On failure the errno goes to `report` and the child ends.
[[noreturn]] void become(const ExecVectors& exec, int report) {
  // A blocked mask and ignored signals survive exec, so both are reset for the new program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
  ::setsid();
  // Moved out of 0 to 2, which the null device is about to overwrite.
  if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  int null_fd = ::open("/dev/null", O_RDWR);
  int error = 0;
  if (null_fd < 0) error = errno;
  if (error == 0) {
    for (int target = 0; target < 3; ++target)
      if (::dup2(null_fd, target) < 0) error = errno;
    // When open returned 0, 1 or 2, the descriptor is now a standard stream and must stay open.
    if (null_fd > 2) ::close(null_fd);
  }
  // With report 5, the calls close 3 and 4, then 6 and up; with report 3 the first range would be
  // empty and is skipped.
  if (error == 0) {
    // Everything above the standard streams except the report pipe (closed by exec) goes.
    if (report > 3) ::syscall(SYS_close_range, 3, report - 1, 0);
    ::syscall(SYS_close_range, report + 1, ~0U, 0);
    if (!exec.directory.empty() && ::chdir(exec.directory.c_str()) != 0) error = errno;
  }
  if (error == 0) {
    ::execve(exec.program.c_str(), exec.argv.data(), exec.envp.data());
    error = errno;
  }
  // Reached only on failure, since a successful exec does not return.
  write_all(report, &error, sizeof error);
  ::_exit(127);
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError("cannot create a pipe", errno);
}

class LinuxLaunchedProcess final : public LaunchedProcess {
 public:
  LinuxLaunchedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  ~LinuxLaunchedProcess() override {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (!exited_) {
      // Reaped on a thread of its own once it ends, so it never stays a zombie.
      pid_t pid = pid_;
      std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }

  int process_id() const override { return static_cast<int>(pid_); }

  bool wait_for_exit(double seconds) override {
    std::lock_guard lock(mutex_);
    if (exited_) return true;
    // Negative, infinite or NaN seconds become 0, which only checks without blocking.
    double budget = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(budget);
    for (;;) {
      if (reap()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // One last check catches an exit between the first reap and the deadline.
      if (left.count() <= 0) return reap();
      // The pidfd turns readable when the process exits. One millisecond is added because the cast
      // cut the fraction: 2.7 ms left becomes 2 and is polled as 3. Longer waits go in steps of at
      // most 1000 ms.
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
  }

  std::optional<int> exit_code() const override {
    if (!exited_) return std::nullopt;
    return code_;
  }

 private:
  bool reap() {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A normal exit keeps its code; death by signal gives 128 plus its number, so SIGKILL (9)
      // reads 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      exited_ = true;
    } else if (r < 0 && errno == ECHILD) {
      // No such child remains to be waited for, so its real status is lost and 255 is recorded.
      code_ = 255;
      exited_ = true;
    }
    return exited_;
  }

  pid_t pid_;
  int pidfd_;
  std::mutex mutex_;
  bool exited_ = false;
  int code_ = 0;
};

}  // namespace

int start_detached_process(const ProcessSpec& command) {
  ExecVectors exec(command);
  int ids[2];
  int errors[2];
  make_pipe(ids);
  try {
    make_pipe(errors);
  } catch (...) {
    ::close(ids[0]);
    ::close(ids[1]);
    throw;
  }
  // Fork twice: the middle process ends at once, so the started one belongs to init and is
  // never this process's zombie. The middle one reports the final id, the final one an exec error.
  pid_t middle = ::fork();
  if (middle == 0) {
    ::close(ids[0]);
    ::close(errors[0]);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ids[1]);
      become(exec, errors[1]);
    }
    // A failed fork travels as a negative errno, so the sign tells it from a process id: errno 11
    // arrives as -11.
    int reported = pid > 0 ? static_cast<int>(pid) : -errno;
    write_all(ids[1], &reported, sizeof reported);
    ::_exit(0);
  }
  // Saved before the closes, which may change errno.
  int fork_error = errno;
  ::close(ids[1]);
  ::close(errors[1]);
  int reported = 0;
  int exec_error = 0;
  std::size_t got = 0;
  std::size_t failed = 0;
  if (middle > 0) {
    // The report fits in the pipe's buffer, so the middle process can end before anyone reads it.
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    got = read_up_to(ids[0], &reported, sizeof reported);
    // The error pipe matters only when a second child exists. This read blocks until exec closes
    // the pipe or an errno arrives.
    if (got == sizeof reported && reported > 0) failed = read_up_to(errors[0], &exec_error, sizeof exec_error);
  }
  ::close(ids[0]);
  ::close(errors[0]);
  if (middle < 0) throw OsError("cannot start the process", fork_error);
  if (got != sizeof reported) throw OsError("cannot start the process", ECHILD);
  if (reported <= 0) throw OsError("cannot start the process", -reported);
  if (failed == sizeof exec_error) throw OsError("cannot start the process", exec_error);
  return reported;
}

std::unique_ptr<LaunchedProcess> start_waitable_process(const ProcessSpec& command) {
  ExecVectors exec(command);
  int fds[2];
  make_pipe(fds);
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw OsError("cannot start the process", error);
  }
  if (pid == 0) {
    ::close(fds[0]);
    become(exec, fds[1]);
  }
  ::close(fds[1]);
  int exec_error = 0;
  std::size_t failed = read_up_to(fds[0], &exec_error, sizeof exec_error);
  ::close(fds[0]);
  if (failed == sizeof exec_error) {
    // The child ends after reporting, so it is reaped here, before the throw; no handle will exist
    // to do it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw OsError("cannot start the process", exec_error);
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int error = errno;
    // Without a handle the process cannot be watched; it is left to run and reaped later.
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    throw OsError("cannot watch the process", error);
  }
  return std::make_unique<LinuxLaunchedProcess>(pid, pidfd);
}

std::optional<std::filesystem::path> current_executable_path() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    // An entry without a name before "=" is skipped. The first "=" splits the rest, so "A=b=c"
    // gives "A" and "b=c".
    if (equals == std::string::npos || equals == 0) continue;
    result.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return result;
}

bool process_has_administrator_rights() { return ::geteuid() == 0; }

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::getuid()); }

}  // namespace quorvan
