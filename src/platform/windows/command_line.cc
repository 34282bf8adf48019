/*
 * Builds the line in one pass over each argument, holding backslashes back until the next
 * character shows whether they must be doubled.
 */
#include "platform/windows/command_line.h"

namespace quorvan {

std::wstring join_command_line(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += L' ';
    bool quote = argument.empty() || argument.find_first_of(L" \t") != std::wstring::npos;
    if (quote) line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') {
        // Two backslashes before a quote become five: four that read back as two, and one that
        // escapes the quote.
        line.append(2 * backslashes + 1, L'\\');
      } else {
        line.append(backslashes, L'\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(quote ? 2 * backslashes : backslashes, L'\\');
    if (quote) line += L'"';
  }
  return line;
}

}  // namespace quorvan
