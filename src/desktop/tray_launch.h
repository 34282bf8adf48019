#pragma once

// Detached starts made by the tray and for it: the tray itself and the support tools window on
// one of its tabs.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvan {

// Starts `executable` (default: this program) detached with the single argument "tray"; its
// process id. Throws OsError when it cannot be started.
int launch_tray_detached(const std::optional<std::filesystem::path>& executable = std::nullopt);

// Starts this program detached as "support-tools {tab}"; its process id. Throws ValueError
// "Invalid Support Tools tab." for a tab outside the five tab words, OsError when it cannot be
// started.
int launch_support_tools_detached(std::string_view tab,
                                  const std::optional<std::filesystem::path>& executable = std::nullopt);

}  // namespace quorvan
