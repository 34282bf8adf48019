#pragma once

#include <filesystem>
#include <string>

namespace quorvan {

// The form in which two file paths are compared on this system. Linux: lexically normal,
// without trailing separators, case-sensitive. Windows: backslashes only, without the
// extended-length prefix or trailing backslashes, case-folded.
std::string path_comparison_key(const std::filesystem::path& path);

}  // namespace quorvan
