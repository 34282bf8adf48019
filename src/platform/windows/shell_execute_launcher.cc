/*
 * Starts a program through the administrator prompt and turns the outcome into a result code:
 * "started" with the process, "cancelled", or "launch_failed" with the Windows error where one is
 * known.
 */
#include "platform/windows/shell_execute_launcher.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/command_line.h"
#include "platform/windows/launched_process.h"
#include "platform/windows/wide_text.h"
#include "utils/errors.h"

namespace quorvan {

ElevatedLaunchResult ShellExecuteLauncher::launch(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& arguments,
                                                  const std::filesystem::path& working_directory) {
  std::vector<std::wstring> words;
  for (const auto& argument : arguments) words.push_back(widen(argument));
  std::wstring parameters = join_command_line(words);
  std::wstring file = executable.wstring();
  std::wstring directory = working_directory.wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The first flag asks for the process handle used below; the second makes the call finish its
  // work before it returns, which a thread without a message loop needs.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = SW_SHOWNORMAL;

  ElevatedLaunchResult result;
  ::SetLastError(ERROR_SUCCESS);
  if (!::ShellExecuteExW(&info)) {
    DWORD code = ::GetLastError();
    result.result_code = code == ERROR_CANCELLED ? "cancelled" : "launch_failed";
    // A declined prompt is the user's choice, so it carries no os_error.
    if (code != ERROR_SUCCESS && code != ERROR_CANCELLED) result.os_error = static_cast<int>(code);
    if (info.hProcess) ::CloseHandle(info.hProcess);
    return result;
  }
  // The shell can succeed without starting a process of its own. With no handle there is nothing
  // to wait for, so this counts as a failure.
  if (!info.hProcess) {
    result.result_code = "launch_failed";
    result.os_error = ERROR_INVALID_HANDLE;
    return result;
  }
  try {
    std::shared_ptr<LaunchedProcess> process = adopt_process_handle(info.hProcess);
    result.result_code = "started";
    result.process_id = process->process_id();
    result.process = std::move(process);
  } catch (const OsError& error) {
    result.result_code = "launch_failed";
    result.os_error = error.code();
  }
  return result;
}

ElevatedLauncher& default_elevated_launcher() {
  static ShellExecuteLauncher launcher;
  return launcher;
}

}  // namespace quorvan
