/*
 * Runs a program to its end with standard output and standard error redirected into two temporary
 * files, then reads both files back into strings. Files rather than pipes mean that a program
 * writing a lot to either stream cannot block on a full pipe while the parent is only waiting.
 * Each platform has its own run() with the same contract: it returns the exit code, or -1 when
 * there is none to report.
 */
#include "support/program_run.h"

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide_text.h"
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorvan {
namespace {

// Binary mode keeps Windows from translating line ends. A file that cannot be opened yields an
// empty string, so a program that never started simply has no output.
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

#ifdef _WIN32
// One word of a command line as CommandLineToArgvW splits it again.
std::wstring quoted(const std::wstring& word) {
  // An empty word must still be quoted, or it would vanish from the command line.
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) return word;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote, so they are counted until the next
    // character decides. One backslash before a quote becomes 2 * 1 + 1 = 3, the last of which
    // escapes the quote; before any other character the count is written unchanged.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// The TRUE in the attributes makes the handle inheritable; without it the child could not use it
// as a standard stream.
HANDLE inheritable_output(const std::filesystem::path& file) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  return ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

int run(const std::string& executable, const std::vector<std::string>& arguments,
        const std::filesystem::path& out_path, const std::filesystem::path& err_path) {
  std::wstring command = quoted(widen(executable));
  for (const auto& a : arguments) command += L" " + quoted(widen(a));
  HANDLE out = inheritable_output(out_path), err = inheritable_output(err_path);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING,
                            0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  int exit_code = -1;
  if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
      ::CreateProcessW(widen(executable).c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup, &process)) {
    DWORD code = 0;
    // Waits at most 120000 ms, two minutes. A program still running then is terminated and
    // exit_code keeps its -1.
    if (::WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0 &&
        ::GetExitCodeProcess(process.hProcess, &code))
      exit_code = static_cast<int>(code);
    else
      ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  for (HANDLE handle : {in, out, err})
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  return exit_code;
}
#else
int run(const std::string& executable, const std::vector<std::string>& arguments,
        const std::filesystem::path& out_path, const std::filesystem::path& err_path) {
  pid_t child = ::fork();
  if (child == 0) {
    // From here to execv this is the child, so the redirection leaves the parent's own streams
    // alone.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(executable.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A failed fork and a child ended by a signal both fall through to -1; a failed execv arrives as
  // exit code 127.
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}
#endif

}  // namespace

ProgramOutcome run_program(const std::string& executable, const std::vector<std::string>& arguments) {
  TempDir dir;
  auto out_path = dir.path() / "out", err_path = dir.path() / "err";
  ProgramOutcome outcome;
  outcome.exit_code = run(executable, arguments, out_path, err_path);
  outcome.out = slurp(out_path);
  outcome.err = slurp(err_path);
  return outcome;
}

std::string program_file_name(const std::string& name) {
#ifdef _WIN32
  return name + ".exe";
#else
  return name;
#endif
}

}  // namespace quorvan
