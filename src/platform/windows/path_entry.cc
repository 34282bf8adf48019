#include "platform/path_entry.h"

#include <windows.h>

#include <string>

#include "utils/errors.h"

namespace quorvan {

// The attributes of a link or junction are its own; nothing is followed.
std::optional<bool> entry_present_without_following(const std::filesystem::path& path) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
      code == ERROR_BAD_NETPATH || code == ERROR_DIRECTORY)
    return false;
  return std::nullopt;
}

// DeleteFileW removes a link itself and refuses directories.
void remove_file_entry(const std::filesystem::path& path, const char* what) {
  if (::DeleteFileW(path.c_str())) return;
  DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
  throw OsError(std::string("cannot remove ") + what + ": Windows error " + std::to_string(code),
                static_cast<int>(code));
}

}  // namespace quorvan
