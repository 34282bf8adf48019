#pragma once

#include <filesystem>
#include <memory>

namespace quorvan {

// An exclusive advisory lock held on a file until the object is destroyed.
class HeldLockFile {
 public:
  virtual ~HeldLockFile() = default;
};

// Takes the lock without waiting, creating the file (owner-only) when missing; never follows a
// link. nullptr when another holder has it. Throws OsError when the file cannot be used.
std::unique_ptr<HeldLockFile> try_hold_lock_file(const std::filesystem::path& path);

// Whether another holder has the lock, tested by taking and releasing it without creating the
// file. A missing file is not held. Throws OsError when it cannot be told.
bool lock_file_is_held(const std::filesystem::path& path);

}  // namespace quorvan
