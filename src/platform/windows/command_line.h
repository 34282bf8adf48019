#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

// Joins arguments into one Windows command line by the Microsoft C runtime's rules, so that the
// started program's argv (or CommandLineToArgvW) gives back exactly these words: arguments are
// separated by one space; an empty one or one holding a space or tab is enclosed in double
// quotes; a double quote is escaped with a backslash, and backslashes that precede a double quote
// or the closing quote are doubled.
std::wstring join_command_line(const std::vector<std::wstring>& arguments);

}  // namespace quorvan
