/*
 * Derives one lock path per user, so that taking the lock and testing it from another process meet
 * on the same file.
 */
#include "desktop/tray_lock.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/process_launch.h"
#include "desktop/tray_earlier_version.h"

namespace quorvan {

std::filesystem::path tray_lock_path(const std::optional<std::filesystem::path>& directory) {
  std::filesystem::path base;
  // An empty or relative XDG_RUNTIME_DIR fails the leading slash test and falls through to the
  // temporary directory.
  if (directory) {
    base = *directory;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    base = runtime;
  } else {
    base = std::filesystem::temp_directory_path();
  }
  // The user id keeps users apart in a shared temporary directory; user 1000 gets
  // quorvan_ai_deskwright_tray_1000.lock.
  return base / ("quorvan_ai_deskwright_tray_" + std::to_string(current_user_id()) + ".lock");
}

std::unique_ptr<HeldLockFile> hold_tray_lock(const std::optional<std::filesystem::path>& directory) {
  return try_hold_lock_file(tray_lock_path(directory));
}

bool tray_is_running(const std::optional<std::filesystem::path>& directory) {
  try {
    return lock_file_is_held(tray_lock_path(directory)) || earlier_tray_running();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quorvan
