#pragma once

#include <string_view>

namespace quorvan {

// True when `text` is a strict textual IPv4 (dotted quad) or IPv6 address.
bool is_ip_address_text(std::string_view text);

// True when the system's lenient IPv4 reader accepts `text` (short forms such as "10.1", octal
// and hexadecimal parts, a single number): what a resolver would take as an address.
bool is_lenient_ipv4_text(std::string_view text);

}  // namespace quorvan
