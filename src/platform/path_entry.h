#pragma once

#include <filesystem>
#include <optional>

namespace quorvan {

// Whether anything (a dangling link included) is at `path`, looked up without following a final
// link: true, false, or nullopt when the lookup itself fails (no right to search, I/O error).
std::optional<bool> entry_present_without_following(const std::filesystem::path& path);

// Removes the entry at `path` that is not a directory (a link itself, never its target); an
// absent entry is no failure. Throws OsError naming `what`.
void remove_file_entry(const std::filesystem::path& path, const char* what);

}  // namespace quorvan
