#pragma once

// The tray's single-instance lock: while a tray runs it holds an exclusive lock on a per-user
// file, so any process of the same user can tell whether a tray is running.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/lock_file.h"

namespace quorvan {

// "quorvan_ai_deskwright_tray_{uid}.lock" in `directory`, by default $XDG_RUNTIME_DIR (when set
// to an absolute path) or else the system temporary directory.
std::filesystem::path tray_lock_path(const std::optional<std::filesystem::path>& directory = std::nullopt);

// Takes the tray lock for the life of the returned object; nullptr when a tray already holds it.
// Throws OsError when the lock file cannot be used.
std::unique_ptr<HeldLockFile> hold_tray_lock(const std::optional<std::filesystem::path>& directory = std::nullopt);

// Whether a tray of this user is running: the lock is held, or a tray of an earlier version
// listens on its port. Never throws: any failure answers false.
bool tray_is_running(const std::optional<std::filesystem::path>& directory = std::nullopt);

}  // namespace quorvan
