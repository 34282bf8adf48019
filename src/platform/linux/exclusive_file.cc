/*
 * Writes data to a new file below a directory without following symbolic links on the way down
 * from it. The relative path is split and checked first, then each directory is opened relative to
 * the one before, and the file is created in the last. Directories must already exist, and a
 * failed write removes the partial file.
 */
#include "platform/exclusive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "utils/errors.h"

namespace quorvan {

void write_new_file_beneath(const std::filesystem::path& directory, const std::filesystem::path& relative,
                            std::string_view data, std::filesystem::perms permissions) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    // An absolute path is refused at its "/" part, and "a/" at the empty part its trailing slash
    // produces.
    if (name.empty() || name == "." || name == ".." || name == "/") throw ValueError("relative path is invalid");
    parts.push_back(name);
  }
  if (relative.is_absolute() || parts.empty()) throw ValueError("relative path is invalid");

  int current = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (current < 0) throw OsError("cannot open " + directory.string(), errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved because closing the parent may overwrite it.
    int error = errno;
    ::close(current);
    if (next < 0) throw OsError("cannot open " + parts[i], error);
    current = next;
  }
  const std::string& name = parts.back();
  int fd = ::openat(current, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(permissions));
  if (fd < 0) {
    int error = errno;
    ::close(current);
    if (error == EEXIST) throw FileExistsError("file exists: " + name);
    throw OsError("cannot create " + name, error);
  }
  int error = 0;
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // fsync reports storage errors while the file can still be removed.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) ::unlinkat(current, name.c_str(), 0);
  ::close(current);
  if (error != 0) throw OsError("cannot write " + name, error);
}

}  // namespace quorvan
