#pragma once

#include <string>
#include <string_view>

namespace quorvan {

// UTF-8 to UTF-16 and back for Win32 calls; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace quorvan
