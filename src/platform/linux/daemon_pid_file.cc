/*
 * Publishes the daemon's process id and state in a file and lets other processes read them, with
 * file locks telling a live daemon from a leftover file. The constructor takes a separate instance
 * lock first, then prepares a locked pid file under a temporary name and renames it into place.
 * State changes overwrite that file through the open descriptor, and release undoes the steps in
 * reverse. A reader tests the lock before it looks at the contents, so a stale file counts as
 * stopped whatever it says.
 */
#include "platform/linux/daemon_pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/service_manager.h"

namespace quorvan {
namespace {

constexpr const char* LOCK_FILE_NAME = "service.lock";
constexpr std::size_t MAX_PID_FILE_BYTES = 64;

// The default argument picks up errno at the call. Callers that close or unlink first must save
// errno and pass it, because those calls can overwrite it.
[[noreturn]] void fail(int code, const std::string& what, int error = errno) {
  throw ServiceControlError(what + ": " + std::strerror(error), code);
}

const char* state_word(std::uint32_t raw_state) {
  switch (raw_state) {
    case RAW_SERVICE_START_PENDING: return "starting";
    case RAW_SERVICE_RUNNING: return "running";
    case RAW_SERVICE_STOP_PENDING: return "stopping";
    default: return "stopped";
  }
}

// The runtime directory must be ours and closed to everyone else, or another user could place
// or replace the files in it.
void prepare_directory(const std::filesystem::path& directory) {
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    fail(SERVICE_ERROR_REQUEST_FAILED, "create the runtime directory");
  }
  // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
  // test. The checks also cover a directory that already existed, which mkdir accepts through
  // EEXIST.
  struct stat status{};
  if (::lstat(directory.c_str(), &status) != 0) fail(SERVICE_ERROR_REQUEST_FAILED, "inspect the runtime directory");
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw ServiceControlError("the runtime directory is not safe", SERVICE_ERROR_ACCESS_DENIED);
  }
}

// "<pid> <state>\n" padded so every state rewrites the same bytes.
std::string pid_line(std::uint32_t raw_state) {
  char line[40];
  // The longest words have eight letters, hence the width: for pid 1234 both "1234 starting\n" and
  // "1234 running \n" take 14 bytes.
  std::snprintf(line, sizeof line, "%ld %-8s\n", static_cast<long>(::getpid()), state_word(raw_state));
  return line;
}

}  // namespace

DaemonPidFile::DaemonPidFile(const std::filesystem::path& runtime_directory)
    : path_(runtime_directory / DAEMON_PID_FILE_NAME) {
  prepare_directory(runtime_directory);
  // Only root reaches the lock file, so no user can hold it to keep the daemon from starting.
  const std::filesystem::path lock_path = runtime_directory / LOCK_FILE_NAME;
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) fail(SERVICE_ERROR_REQUEST_FAILED, "open the service lock");
  // LOCK_NB makes a second daemon fail at once instead of waiting for the first to end. The kernel
  // drops the lock when the holder exits, so a crash leaves nothing to clear up.
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(lock);
    if (error == EWOULDBLOCK) throw ServiceControlError("the service is already running", SERVICE_ERROR_ALREADY_RUNNING);
    fail(SERVICE_ERROR_REQUEST_FAILED, "lock the service", error);
  }
  // A fresh file, locked before it is published, replaces whatever an earlier run left.
  std::string temporary = (runtime_directory / (std::string(DAEMON_PID_FILE_NAME) + ".XXXXXX")).string();
  // The temporary file is created in the same directory because rename replaces a file atomically
  // just within one file system.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    ::close(lock);
    fail(SERVICE_ERROR_REQUEST_FAILED, "create the pid file", error);
  }
  const std::string line = pid_line(RAW_SERVICE_START_PENDING);
  // The order matters: mode, lock and contents are settled before rename, so a reader finds either
  // the old file or a complete, locked one. The lock belongs to the open file, not its name, and
  // so survives the rename. mkostemp creates the file as 0600; 0644 lets other users read it.
  if (::fchmod(fd, 0644) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      ::rename(temporary.c_str(), path_.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    ::close(fd);
    ::close(lock);
    fail(SERVICE_ERROR_REQUEST_FAILED, "publish the pid file", error);
  }
  // Members are set once nothing can fail any more. A constructor that throws gets no destructor
  // call, which is why the failure paths above close the descriptors themselves.
  fd_ = fd;
  lock_fd_ = lock;
}

DaemonPidFile::~DaemonPidFile() { release(); }

void DaemonPidFile::set_state(std::uint32_t raw_state) noexcept {
  if (fd_ < 0) return;
  const std::string line = pid_line(raw_state);
  // Writing at offset 0 covers the old line exactly, thanks to the padding in pid_line, so no
  // truncation is needed.
  [[maybe_unused]] ssize_t written = ::pwrite(fd_, line.data(), line.size(), 0);
}

void DaemonPidFile::release() noexcept {
  // The pid file goes before the instance lock. Were the lock dropped first, a new daemon could
  // publish its own file and this unlink would remove it.
  if (fd_ >= 0) {
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

DaemonStatus read_daemon_status(const std::filesystem::path& runtime_directory) {
  const std::filesystem::path path = runtime_directory / DAEMON_PID_FILE_NAME;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {RAW_SERVICE_STOPPED, 0};
    fail(errno == EACCES ? SERVICE_ERROR_ACCESS_DENIED : SERVICE_ERROR_REQUEST_FAILED, "open the pid file");
  }
  // A lock nobody holds: the daemon that wrote the file is gone.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    return {RAW_SERVICE_STOPPED, 0};
  }
  // EWOULDBLOCK is the one result that shows a daemon holding the file; other errors say nothing
  // about its state.
  if (errno != EWOULDBLOCK) {
    int error = errno;
    ::close(fd);
    fail(SERVICE_ERROR_REQUEST_FAILED, "test the pid file lock", error);
  }
  char buffer[MAX_PID_FILE_BYTES + 1] = {};
  ssize_t size = ::pread(fd, buffer, MAX_PID_FILE_BYTES, 0);
  ::close(fd);
  if (size <= 0) throw ServiceControlError("the pid file is empty", SERVICE_ERROR_REQUEST_FAILED);
  std::istringstream in(std::string(buffer, static_cast<std::size_t>(size)));
  long long pid = 0;
  std::string word;
  // Extraction skips white space, so the padding after a short state word does no harm.
  if (!(in >> pid >> word) || pid <= 0) throw ServiceControlError("the pid file is malformed", SERVICE_ERROR_REQUEST_FAILED);
  DaemonStatus status{0, pid};
  if (word == "starting") status.raw_state = RAW_SERVICE_START_PENDING;
  else if (word == "running") status.raw_state = RAW_SERVICE_RUNNING;
  else if (word == "stopping") status.raw_state = RAW_SERVICE_STOP_PENDING;
  else throw ServiceControlError("the pid file is malformed", SERVICE_ERROR_REQUEST_FAILED);
  return status;
}

}  // namespace quorvan
