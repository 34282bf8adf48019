#include "platform/thread_name.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace quorvan {

void set_current_thread_name(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems and Wine may lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (set) set(::GetCurrentThread(), widen(name).c_str());
}

}  // namespace quorvan
