#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvan {

// The private directory where a user's short-lived files live, resolved to its final path:
// $XDG_RUNTIME_DIR when `honour_environment` and it is set to an absolute path; else
// /run/user/{uid} when it is a directory of that user that nobody else may write; else
// /tmp/quorvan-ai-deskwright-{uid} under the same rule, created with mode 0700 when `create`.
// nullopt when none is usable.
std::optional<std::filesystem::path> user_temporary_directory(std::uint32_t uid, bool honour_environment, bool create);

// The name of the account with that id, or nullopt when there is none.
std::optional<std::string> account_name(std::int64_t uid);

}  // namespace quorvan
