/*
 * Describes how scripts are run on Windows: PowerShell as the interpreter, its command line, and
 * an explicit environment built from a fixed list of variables plus a PATH made from the system
 * directory.
 */
#include "platform/script_interpreter.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace quorvan {

const ScriptInterpreter& script_interpreter() {
  static const ScriptInterpreter powershell{SystemTool::POWERSHELL, "windows", ".ps1", false};
  return powershell;
}

std::vector<std::string> script_interpreter_arguments(const std::string& script) {
  // -File must come last before the script, since PowerShell treats everything after it as the
  // script path and its arguments.
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script};
}

// The system's own locations, which PowerShell and its modules need; nothing of the caller's
// search path or profile settings.
std::vector<std::pair<std::string, std::string>> script_base_environment() {
  std::vector<std::pair<std::string, std::string>> environment;
  for (const char* name : {"SystemRoot", "SystemDrive", "windir", "ComSpec", "PATHEXT", "ProgramData", "ProgramFiles",
                           "ProgramW6432", "CommonProgramFiles", "ALLUSERSPROFILE", "TEMP", "TMP", "USERPROFILE",
                           "LOCALAPPDATA", "APPDATA", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE"}) {
    std::wstring wide = widen(name);
    DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0 || size > 32767) continue;
    std::wstring value(size, L'\0');
    DWORD length = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
    // The first call counts the terminator and the second does not, so a complete value is shorter
    // than size. A variable that grew in between is left out.
    if (length == 0 || length >= size) continue;
    value.resize(length);
    environment.emplace_back(name, narrow(value));
  }
  wchar_t system[MAX_PATH];
  UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    std::string directory = narrow(std::wstring_view(system, length));
    // PATH is built from the system directory, not copied from the caller, and is omitted if that
    // directory cannot be read.
    environment.emplace_back("PATH", directory + ";" + directory + "\\Wbem;" + directory + "\\WindowsPowerShell\\v1.0");
  }
  return environment;
}

}  // namespace quorvan
