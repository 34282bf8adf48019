/*
 * Helpers for tests that run the IPC server inside the test process and talk to it from raw
 * sockets or child processes. RunningServer serves on its own thread, and RawClient makes a single
 * connection attempt, so a test calls wait_listening first. LogCapture gathers what the server
 * thread logs and lets the test thread wait for a line. Children go through prepare, which builds
 * their arguments, and start, which forks; run_child then collects output, while spawn_child
 * leaves the process to stop_child. ThrowawayUser creates an account through run_child and
 * supplies the ids for RunAs.
 */
#include "support/ipc_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quorvan::testing {

std::filesystem::path own_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::shared_ptr<LogCapture> LogCapture::attach(const std::string& channel) {
  auto capture = std::make_shared<LogCapture>();
  capture->channel_ = channel;
  log_channel(channel).add_handler(capture);
  return capture;
}

LogCapture::~LogCapture() = default;

// shared_from_this needs an object already owned by a shared_ptr, which attach provides.
void LogCapture::detach() { log_channel(channel_).remove_handler(shared_from_this()); }

void LogCapture::handle(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::string(log_level_name(record.level)) + " " + record.message);
  changed_.notify_all();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::wait_for(const std::string& text, double seconds) const {
  std::unique_lock lock(mutex_);
  // The condition is checked before the first sleep, so a line logged before this call counts too.
  // The lock is released while waiting, which lets handle add lines.
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

RuntimeDir::RuntimeDir() { std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755)); }

RawClient::RawClient(const std::filesystem::path& socket) {
  // SOCK_SEQPACKET keeps message boundaries: one send arrives as one message, without a length
  // prefix.
  fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short, so the path stays null-terminated.
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    fd = -1;
  }
}

RawClient::~RawClient() {
  if (fd >= 0) ::close(fd);
}

bool RawClient::send(const std::string& message) const {
  // MSG_NOSIGNAL turns a closed peer into EPIPE; the default SIGPIPE would end the whole test
  // process.
  ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
  if (sent != static_cast<ssize_t>(message.size())) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
  return true;
}

std::optional<std::string> RawClient::receive(int timeout_ms) const {
  pollfd entry{fd, POLLIN, 0};
  // Reset on each call, so after a nullopt timed_out tells silence from a connection that was
  // closed.
  auto& self = const_cast<RawClient&>(*this);
  self.timed_out = false;
  if (::poll(&entry, 1, timeout_ms) <= 0) {
    self.timed_out = true;
    return std::nullopt;
  }
  // recv on this socket type discards what does not fit, so the buffer has to hold a whole
  // message.
  std::string buffer(70000, '\0');
  ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (got <= 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

RunningServer::RunningServer(std::shared_ptr<ServiceEndpointApi> api, std::shared_ptr<RequestProcessor> processor,
                             ServiceEndpointLocation location)
    : location_(location) {
  // The predicate holds its own shared_ptr to the flag, so the flag lives as long as either side
  // needs it.
  auto stop = stop_;
  thread_ = std::make_unique<ServiceIpcServerThread>(std::make_unique<ServiceIpcServer>(
      std::move(api), std::move(processor), std::move(location), [stop] { return stop->load(); }));
}

RunningServer::~RunningServer() {
  if (thread_) thread_->server().shutdown();  // ends the accept step at once
  stop();
}

// May be called twice, since a null thread_ means already stopped. server() dereferences thread_
// and must not be used afterwards.
void RunningServer::stop() {
  if (!thread_) return;
  stop_->store(true);
  thread_->join();
  thread_.reset();
}

bool RunningServer::wait_listening(double seconds) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::is_socket(location_.socket_path())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

namespace {

// For /proc/self/fd the count includes the descriptor opened for the listing itself, so compare
// two counts rather than trusting one.
int count_entries(const char* directory) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

// argv and envp point into the string vectors beside them, so both must live together until
// execve. It is filled before fork because the child of a threaded process should not allocate
// memory.
struct PreparedExec {
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
};

PreparedExec prepare(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  PreparedExec prepared;
  prepared.strings = argv;
  for (auto& item : prepared.strings) prepared.argv.push_back(item.data());
  prepared.argv.push_back(nullptr);
  prepared.env_strings.push_back("PATH=/usr/bin:/bin");
  for (const auto& [key, value] : env) prepared.env_strings.push_back(key + "=" + value);
  // Pointers are taken once the vector is complete; growing it later would move the strings and
  // leave them dangling.
  for (auto& item : prepared.env_strings) prepared.envp.push_back(item.data());
  prepared.envp.push_back(nullptr);
  return prepared;
}

pid_t start(PreparedExec& prepared, std::optional<RunAs> as, int out_fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The duplicate on descriptor 1 lacks close-on-exec and survives execve, while the original pipe
  // ends close there. Standard error stays the parent's.
  if (out_fd >= 0) ::dup2(out_fd, 1);
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  if (as) {
    // The user id goes last: after setuid the process may no longer change its groups. Exit code
    // 126 marks a failure here, 127 a failed execve.
    if (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0) ::_exit(126);
  }
  ::execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
  ::_exit(127);
}

}  // namespace

int count_open_descriptors() { return count_entries("/proc/self/fd"); }
int count_threads() { return count_entries("/proc/self/task"); }

ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::optional<RunAs> as, double timeout_seconds) {
  PreparedExec prepared = prepare(argv, env);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = start(prepared, as, pipe_fds[1]);
  ::close(pipe_fds[1]);
  ChildResult result;
  // One deadline covers the whole run, so steady output does not extend it.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  char chunk[4096];
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd entry{pipe_fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, left) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t got = ::read(pipe_fds[0], chunk, sizeof(chunk));
    if (got <= 0) break;
    result.out.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by signal is reported as a shell does: SIGKILL, signal 9, gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

pid_t spawn_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  std::optional<RunAs> as) {
  PreparedExec prepared = prepare(argv, env);
  return start(prepared, as, -1);
}

int stop_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ThrowawayUser::ThrowawayUser() {
  // Unique per process and per account, so one test may make several.
  static std::atomic<int> made{0};
  name_ = "qvipc" + std::to_string(::getpid()) + "x" + std::to_string(made++);
  ChildResult added = run_child({"/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                 "--user-group", name_},
                                {});
  if (added.exit_code != 0) {
    why_ = "useradd failed with " + std::to_string(added.exit_code);
    return;
  }
  // On the failure paths uid_ and gid_ stay 0, which is root, so check ok() before using as().
  passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr) {
    why_ = "new user not found";
    return;
  }
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  ok_ = true;
}

ThrowawayUser::~ThrowawayUser() {
  // userdel refuses an account that still has running processes, so children started under it must
  // have ended by now.
  if (!name_.empty()) run_child({"/usr/sbin/userdel", name_}, {});
}

}  // namespace quorvan::testing
