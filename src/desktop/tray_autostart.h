#pragma once

// Removal of obsolete per-user start-up entries of an earlier tray. A user's start-up entries
// are the XDG autostart desktop files "{name}.desktop" in the user's autostart directory; an
// entry is obsolete only when its command is exactly the legacy executable and nothing else.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

inline constexpr const char* RUN_VALUE = "Quorvan AI Deskwright";
inline constexpr std::array<const char*, 2> LEGACY_RUN_VALUES = {"Quorvan AI Deskwright", "Quorvan AI Deskwright Tray"};
inline constexpr std::size_t MAX_AUTOSTART_ENTRY_BYTES = 65'536;

// Splits a command: blanks separate arguments; an argument that begins with a double quote runs
// to the next double quote (no escapes) and must be followed by a blank or the end; an unquoted
// argument must not contain a double quote. nullopt when the text breaks these rules; an empty
// text gives no arguments.
std::optional<std::vector<std::string>> split_strict_command(std::string_view text);

// The Exec value of a desktop file's [Desktop Entry] group; nullopt when the group or the key
// is missing or the key is given twice.
std::optional<std::string> desktop_entry_command(std::string_view content);

// $XDG_CONFIG_HOME/autostart (absolute values only), else ~/.config/autostart.
std::filesystem::path user_autostart_directory();

// The executable an earlier version installed into the machine state directory.
std::filesystem::path legacy_tray_executable();

// Deletes each legacy entry whose command is the legacy executable alone; the names removed.
// Missing, unreadable or non-text entries are skipped; a failed delete logs a warning and is not
// reported.
std::vector<std::string> remove_legacy_current_user_startup_values(
    const std::filesystem::path& autostart_directory = user_autostart_directory(),
    const std::filesystem::path& legacy_executable = legacy_tray_executable());

}  // namespace quorvan
