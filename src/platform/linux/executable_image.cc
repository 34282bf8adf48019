/*
 * Finds the running program through /proc/self/exe and tells whether its file belongs to the user
 * running it, with real and effective ids equal.
 */
#include "platform/executable_image.h"

#include <sys/stat.h>
#include <unistd.h>

namespace quorvan {

std::optional<std::filesystem::path> running_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

bool run_by_its_owner(const std::filesystem::path& executable) {
  struct stat info {};
  return ::stat(executable.c_str(), &info) == 0 && info.st_uid == ::getuid() && ::getuid() == ::geteuid();
}

}  // namespace quorvan
