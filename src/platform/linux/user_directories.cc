/*
 * Finds a per-user directory for temporary files and looks up account names by uid. The directory
 * search goes from the environment, if allowed, to /run/user and then to a name under /tmp. The
 * last two are accepted only if private_directory_of confirms them, and nullopt means that no
 * candidate passed.
 */
#include "platform/user_directories.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file_status.h"

namespace quorvan {
namespace {

bool private_directory_of(const std::filesystem::path& path, std::uint32_t uid) {
  struct stat info {};
  // lstat does not follow a link, so one in the directory's place fails S_ISDIR. Mode 0755 passes
  // the mask, 0775 does not.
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
  // An existing entry is no error here, since the check below decides whether its type, owner and
  // mode will do.
  if (create && ::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_directory_of(fallback, uid)) return std::nullopt;
  return final_path(fallback);
}

std::optional<std::string> account_name(std::int64_t uid) {
  // Stops at 0xFFFFFFFE because 0xFFFFFFFF is uid_t's -1, which stands for no user.
  if (uid < 0 || uid > 0xFFFFFFFEll) return std::nullopt;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_name)
    return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace quorvan
