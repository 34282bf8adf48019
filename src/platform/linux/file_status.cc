/*
 * Answers questions about files and users with direct system calls. The path and descriptor
 * queries both pass their stat result through status_of, so they fill FileStatus alike. Opening
 * yields a LinuxOpenedFile that owns its descriptor until destroyed, so its status describes the
 * object opened even if the path is later renamed or replaced.
 */
#include "platform/file_status.h"

#include "platform/linux/opened_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvan {

namespace {

// A type other than these three, such as a pipe or device, leaves kind at its default.
FileStatus status_of(const struct stat& st) {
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
  // Whole seconds and the remainder join into one count: 2 s and 5 ns give 2000000005.
  status.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  status.link_count = static_cast<std::uint64_t>(st.st_nlink);
  status.owner = static_cast<std::uint32_t>(st.st_uid);
  status.access_bits = static_cast<std::uint32_t>(st.st_mode & 07777);
  return status;
}

}  // namespace

std::optional<FileStatus> status_without_following(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return status_of(st);
}

LinuxOpenedFile::~LinuxOpenedFile() { ::close(fd_); }

FileStatus LinuxOpenedFile::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return FileStatus{};
  return status_of(st);
}

std::unique_ptr<OpenedFile> open_file_without_following(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer; O_NOFOLLOW makes it fail
  // when the last component is a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  // Kept above the three standard streams and the number a child is given it as.
  if (fd <= PASSED_FILE_DESCRIPTOR) {
    // Takes the lowest free number from 4 up and keeps close-on-exec.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, PASSED_FILE_DESCRIPTOR + 1);
    ::close(fd);
    if (moved < 0) return nullptr;
    fd = moved;
  }
  return std::make_unique<LinuxOpenedFile>(fd);
}

std::uint32_t effective_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

bool owner_is_trusted(std::uint32_t owner) {
  std::uint32_t self = effective_user_id();
  // For effective user 1000, owners 0 and 1000 pass and 1001 does not.
  return owner == 0 || (self != 0 && owner == self);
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
  // A read may return fewer bytes than asked; a file shorter than count gives a shorter string,
  // not an error.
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
