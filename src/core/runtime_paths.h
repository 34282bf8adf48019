#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "utils/errors.h"

namespace quorvan {

inline constexpr const char* APPLICATION_DIRECTORY = "Quorvan AI Deskwright";

// "{name} is unavailable." for a missing, empty or relative base.
class RuntimePathError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

using OptionalBase = std::optional<std::filesystem::path>;

// Each root is a base directory plus fixed names. The base is the explicit value when given,
// else its environment variable ("ProgramW6432", "ProgramData", "LOCALAPPDATA"); when that is
// unset this build falls back to /opt, /var/lib and $XDG_DATA_HOME (else $HOME/.local/share).
// Paths are only computed: nothing is created, checked or cached.
std::filesystem::path install_root(const OptionalBase& base = std::nullopt);
std::filesystem::path machine_state_root(const OptionalBase& base = std::nullopt);
std::filesystem::path service_state_root(const OptionalBase& base = std::nullopt);
std::filesystem::path shared_state_root(const OptionalBase& base = std::nullopt);
std::filesystem::path installer_staging_root(const OptionalBase& base = std::nullopt);
std::filesystem::path installer_log_root(const OptionalBase& base = std::nullopt);
std::filesystem::path user_state_root(const OptionalBase& base = std::nullopt);
std::filesystem::path user_log_root(const OptionalBase& base = std::nullopt);
std::filesystem::path update_cache_root(const OptionalBase& base = std::nullopt);

// The installed executable's file name in the install root.
inline constexpr const char* EXECUTABLE_NAME = "quorvan-ai-deskwright";

}  // namespace quorvan
