#include "platform/user_directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file_status.h"

namespace quorvan {
namespace {

bool private_directory_of(const std::filesystem::path& path, std::uint32_t uid) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 022) == 0;
}

}  // namespace

std::optional<std::filesystem::path> user_temporary_directory(std::uint32_t uid, bool honour_environment, bool create) {
  if (honour_environment) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return final_path(runtime);
  }
  std::filesystem::path standard = "/run/user/" + std::to_string(uid);
  if (private_directory_of(standard, uid)) return final_path(standard);
  std::filesystem::path fallback = "/tmp/quorvan-ai-deskwright-" + std::to_string(uid);
  if (create && ::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_directory_of(fallback, uid)) return std::nullopt;
  return final_path(fallback);
}

}  // namespace quorvan
