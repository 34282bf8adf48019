#include "platform/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvan {

std::optional<FileStatus> status_without_following(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileStatus status;
  if (S_ISREG(st.st_mode))
    status.kind = FileKind::regular;
  else if (S_ISDIR(st.st_mode))
    status.kind = FileKind::directory;
  else if (S_ISLNK(st.st_mode))
    status.kind = FileKind::symbolic_link;
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.index = static_cast<std::uint64_t>(st.st_ino);
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  status.link_count = static_cast<std::uint64_t>(st.st_nlink);
  return status;
}

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::filesystem::path result(resolved);
  ::free(resolved);
  return result;
}

std::optional<std::string> read_leading_bytes(const std::filesystem::path& path, std::size_t count) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::read(fd, bytes.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

// Debian keeps the interpreters and service tools this program runs under /usr/bin.
std::optional<std::filesystem::path> system_directory_path() { return std::filesystem::path("/usr/bin"); }

}  // namespace quorvan
