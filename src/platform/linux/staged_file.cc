/*
 * Gives a finished file its final name durably, and reads files piece by piece along with their
 * status. Both naming functions change the directory entry first and then fsync the target's
 * directory, so an OsError from that second step can arrive when the new name already exists. The
 * reader takes the status from the descriptor it reads, so status and content belong to the same
 * object even if the path is replaced meanwhile.
 */
#include "platform/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvan {
namespace {

[[noreturn]] void fail(const std::string& what, int code) {
  throw OsError(what + ": " + std::strerror(code), code);
}

void sync_directory_of(const std::filesystem::path& path) {
  std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open directory", errno);
  int result = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int code = errno;
  ::close(fd);
  if (result != 0) fail("directory fsync failed", code);
}

}  // namespace

// Unlike rename, link fails with EEXIST when the target exists, so the check and the creation are
// one step. The source name stays in place.
void link_without_overwrite(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) throw FileExistsError("file exists: " + to.filename().string());
    fail("link failed", errno);
  }
  sync_directory_of(to);
}

void rename_and_sync(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("rename failed", errno);
  sync_directory_of(to);
}

std::optional<FileStatus> read_file_in_pieces(const std::filesystem::path& path, std::size_t piece_bytes,
                                              const std::function<void(std::string_view)>& consume) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer; O_NOFOLLOW makes a final
  // link fail.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  FileStatus status;
  status.kind = S_ISREG(st.st_mode) ? FileKind::regular : S_ISDIR(st.st_mode) ? FileKind::directory : FileKind::other;
  status.device = static_cast<std::uint64_t>(st.st_dev);
  status.index = static_cast<std::uint64_t>(st.st_ino);
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  status.link_count = static_cast<std::uint64_t>(st.st_nlink);
  if (status.kind != FileKind::regular) return status;  // never read from devices or pipes
  // With an empty buffer, read would return 0 and look like the end of the file.
  std::string buffer(piece_bytes == 0 ? 1 : piece_bytes, '\0');
  while (true) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Pieces may already have gone to consume, so a caller must discard them on nullopt.
      return std::nullopt;
    }
    if (got == 0) break;
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return status;
}

}  // namespace quorvan
