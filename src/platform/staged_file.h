#pragma once

// Files that are created fresh, forced to disk and published under a name that must not exist
// yet: staged update packages and their records.

#include <cstddef>
#include <functional>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/file_status.h"
#include "utils/errors.h"

namespace quorvan {

// Gives the file at `from` the additional name `to` (same directory) and forces the directory
// entry to disk; an existing `to` is never replaced (FileExistsError). Other failures: OsError.
void link_without_overwrite(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` over `to` and forces the directory to disk. Throws OsError.
void rename_and_sync(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens the file without following a final link, reports its status (taken from the open file)
// and hands its contents to `consume` in pieces of at most `piece_bytes`. nullopt when the file
// cannot be opened, examined or read; errors thrown by `consume` reach the caller.
std::optional<FileStatus> read_file_in_pieces(const std::filesystem::path& path, std::size_t piece_bytes,
                                              const std::function<void(std::string_view)>& consume);

}  // namespace quorvan
