#pragma once

// The tray's log "tray.log" in the per-user log root: rotating at 5,242,880 bytes with three
// backups, UTF-8, opened on the first line, each line "time LEVEL message", level INFO.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/log.h"

namespace quorvan {

inline constexpr const char* TRAY_LOG_FILENAME = "tray.log";
inline constexpr std::uint64_t TRAY_LOG_MAX_BYTES = 5'242'880;
inline constexpr int TRAY_LOG_BACKUPS = 3;

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" in local time; a failure being handled adds its kind
// and where it was raised on the next line.
std::string format_tray_log_line(const LogRecord& record);

// Sends the process log at INFO and above to the tray log (default: the per-user log root).
// Configuring twice keeps the first file.
void configure_tray_logging(const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace quorvan
