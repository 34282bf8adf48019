/*
 * Starts the reference machine center tool for a test and stops it again, with one implementation
 * for Wine and one for POSIX systems. Both constructors write the seed file, start the tool and
 * wait up to 20 seconds for an output line beginning with "ready ". They then set either base_url_
 * or failure_, so a test has to look at failure() before using the server. The destructors act
 * only when pid_ is positive and give the tool five seconds to end. state() reads the file the
 * running tool keeps in its state directory.
 */
#include "reference_machine_center.h"

#ifdef _WIN32
#include <windows.h>

#include <fstream>
#include <sstream>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>

namespace quorvan {

#ifdef _WIN32

// The tool is a Linux program of the Linux build (QUORVAN_WINE_LINUX_BUILD): Wine starts it
// as a Unix process inside the run's private network but gives no handle to it, so a small
// shell script runs it, and the two sides talk through files in the test directory (the
// tool's output, a stop request, the end). Schannel checks host names only against DNS names,
// so the server listens on the namespace's loopback and is reached as "localhost", a name its
// certificate always carries.
namespace {

// Converts a path to its Unix form with a function that Wine adds to kernel32. It is looked up at
// run time because Windows itself does not have it, and an empty result therefore also tells the
// constructor that this is not Wine. The returned text lives on the process heap and must be
// copied before it is freed.
std::string unix_path(const std::filesystem::path& path) {
  using Convert = char*(CDECL*)(const wchar_t*);
  static Convert convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return "";
  char* text = convert(std::filesystem::absolute(path).wstring().c_str());
  if (!text) return "";
  std::string out = text;
  ::HeapFree(::GetProcessHeap(), 0, text);
  return out;
}

// Inside single quotes the shell treats everything literally except the quote itself. That one is
// written as close, escaped quote, reopen, so it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that does not exist yet reads as "", which the start loop relies on until the script has
// created its output.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

// The address parameter has no name because this variant serves on the loopback address whatever
// the caller passes.
ReferenceMachineCenter::ReferenceMachineCenter(const Json& seed, const std::vector<std::string>& faults,
                                               const std::string&, const std::vector<std::string>& extra_arguments) {
  const char* linux_build = std::getenv("QUORVAN_WINE_LINUX_BUILD");
  if (!linux_build || !*linux_build) {
    failure_ = "QUORVAN_WINE_LINUX_BUILD names no Linux build (run through run-wine-tests.sh)";
    return;
  }
  std::filesystem::path seed_file = dir_.write("seed.json", seed.dump());
  std::string directory = unix_path(dir_.path());
  if (directory.empty()) {
    failure_ = "not running under Wine";
    return;
  }
  // The tool is a Linux process, so its arguments use Unix paths and not the Windows form held by
  // dir_.
  std::vector<std::string> arguments = {std::string(linux_build) + "/tools/machine-center",
                                        "--listen", "127.0.0.1:443", "--state-dir", directory + "/state",
                                        "--seed", directory + "/seed.json"};
  for (const std::string& fault : faults) {
    arguments.push_back("--fault");
    arguments.push_back(fault);
  }
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  std::string command;
  for (const std::string& argument : arguments) command += shell_quoted(argument) + " ";
  std::string d = shell_quoted(directory);
  // The script runs the tool in the background and polls until the stop file appears or the tool
  // dies; kill -0 only asks whether the process exists. The file named stopped is created last,
  // after wait, so its presence means that the tool has ended.
  dir_.write("run.sh", command + ">" + d + "/out 2>" + d + "/err &\n"
                       "child=$!\n"
                       "while [ ! -e " + d + "/stop ] && kill -0 $child 2>/dev/null; do sleep 0.05; done\n"
                       "kill $child 2>/dev/null; wait $child\n"
                       ": >" + d + "/stopped\n");
  // Wine maps drive Z: to the Unix root by default. The line is a mutable string because
  // CreateProcessW may write into its command line argument.
  std::wstring line = L"Z:\\bin\\sh \"" + std::filesystem::path(directory + "/run.sh").wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    failure_ = "cannot start the shell: Windows error " + std::to_string(::GetLastError());
    return;
  }
  if (process.hProcess) ::CloseHandle(process.hProcess);
  if (process.hThread) ::CloseHandle(process.hThread);
  pid_ = 1;  // started: the destructor asks it to stop
  std::string output;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for a whole line, so that a half-written "ready" is not judged, and gives up early when
  // the script reports that the tool has ended.
  while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until &&
         !std::filesystem::exists(dir_.path() / "stopped")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    output = file_text(dir_.path() / "out");
  }
  if (!output.starts_with("ready ")) {
    failure_ = "reference machine center did not start: " + output + file_text(dir_.path() / "err");
    return;
  }
  base_url_ = "https://localhost";
}

// Members are destroyed after this body, so dir_ still exists while the script looks for the stop
// file and writes its own.
ReferenceMachineCenter::~ReferenceMachineCenter() {
  if (pid_ <= 0) return;
  dir_.write("stop", "");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(dir_.path() / "stopped") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

#else

ReferenceMachineCenter::ReferenceMachineCenter(const Json& seed, const std::vector<std::string>& faults,
                                               const std::string& address,
                                               const std::vector<std::string>& extra_arguments) {
  std::filesystem::path seed_file = dir_.write("seed.json", seed.dump());
  std::vector<std::string> arguments = {std::string(QUORVAN_BINARY_DIR) + "/tools/machine-center",
                                        "--listen", address + ":443", "--state-dir", (dir_.path() / "state").string(),
                                        "--seed", seed_file.string()};
  for (const std::string& fault : faults) {
    arguments.push_back("--fault");
    arguments.push_back(fault);
  }
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  int output[2];
  // Close-on-exec keeps both pipe ends out of the tool. The copy that dup2 places on standard
  // output does not inherit the flag and stays open.
  if (::pipe2(output, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  // The child may leave only through execv or _exit. A normal return would run the rest of the
  // test program a second time in the copy.
  if (pid_ == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    // The pointers refer into the strings of arguments, which must stay unchanged until execv; the
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  // The parent has closed its write end, so a tool that exits early makes read return 0 and ends
  // the loop at once. After a failed fork the same happens, and pid_ stays -1.
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd waiting{output[0], POLLIN, 0};
    // Polling in slices of 200 ms lets the loop look at its time limit even when the tool prints
    // nothing.
    if (::poll(&waiting, 1, 200) <= 0) continue;
    char buffer[512];
    ssize_t got = ::read(output[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  // pid_ stays set on this path, so the destructor still ends a child that runs but never became
  // ready.
  if (!line.starts_with("ready ")) {
    failure_ = "reference machine center did not start: " + line;
    return;
  }
  base_url_ = "https://" + address;
}

ReferenceMachineCenter::~ReferenceMachineCenter() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // With WNOHANG, 0 means that the child is still running. Any other result, the reaped child or
  // an error, ends the wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // After SIGKILL the wait may block, because the signal cannot be ignored; it also reaps the
    // child.
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(10000);
  }
}

#endif

// Reads the file afresh on every call, so a test sees the state at that moment. The size cap is
// 256 MiB.
Json ReferenceMachineCenter::state() const {
  return read_strict_json(read_file_capped(dir_.path() / "state" / "state.json", 256 * 1024 * 1024));
}

}  // namespace quorvan
