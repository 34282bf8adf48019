#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "utils/errors.h"

namespace quorvan {

// A file written piece by piece and forced to disk before it is published (by a rename the caller
// makes). Creates the file or truncates an existing one (with `exclusive`, creates it or fails
// when the name exists); never follows a symbolic link at the path itself. Failures throw
// OsError. The destructor closes a file that was not finished.
class SyncedFileWriter {
 public:
  explicit SyncedFileWriter(const std::filesystem::path& path,
                            std::filesystem::perms permissions = std::filesystem::perms(0644),
                            bool exclusive = false);
  ~SyncedFileWriter();
  SyncedFileWriter(const SyncedFileWriter&) = delete;
  SyncedFileWriter& operator=(const SyncedFileWriter&) = delete;

  // Appends all of `data`. Large files start going to disk while they are still being written,
  // so that `finish` has little left to wait for.
  void write(std::string_view data);
  // Forces the contents to disk and closes the file.
  void finish();
  // Closes the file without forcing it (after a failure).
  void abandon() noexcept;

 private:
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::uint64_t queued_ = 0;  // bytes already handed to the disk's write-back
};

// Renames `from` over `to` (replacing it) and forces the directory entry to disk. Throws OsError.
void publish_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file if it is there; never throws.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

}  // namespace quorvan
