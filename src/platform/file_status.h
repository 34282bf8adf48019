#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvan {

enum class FileKind { regular, directory, symbolic_link, other };

// What a stat that does not follow links reports about one path.
struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint64_t device = 0;
  std::uint64_t index = 0;  // inode / file index
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t link_count = 0;
  std::uint32_t owner = 0;        // numeric owner id
  std::uint32_t access_bits = 0;  // 0o7777 of the mode

  bool writable_by_group_or_others() const { return (access_bits & 022u) != 0; }

  // Same file, same size, same last write.
  bool same_identity(const FileStatus& other) const {
    return device == other.device && index == other.index && size == other.size &&
           modified_ns == other.modified_ns;
  }
};

// Status of the path itself (a final link is not followed); nullopt when it cannot be read.
std::optional<FileStatus> status_without_following(const std::filesystem::path& path);

// The final absolute path of an existing file with every link resolved; nullopt on failure.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path);

// Up to `count` leading bytes of a file opened without following a final link; nullopt on failure.
std::optional<std::string> read_leading_bytes(const std::filesystem::path& path, std::size_t count);

// A file held open for reading, opened without following a final link. A child process given it
// (ProcessSpec::passed_file) reads the very file that was opened, whatever its name points to later.
class OpenedFile {
 public:
  virtual ~OpenedFile() = default;
  // The open file's own status (never the status of whatever its name names now).
  virtual FileStatus status() const = 0;
};

// Opens a file for reading without following a final link; nullptr when it cannot be opened.
std::unique_ptr<OpenedFile> open_file_without_following(const std::filesystem::path& path);

// The account this process acts as (its effective user id).
std::uint32_t effective_user_id();

// Whether files of `owner` may be run by this process: root's always, otherwise only when this
// process itself is not root and the file is its own.
bool owner_is_trusted(std::uint32_t owner);

// The directory of the operating system's own trusted executables.
std::optional<std::filesystem::path> system_directory_path();

}  // namespace quorvan
