#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// The directory of the operating system's own trusted executables.
std::optional<std::filesystem::path> system_directory_path();

}  // namespace quorvan
