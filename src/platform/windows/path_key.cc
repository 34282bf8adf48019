/*
 * Reduces a path to text for comparison, evening out slash direction, trailing separators and
 * letter case without touching the disk.
 */
#include "platform/path_key.h"

#include "core/unicode_text.h"
#include "platform/windows/wide_text.h"

namespace quorvan {

std::string path_comparison_key(const std::filesystem::path& path) {
  std::wstring text = path.wstring();
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  // Slashes are already backslashes here, so "//?/" is dropped too.
  if (text.rfind(L"\\\\?\\", 0) == 0) text.erase(0, 4);
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  return case_fold(narrow(text));
}

}  // namespace quorvan
