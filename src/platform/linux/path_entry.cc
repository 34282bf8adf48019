/*
 * Checks for and removes a directory entry itself, never the target of a link.
 */
#include "platform/path_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "utils/errors.h"

namespace quorvan {

std::optional<bool> entry_present_without_following(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  // ENOTDIR means a parent is no directory, so the entry cannot exist; other errors leave the
  // answer open.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::nullopt;
}

void remove_file_entry(const std::filesystem::path& path, const char* what) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    int code = errno;
    throw OsError(std::string("cannot remove ") + what + ": " + std::strerror(code), code);
  }
}

}  // namespace quorvan
