#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvan {

#ifdef _WIN32
// The installed executable's file name in the install root.
inline constexpr const char* EXECUTABLE_FILE_NAME = "Quorvan AI Deskwright.exe";
// The first bytes of every executable image of this platform.
inline constexpr std::string_view EXECUTABLE_MAGIC = "MZ";
#else
inline constexpr const char* EXECUTABLE_FILE_NAME = "quorvan-ai-deskwright";
inline constexpr std::string_view EXECUTABLE_MAGIC = "\x7f" "ELF";
#endif

// The path of the running process's own executable image; nullopt when it cannot be found.
std::optional<std::filesystem::path> running_executable_path();

// True when `executable` belongs to the user running this process and the process runs without
// raised rights. The Windows build answers false: it reads only the data files beside its
// executable.
bool run_by_its_owner(const std::filesystem::path& executable);

}  // namespace quorvan
