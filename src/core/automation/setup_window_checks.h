#pragma once

// Input checks and the summary text of the setup window.

#include <string>
#include <string_view>
#include <utility>

namespace quorvan {

// (valid, message); the message is empty when valid.
using InputCheck = std::pair<bool, std::string>;

inline constexpr std::size_t MAX_ADDRESS_BOOK_NAME_CHARACTERS = 32;

// True for an empty brand or "unknown" in any case (trimmed).
bool is_unknown_brand(std::string_view brand);

// Any IPv4 or IPv6 literal after trimming.
InputCheck validate_printer_ip(std::string_view text);

// A non-empty trimmed name of at most 32 characters.
InputCheck validate_address_book_name(std::string_view name);

// Four lines: the entry, the printer address, the share path and the scan user.
std::string format_setup_summary(std::string_view entry_name, std::string_view printer_ip, std::string_view smb_path);

}  // namespace quorvan
