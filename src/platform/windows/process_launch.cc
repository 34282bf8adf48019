/*
 * Launches processes and reports on the current one. Both launch functions go through start, which
 * ties the standard streams to the null device and calls create_process; they differ in whether
 * the process handle is closed or kept in an object for waiting. The remaining functions read this
 * process's path, environment and elevation.
 */
#include "platform/process_launch.h"

#include <windows.h>

#include <algorithm>
#include <cmath>

#include "platform/windows/process_creation.h"
#include "platform/windows/wide_text.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

[[noreturn]] void fail(const std::string& what, DWORD code) {
  throw OsError(what + ": Windows error " + std::to_string(code), static_cast<int>(code));
}

// Owns the process handle from construction to destruction. Copying is disabled because two owners
// would close the same handle twice.
class WindowsLaunchedProcess final : public LaunchedProcess {
 public:
  WindowsLaunchedProcess(HANDLE process, int id) : process_(process), id_(id) {}
  ~WindowsLaunchedProcess() override { ::CloseHandle(process_); }
  WindowsLaunchedProcess(const WindowsLaunchedProcess&) = delete;
  WindowsLaunchedProcess& operator=(const WindowsLaunchedProcess&) = delete;

  int process_id() const override { return id_; }

  bool wait_for_exit(double seconds) override {
    // NaN, infinite, zero and negative times become a poll that returns at once. The cap is one
    // below INFINITE (4294967295), so a huge time never turns into an endless wait; 1.5 seconds
    // gives 1500.
    DWORD milliseconds = !std::isfinite(seconds) || seconds <= 0
                             ? 0
                             : static_cast<DWORD>(std::min(seconds * 1000.0, 4294967294.0));
    return ::WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
  }

  std::optional<int> exit_code() const override {
    // A running process reports 259 as its exit code, which a finished one may also return, so
    // only the wait tells them apart.
    if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return std::nullopt;
    // Codes above the int range come out negative: 0xC0000005 becomes -1073741819.
    return static_cast<int>(code);
  }

 private:
  HANDLE process_;
  int id_;
};

// Starts the command with its standard streams on the null device; returns the process handle
// and id.
PROCESS_INFORMATION start(const ProcessSpec& command) {
  // The handles must be inheritable themselves; naming them in create_process's handle list is not
  // enough.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE null_input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr);
  HANDLE null_output = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, 0, nullptr);
  // Closes this process's copies on success and on a throw; the child holds its own.
  struct Closer {
    HANDLE a, b;
    ~Closer() {
      if (a != INVALID_HANDLE_VALUE) ::CloseHandle(a);
      if (b != INVALID_HANDLE_VALUE) ::CloseHandle(b);
    }
  } closer{null_input, null_output};
  if (null_input == INVALID_HANDLE_VALUE || null_output == INVALID_HANDLE_VALUE)
    fail("cannot open the null device", ::GetLastError());
  PROCESS_INFORMATION started = create_process(command, null_input, null_output, null_output, CREATE_NEW_PROCESS_GROUP);
  ::CloseHandle(started.hThread);
  return started;
}

}  // namespace

int start_detached_process(const ProcessSpec& command) {
  // Closing the handle does not end the process; it only gives up the means to wait for it.
  PROCESS_INFORMATION started = start(command);
  ::CloseHandle(started.hProcess);
  return static_cast<int>(started.dwProcessId);
}

std::unique_ptr<LaunchedProcess> start_waitable_process(const ProcessSpec& command) {
  PROCESS_INFORMATION started = start(command);
  return std::make_unique<WindowsLaunchedProcess>(started.hProcess, static_cast<int>(started.dwProcessId));
}

std::unique_ptr<LaunchedProcess> adopt_process_handle(void* process) {
  DWORD id = ::GetProcessId(static_cast<HANDLE>(process));
  if (id == 0) {
    // Saved before CloseHandle, which may overwrite the last error.
    DWORD code = ::GetLastError();
    ::CloseHandle(static_cast<HANDLE>(process));
    // A zero code is replaced so that the exception does not carry the number for success.
    fail("cannot identify the process", code ? code : ERROR_INVALID_HANDLE);
  }
  return std::make_unique<WindowsLaunchedProcess>(static_cast<HANDLE>(process), static_cast<int>(id));
}

std::optional<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A length equal to the buffer size means the path was cut off. The buffer then doubles from
    // 260 units, and the last attempt is made with 33280.
    if (length < buffer.size()) return std::filesystem::path(buffer.substr(0, length));
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> result;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return result;
  // Each entry ends in a null and an empty entry ends the block, so the step is the entry's length
  // plus one.
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Entries such as "=C:=C:\" keep a drive's working directory; they are not variables.
    auto equals = text.find(L'=', 1);
    if (text.front() == L'=' || equals == std::wstring_view::npos) continue;
    // Only the first '=' splits, so "A=b=c" gives the name "A" and the value "b=c".
    result.emplace_back(narrow(text.substr(0, equals)), narrow(text.substr(equals + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return result;
}

bool process_has_administrator_rights() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) fail("cannot open the process token", ::GetLastError());
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL read = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  DWORD code = read ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(token);
  if (!read) fail("cannot read the token's elevation", code);
  // Under User Account Control an administrator's program that was not started elevated gets false
  // here.
  return elevation.TokenIsElevated != 0;
}

}  // namespace quorvan
