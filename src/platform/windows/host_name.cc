/*
 * Reads the computer's DNS host name and gives it as narrow text, empty when the query fails.
 */
#include "platform/host_name.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace quorvan {

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  return narrow(std::wstring_view(name, size));
}

}  // namespace quorvan
