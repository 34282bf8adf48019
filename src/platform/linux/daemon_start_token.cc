/*
 * Passes a process id through a small file so that a starting daemon can prove it was launched on
 * purpose. The writer creates the file with plain system calls and hand-made digits, leaving none
 * behind on failure. The reader checks the directory, opens the file, checks what it opened,
 * compares the id with its own and deletes the file before reporting success.
 */
#include "platform/linux/daemon_start_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace quorvan {

namespace {
constexpr std::size_t MAX_TOKEN_BYTES = 32;
}  // namespace

bool write_daemon_start_token(const char* path, pid_t daemon_pid) noexcept {
  char text[24];
  std::size_t length = 0;
  char digits[24];
  std::size_t count = 0;
  // Digits come out lowest first and are reversed below: 4072 is collected as 2, 7, 0, 4. The
  // count test makes zero yield one digit.
  for (unsigned long value = static_cast<unsigned long>(daemon_pid); value != 0 || count == 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  while (count > 0) text[length++] = digits[--count];
  text[length++] = '\n';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
  if (::close(fd) != 0) written = false;
  if (!written) ::unlink(path);
  return written;
}

std::string take_daemon_start_token(const std::filesystem::path& runtime_directory) {
  struct stat directory{};
  if (::lstat(runtime_directory.c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode) ||
      directory.st_uid != ::geteuid() || (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "the runtime directory is missing or may be changed by others";
  }
  const std::filesystem::path path = runtime_directory / DAEMON_START_TOKEN_NAME;
  // O_NONBLOCK keeps the open from hanging if a FIFO sits at this path.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? "no start token: not started by service start" : "the start token cannot be opened";
  char text[MAX_TOKEN_BYTES + 1] = {};
  struct stat status{};
  // fstat examines the opened file itself, so replacing the name afterwards cannot change what was
  // checked.
  const bool safe = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
                    (status.st_mode & 077) == 0 && status.st_nlink == 1;
  const ssize_t size = safe ? ::read(fd, text, MAX_TOKEN_BYTES) : -1;
  ::close(fd);
  if (!safe) return "the start token is not safe";
  long long pid = 0;
  const char* end = text + (size > 0 ? size : 0);
  auto [rest, error] = std::from_chars(text, end, pid);
  // Requires digits and exactly one newline: "4072\n" passes, "4072" and "4072 \n" do not.
  if (size <= 0 || error != std::errc() || rest == text || rest + 1 != end || *rest != '\n') {
    ::unlink(path.c_str());
    return "the start token is malformed";
  }
  if (pid != static_cast<long long>(::getpid())) return "the start token names another process";
  // Taken once: a later process with this id finds nothing.
  if (::unlink(path.c_str()) != 0) return "the start token cannot be removed";
  return "";
}

}  // namespace quorvan
