/*
 * Starts a program through CreateProcessW with an explicit environment and a closed list of
 * inherited handles. Everything the call points to is built first in local variables: command
 * line, environment block, directory and attribute list. They must all outlive the call, and any
 * failure on the way throws OsError.
 */
#include "platform/windows/process_creation.h"

#include <string>
#include <vector>

#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

[[noreturn]] void fail(const std::string& what, DWORD code) {
  throw OsError(what + ": Windows error " + std::to_string(code), static_cast<int>(code));
}

// "name=value" strings, each ended by a null, and one more null at the end.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& environment) {
  std::wstring block;
  for (const auto& [name, value] : environment) {
    // A '=' in the name would move the split between name and value, and a null would end the
    // entry early and start another.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      fail("invalid environment entry", ERROR_INVALID_PARAMETER);
    block += widen(name + "=" + value);
    block += L'\0';
  }
  // An empty environment still needs two nulls; with entries, the last one's own null is the first
  // of the pair, as in "A=1", null, null.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

PROCESS_INFORMATION create_process(const ProcessSpec& command, HANDLE input, HANDLE output, HANDLE error,
                                   DWORD flags) {
  if (!command.executable.is_absolute()) fail("the program must be named by an absolute path", ERROR_BAD_PATHNAME);
  if (command.passed_file) fail("cannot pass a file to a process on this system", ERROR_NOT_SUPPORTED);
  // The program's path goes first because a C program expects its own name as argument zero.
  std::vector<std::wstring> words{command.executable.wstring()};
  for (const auto& argument : command.arguments) words.push_back(widen(argument));
  std::wstring command_line = join_command_line(words);
  std::wstring environment = environment_block(command.environment);
  std::wstring directory = command.working_directory.wstring();

  // Only the standard handles are inherited, whatever else this process holds.
  HANDLE inherited[3] = {input, output, error};
  // A handle shared by output and error is listed once, since a repeated handle in the list makes
  // process creation fail.
  DWORD inherited_count = output == error ? 2 : 3;
  // The first call is expected to fail; it only reports the number of bytes needed.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    fail("cannot prepare the process attributes", ::GetLastError());
  // Declared after the storage and so destroyed before it, while the list's memory is still valid.
  struct ListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListOwner() { ::DeleteProcThreadAttributeList(list); }
  } owner{attributes};
  // The list keeps a pointer to the array rather than a copy, so the array must live until the
  // process is created.
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr))
    fail("cannot prepare the process attributes", ::GetLastError());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION started{};
  // CreateProcessW may write to the command line, so it gets a mutable buffer. Inheritance must be
  // on for the handle list to work, and an empty directory means the child starts in this
  // process's current one.
  if (!::CreateProcessW(command.executable.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        environment.data(), directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo,
                        &started))
    fail("cannot start the process", ::GetLastError());
  // The caller now owns both the process and the thread handle and must close them.
  return started;
}

}  // namespace quorvan
