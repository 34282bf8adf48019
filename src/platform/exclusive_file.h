#pragma once

#include <filesystem>
#include <string_view>

namespace quorvan {

// Creates `relative` (one or more components, no "." or "..") below `directory` as a new file
// and writes `data` to it, forced to disk. Every directory on the way is opened without
// following links, and the file is created exclusively, so nothing existing (a link included)
// is ever written through. A file that could not be written completely is removed again.
// Throws FileExistsError when the name is taken, OsError otherwise, ValueError for a bad path.
void write_new_file_beneath(const std::filesystem::path& directory, const std::filesystem::path& relative,
                            std::string_view data, std::filesystem::perms permissions = std::filesystem::perms(0644));

}  // namespace quorvan
