#include "platform/executable_image.h"

#include <windows.h>

#include <vector>

namespace quorvan {

std::optional<std::filesystem::path> running_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  // Long paths: grow until the name fits (up to the 32767-unit limit).
  while (buffer.size() <= 32768) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

bool run_by_its_owner(const std::filesystem::path&) { return false; }

}  // namespace quorvan
