/*
 * Data goes to a hidden temporary sibling of the destination, which gets its permissions, its
 * content and an fsync before it takes the final name. WriteMode decides the last step: a plain
 * rename replaces the old file, while create-only uses a rename or link that refuses a taken name.
 * A throw on the way passes one handler that closes and removes the temporary file.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace quorvan {
namespace {

[[noreturn]] void fail(const std::string& what, int code) {
  throw OsError(what + ": " + std::strerror(code), code);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("write failed", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Makes the new name itself durable. The file is already in place by then, so a failure here is
// not reported.
void sync_directory(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view data, WriteMode mode,
                           std::filesystem::perms permissions) {
  std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
  // The same directory keeps the rename within one file system; state.json gives
  // .state.json.XXXXXX, whose last six letters mkostemp replaces.
  std::string pattern = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create temporary file", errno);
  std::string temporary(name.data());
  try {
    // mkostemp creates the file with mode 0600; fchmod then sets the exact bits, unaffected by the
    // umask.
    if (::fchmod(fd, static_cast<mode_t>(permissions)) != 0) fail("chmod failed", errno);
    write_all(fd, data);
    if (::fsync(fd) != 0) fail("fsync failed", errno);
    if (::close(fd) != 0) {
      // Linux releases the descriptor even when close fails, so the handler must not close it
      // again.
      fd = -1;
      fail("close failed", errno);
    }
    fd = -1;
    if (mode == WriteMode::replace_existing) {
      if (::rename(temporary.c_str(), path.c_str()) != 0) fail("rename failed", errno);
    } else {
      if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        int code = errno;
        if (code == EEXIST) throw FileExistsError("destination exists");
        if (code != EINVAL && code != ENOSYS) fail("rename failed", code);
        // File systems without RENAME_NOREPLACE: link refuses an existing name just the same.
        if (::link(temporary.c_str(), path.c_str()) != 0) {
          code = errno;
          if (code == EEXIST) throw FileExistsError("destination exists");
          fail("link failed", code);
        }
        ::unlink(temporary.c_str());
      }
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  sync_directory(directory);
}

}  // namespace quorvan
