#pragma once

// The advanced mode's scan range and per-host timeout, read from their entry texts.

#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

inline constexpr const char* DEFAULT_IP_RANGE = "";
inline constexpr const char* DEFAULT_TIMEOUT = "1.5";
inline constexpr const char* SCAN_RANGE_PLACEHOLDER = "blank = auto-detect local /24";
inline constexpr double SIMPLE_SCAN_TIMEOUT = 1.5;

// The trimmed range text; nullopt when it is empty or the placeholder.
std::optional<std::string> advanced_scan_range(std::string_view text);
// The trimmed text as seconds clamped to 0.3-10.0; 1.5 when it is not a finite number.
double advanced_scan_timeout(std::string_view text);
// "Auto: a.b.c.1-254" for a local IPv4 address; nullopt when there is none.
std::optional<std::string> detected_range_hint(const std::optional<std::string>& local_ip);
// The timeout as the scan messages write it: "1.5", "0.3", "10".
std::string format_scan_timeout(double seconds);

}  // namespace quorvan
