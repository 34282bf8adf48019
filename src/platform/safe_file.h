#pragma once

// File access for state that untrusted users may have been able to change: every path is opened
// one component at a time relative to its already opened parent, links are never followed,
// regular files with more than one link are refused, sizes are bounded before and while reading,
// the file is checked again after reading, and copies are published only under a new name.
// Every failure is one SafeFileError whose message is its short public code.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/errors.h"

namespace quorvan {

enum class SafeFileFailure {
  invalid_path,                  // no root, no component, an empty/"."/".." component, too long
  open_failed,                   // the root or a component could not be opened
  file_information_failed,       // the metadata query failed
  reparse_point,                 // the root, a directory on the path or the file is a link
  not_directory,                 // a component before the last is not a directory
  not_regular_file,              // the last component is a directory or another non-regular file
  hard_link,                     // the file's link count is not 1
  file_too_large,                // the size or the bytes actually read exceed the maximum
  read_failed,                   // reading failed
  file_changed,                  // the metadata after reading differs from the one before
  directory_enumeration_failed,  // listing failed or gave a malformed entry
  temporary_exists,              // no unused temporary name in 16 attempts
  destination_exists,            // publishing found the destination present
  publish_failed,                // the move into place failed for another reason
  copy_failed,                   // any other operating-system failure during a copy
};

// The public code of a failure, e.g. "reparse_point".
const char* safe_file_failure_code(SafeFileFailure failure);

class SafeFileError : public OsError {
 public:
  explicit SafeFileError(SafeFileFailure failure, int os_error = 0)
      : OsError(safe_file_failure_code(failure), os_error), failure_(failure) {}
  SafeFileFailure failure() const { return failure_; }

 private:
  SafeFileFailure failure_;
};

// Publishing found the destination already present; the caller decides what that means.
class DestinationExistsError : public SafeFileError {
 public:
  explicit DestinationExistsError(int os_error = 0)
      : SafeFileError(SafeFileFailure::destination_exists, os_error) {}
};

inline constexpr std::int64_t SAFE_READ_PIECE_BYTES = 1048576;
inline constexpr int MIGRATION_TEMPORARY_ATTEMPTS = 16;
inline constexpr const char* MIGRATION_TEMPORARY_SUFFIX = ".migration-part";

// The whole file. maximum_bytes < 0 is a ValueError; everything else a SafeFileError.
std::string read_regular_file_without_following_links(const std::filesystem::path& path,
                                                      std::int64_t maximum_bytes);

// The file's size, checked against maximum_bytes like a read (nothing is read).
std::int64_t regular_file_size_without_following_links(const std::filesystem::path& path,
                                                       std::int64_t maximum_bytes);

// Copies source to a new destination in pieces of chunk_size bytes. The destination appears
// complete or not at all, an existing one is never replaced (DestinationExistsError), and no
// temporary file is left behind. Failures other than SafeFileErrors become "copy_failed".
void copy_regular_file_without_following_links(const std::filesystem::path& source,
                                               const std::filesystem::path& destination,
                                               std::int64_t maximum_bytes,
                                               std::int64_t chunk_size = SAFE_READ_PIECE_BYTES);

enum class DirectoryEntryKind {
  file,       // anything that is neither a directory nor a link
  directory,
  link,       // never followed
};

struct DirectoryEntry {
  std::string name;
  DirectoryEntryKind kind;
};

// Calls visit for each entry of the directory ("." and ".." left out) until it returns false.
// Entries are neither opened nor followed. visit may throw; the directory is closed either way.
void for_each_directory_entry_without_following_links(
    const std::filesystem::path& directory, const std::function<bool(const DirectoryEntry&)>& visit);

// A file created exclusively (owner-only) beside its destination, open for writing.
class MigrationTemporary {
 public:
  MigrationTemporary(std::filesystem::path path, int descriptor);
  ~MigrationTemporary();  // closes the file; does not remove it
  MigrationTemporary(const MigrationTemporary&) = delete;
  MigrationTemporary& operator=(const MigrationTemporary&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes all of data. Throws OsError.
  void write(std::string_view data);
  // Forces the written data to disk. Throws OsError.
  void sync();
  // Closes the file (idempotent). Throws OsError when the close reports a failure.
  void close();
  // Closes the file and removes it; failures are ignored.
  void discard() noexcept;

 private:
  std::filesystem::path path_;
  int descriptor_;
};

// Creates the destination's directory with its parents, then a new file named
// "." + name + "." + 32 hex digits + ".migration-part" in it ("temporary_exists" after 16 taken
// names). Other failures throw OsError.
std::unique_ptr<MigrationTemporary> open_unique_migration_temporary(
    const std::filesystem::path& destination);

// Renames temporary to destination without replacing anything: DestinationExistsError when the
// destination is present, "publish_failed" for other failures.
void publish_new_file_without_overwrite(const std::filesystem::path& temporary,
                                        const std::filesystem::path& destination);

// Writes data as a new file at destination through a unique temporary, forced to disk and
// published without overwrite; the temporary is removed on every failure.
void write_new_file_without_overwrite(const std::filesystem::path& destination, std::string_view data);

// Test seam: called with the path after a file's bytes were read (or its size taken) and before
// its metadata is taken again, so a test can change the file in between. Empty = none.
void set_safe_file_after_read_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace quorvan
