#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

inline constexpr std::size_t MAX_SCAN_ADDRESSES = 1024;

// The addresses of a range text, trimmed: CIDR "a.b.c.d/n" (usable hosts; host bits may be set),
// "start-end" with a full end address or a last octet 0-255, or one address. Empty for an
// empty or unreadable text, an end before the start, or more than 1024 addresses.
std::vector<std::string> parse_ip_range(std::string_view text);

// A strict dotted-quad IPv4 address as a number; nullopt for anything else.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t address);

}  // namespace quorvan
