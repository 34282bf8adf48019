#include "platform/process_arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/wide_text.h"

namespace quorvan {

// The narrow argv of a Windows program is in the ANSI code page; the wide command line is exact.
std::vector<std::string> process_arguments(int, char**) {
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (!words) return out;
  for (int i = 1; i < count; ++i) out.push_back(narrow(words[i]));
  ::LocalFree(words);
  return out;
}

}  // namespace quorvan
