#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvan {

// Sends `request` as one datagram from a new UDP socket connected to ip_address:port (so only
// the device's datagrams are read) and waits up to timeout_seconds for one reply of at most
// max_reply_bytes. nullopt on any socket error, an address that is not IPv4 dotted text, or a
// timeout (a non-positive timeout waits 1 ms).
std::optional<std::string> udp_exchange(const std::string& ip_address, std::uint16_t port,
                                        const std::string& request, double timeout_seconds,
                                        std::size_t max_reply_bytes);

}  // namespace quorvan
