#include "platform/runtime_environment.h"

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/windows/wide_text.h"

namespace quorvan {

std::optional<std::string> runtime_base_value(const std::string& variable) {
  std::wstring name = widen(variable);
  DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) {
    // Set but empty reads as size 0 with no error.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD length = ::GetEnvironmentVariableW(name.c_str(), value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  // No defaults on Windows: the system always sets these variables.
  return narrow(value);
}

bool is_absolute_base(const std::string& text) {
  // A drive letter with a root ("C:\"), or a UNC share ("\\server\share"), either after an
  // extended-length prefix ("\\?\") or not. Checked on the text: libstdc++'s path does not see
  // a UNC share as a root name.
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  std::string unc;
  std::string_view rest(text);
  if (rest.size() >= 4 && separator(rest[0]) && separator(rest[1]) && rest[2] == '?' && separator(rest[3])) {
    rest.remove_prefix(4);
    if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") && separator(rest[3])) {
      unc = "\\\\" + std::string(rest.substr(4));
      rest = unc;
    }
  }
  if (rest.size() >= 3 && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
      rest[1] == ':' && separator(rest[2]))
    return true;
  if (rest.size() < 5 || !separator(rest[0]) || !separator(rest[1]) || separator(rest[2])) return false;
  // \\server\share: a server name, a separator, and a share name.
  std::size_t server_end = 2;
  while (server_end < rest.size() && !separator(rest[server_end])) ++server_end;
  return server_end + 1 < rest.size() && !separator(rest[server_end + 1]);
}

}  // namespace quorvan
