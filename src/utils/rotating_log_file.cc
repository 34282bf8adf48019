/*
 * Appends formatted records to a file and rotates it before a write that would pass the limit.
 * handle holds the mutex from opening to writing, and open_file and rotate rely on that. size_
 * follows the file's length in memory; a line that cannot be formatted or whose file cannot be
 * opened is dropped.
 */
#include "utils/rotating_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorvan {

namespace fs = std::filesystem;

RotatingFileLogHandler::RotatingFileLogHandler(fs::path path, std::uint64_t max_bytes, int backups, Formatter format)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups), format_(std::move(format)) {}

RotatingFileLogHandler::~RotatingFileLogHandler() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFileLogHandler::open_file() {
  if (fd_ >= 0) return true;
  std::error_code ignored;
  if (path_.has_parent_path()) {
    fs::create_directories(path_.parent_path(), ignored);
  }
  // O_NOFOLLOW refuses a symbolic link in the file's place.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  struct stat status {};
  // Checks the opened descriptor itself, so devices and pipes are refused.
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // An existing file counts toward the limit from the start.
  size_ = static_cast<std::uint64_t>(status.st_size);
  return true;
}

void RotatingFileLogHandler::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  auto numbered = [this](int n) { return fs::path(path_.string() + "." + std::to_string(n)); };
  std::error_code ignored;
  if (backups_ > 0) {
    fs::remove(numbered(backups_), ignored);
    // Goes from the highest number down so no backup is overwritten: with 3 backups, .3 is
    // removed, then .2 becomes .3 and .1 becomes .2.
    for (int n = backups_ - 1; n >= 1; --n) {
      if (fs::exists(fs::symlink_status(numbered(n), ignored))) fs::rename(numbered(n), numbered(n + 1), ignored);
    }
    fs::rename(path_, numbered(1), ignored);
  } else {
    fs::remove(path_, ignored);
  }
}

void RotatingFileLogHandler::handle(const LogRecord& record) {
  std::string line;
  try {
    line = format_(record) + "\n";
  } catch (...) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!open_file()) return;
  // With a limit of 100 and 90 bytes written, a 10-byte line fits and an 11-byte line rotates. A
  // limit of 0 turns rotation off, and an empty file takes a line of whatever length.
  if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() > max_bytes_) {
    rotate();
    if (!open_file()) return;
  }
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t written = ::write(fd_, rest.data(), rest.size());
    // Interrupted writes are retried and short ones continue with the rest.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
    size_ += static_cast<std::uint64_t>(written);
  }
}

}  // namespace quorvan
