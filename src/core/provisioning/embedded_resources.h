#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvan {

// The canonical directory of the program's data files (`injected_root` when given, else the
// installed or development resources directory). Every component of the path, before and after
// resolving it, must be a directory that is not a link, owned by root (or by this process when it
// is not root) and not writable by group or others (sticky directories above the root aside). Throws WindowsScriptError
// "Embedded resource root is unavailable.".
std::filesystem::path validated_resource_root(
    const std::optional<std::filesystem::path>& injected_root = std::nullopt);

// The canonical path of one data file below `root` (a validated root). Each part must be a plain
// name (not empty, ".", "..", absolute or holding a slash or backslash): else WindowsScriptError
// "Invalid embedded resource name.". Every intermediate component must be a directory and the
// last a regular file with exactly one hard link, none of them a link, each owned by root (or by
// this process when it is not root) and not writable by group or others, inside the root: else
// WindowsScriptError "Embedded resource is unavailable.".
std::filesystem::path immutable_resource_path(const std::filesystem::path& root,
                                              const std::vector<std::string>& parts);

}  // namespace quorvan
