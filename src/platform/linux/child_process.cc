/*
 * Starts a child with posix_spawn and drives it through three pipes, an eventfd and a pidfd.
 * start_child_process builds these and hands the parent's ends to a LinuxChildProcess. Reads and
 * writes first poll their pipe together with the eventfd, so wake_all can interrupt them from
 * another thread; waiting for exit polls the pidfd and is not woken by it. Reaping and signalling
 * share wait_mutex_, so the child cannot be reaped between the exited_ check and the signal.
 * Whether the whole group has ended is judged from /proc.
 */
#include "platform/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/opened_file.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec keeps these ends out of other programs this process starts; a leaked write end
  // would hide the end of the stream from the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError("cannot create a pipe", errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

// True while a process other than a zombie belongs to the group. Orphaned members become
// zombies of the init process, which may reap them late, so kill(-group, 0) cannot tell.
bool group_has_live_members(pid_t group) {
  // ESRCH means the group has no member left, not even a zombie, so /proc need not be read.
  if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  // Without /proc nothing can be ruled out, so the group counts as alive and the caller waits
  // until its deadline.
  if (!proc) return true;
  bool live = false;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    buffer[n] = '\0';
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses, so parse after the last ')'.
    char* end = std::strrchr(buffer, ')');
    if (!end) continue;
    char state = 0;
    long parent = 0, process_group = 0;
    // From "42 (a) b) S 1 40" the text after the last parenthesis gives state S, parent 1 and
    // group 40.
    if (std::sscanf(end + 1, " %c %ld %ld", &state, &parent, &process_group) != 3) continue;
    if (process_group == group && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

class LinuxChildProcess final : public ChildProcess {
 public:
  LinuxChildProcess(pid_t pid, int pidfd, int input, int output, int error, int wake)
      : pid_(pid), pidfd_(pidfd), input_(input), output_(output), error_(error), wake_(wake) {}

  ~LinuxChildProcess() override {
    // A child still running when its owner lets go is ended and reaped, never left behind.
    if (!exited_) {
      kill();
      wait_for_exit(5.0);
    }
  }

  bool write_input(std::string_view data) override {
    std::lock_guard lock(input_mutex_);
    if (input_.get() < 0) return false;
    // A child that closed its input must not end this process with SIGPIPE: the signal is
    // blocked in this thread while writing and a pending one is consumed afterwards.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    bool written = write_all(data);
    timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
  }

  bool write_all(std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
      if (!wait_ready(input_.get(), POLLOUT)) return false;
      ssize_t n = ::write(input_.get(), data.data() + written, data.size() - written);
      // The pipe is non-blocking, so a refused write goes back to the poll, where a wake-up is
      // noticed.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && errno == EPIPE) return true;  // the child closed its input: nothing more to deliver
      if (n < 0) return false;
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_input() override {
    std::lock_guard lock(input_mutex_);
    input_.reset();
  }

  std::optional<std::string> read_output(OutputStream stream, std::size_t max_bytes) override {
    int fd = stream == OutputStream::standard_output ? output_.get() : error_.get();
    std::string buffer(max_bytes, '\0');
    for (;;) {
      if (!wait_ready(fd, POLLIN)) return std::nullopt;
      ssize_t n = ::read(fd, buffer.data(), max_bytes);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return std::nullopt;
      // A read of 0 bytes means the write end is closed everywhere and yields the empty string;
      // max_bytes must therefore be above zero, or a live stream would look ended.
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
  }

  void wake_all() override {
    woken_ = true;
    std::uint64_t one = 1;
    // The eventfd is not read back, so it stays readable and later polls return at once as well.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  bool wait_for_exit(double seconds) override {
    std::lock_guard lock(wait_mutex_);
    if (exited_) return true;
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration<double>(std::isfinite(seconds) && seconds > 0 ? seconds : 0.0);
    for (;;) {
      if (reap()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return reap();
      pollfd p{pidfd_.get(), POLLIN, 0};
      // The cast above drops fractions of a millisecond, so one is added to avoid waking just
      // short of the deadline. With 2500 ms left the poll still ends after 1000 and the loop
      // checks again.
      int timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1000));
      ::poll(&p, 1, timeout);
    }
  }

  bool wait_for_group_exit(double seconds) override {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration<double>(std::isfinite(seconds) && seconds > 0 ? seconds : 0.0);
    for (;;) {
      {
        std::lock_guard lock(wait_mutex_);
        reap();
        if (exited_ && !group_has_live_members(pid_)) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::optional<int> exit_code() const override {
    if (!exited_) return std::nullopt;
    return code_;
  }

  void terminate() override { signal_group(SIGTERM); }
  void kill() override { signal_group(SIGKILL); }

 private:
  // Waits until fd is ready or wake_all() was called; false for a wake-up or a poll error.
  bool wait_ready(int fd, short events) {
    if (fd < 0 || woken_) return false;
    pollfd p[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // The wake-up is tested first, so after wake_all even waiting data is no longer handed out.
      if (p[1].revents) return false;
      // Hang-up and error also count as ready: the read or write that follows reports them.
      if (p[0].revents) return true;
    }
  }

  // Collects the exit status without blocking; callers hold wait_mutex_. A child ended by SIGKILL
  // (9) gives 128 + 9 = 137.
  bool reap() {
    if (exited_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      // Set after code_, because exit_code reads both without the lock and relies on code_ once
      // exited_ is true.
      exited_ = true;
      return true;
    }
    if (r < 0 && errno == ECHILD) {
      // ECHILD means the status was collected or discarded elsewhere, so the real code is lost and
      // 255 is reported instead.
      code_ = 255;
      exited_ = true;
      return true;
    }
    return false;
  }

  void signal_group(int signal) {
    std::lock_guard lock(wait_mutex_);
    // The group id stays reserved while the child or any other member lives.
    ::kill(-pid_, signal);
    // Reaches the child itself even if it has moved to another process group; the pidfd cannot
    // come to name a different process.
    if (!exited_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0);
  }

  pid_t pid_;
  Fd pidfd_;
  std::mutex input_mutex_;
  Fd input_;
  Fd output_;
  Fd error_;
  Fd wake_;
  std::atomic<bool> woken_{false};
  std::mutex wait_mutex_;
  std::atomic<bool> exited_{false};
  int code_ = 0;
};

}  // namespace

std::string passed_file_path() { return "/proc/self/fd/" + std::to_string(PASSED_FILE_DESCRIPTOR); }

std::unique_ptr<ChildProcess> start_child_process(const ProcessSpec& launch) {
  // Only in_write, out_read and err_read go to the returned object. The other three close when
  // this function returns; otherwise the parent's own copies of the write ends would keep its
  // reads from ever seeing the end.
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  make_pipe(in_read, in_write);
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);
  // Only the parent's ends become non-blocking, so a large write cannot block past a wake_all; the
  // child's ends keep the usual blocking behaviour.
  for (int fd : {in_write.get(), out_read.get(), err_read.get()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) throw OsError("cannot create an event", errno);

  std::string program = launch.executable.string();
  std::vector<std::string> strings;
  strings.push_back(program);
  for (const auto& argument : launch.arguments) strings.push_back(argument);
  std::vector<char*> argv;
  // The pointers are taken only once strings is complete, since growing the vector could move the
  // text they point to.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (const auto& [name, value] : launch.environment) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  if (!launch.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory.c_str());
  int first_closed = 3;
  if (launch.passed_file) {
    auto* passed = dynamic_cast<const LinuxOpenedFile*>(launch.passed_file);
    if (!passed) {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
      throw OsError("cannot pass the file", EBADF);
    }
    posix_spawn_file_actions_adddup2(&actions, passed->descriptor(), PASSED_FILE_DESCRIPTOR);
    first_closed = PASSED_FILE_DESCRIPTOR + 1;
  }
  // Must come last: the dup2 steps above still need their source descriptors open.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  // Ignored and blocked signals stay so across exec, so both are reset here; otherwise the child
  // might not react to SIGTERM.
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGTERM);
  sigaddset(&default_signals, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  // 0 makes a new group whose id is the child's pid, which is what signal_group addresses as
  // -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_USEVFORK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw OsError("cannot start the process", rc);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int error = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw OsError("cannot watch the process", error);
  }
  return std::make_unique<LinuxChildProcess>(pid, pidfd, in_write.release(), out_read.release(),
                                             err_read.release(), wake.release());
}

}  // namespace quorvan
