// Loading the windows library, and which processes map the widget toolkit.

#include "desktop/windows_library.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ipc/service_endpoint_location.h"
#include "instance_test_support.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "ui/windows_entry.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Taken from the build tree, since windows_library_path() looks beside the running executable,
// which here is the test.
const fs::path BUILT_LIBRARY = QUORVAN_BINARY_DIR "/lib/libquorvan-windows.so";
const fs::path BUILT_EXECUTABLE = QUORVAN_BINARY_DIR "/quorvan-ai-deskwright";

// Reads to the end of the stream without asking for a size, which suits /proc files that report
// zero. A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowsLibraryTest, LivesInLibBesideTheRunningExecutable) {
  // The expected path follows the executable's real location, so the working directory plays no
  // part.
  fs::path expected = fs::read_symlink("/proc/self/exe").parent_path() / "lib" / "libquorvan-windows.so";
  EXPECT_EQ(windows_library_path(), expected);
  EXPECT_TRUE(windows_library_path().is_absolute());
}

// The failures cover separate stages: the path check, the missing file, the loader and the symbol
// lookup. libm is a genuine library, so it loads and fails only at the last stage.
TEST(WindowsLibraryTest, LoadsTheEntryPointsOrSaysWhyNot) {
  TempDir dir;
  fs::path not_a_library = dir.write("libquorvan-windows.so", "not an ELF file");
  struct Case {
    const char* name;
    fs::path path;
    const char* message;  // nullptr: loads
  } cases[] = {
      {"the built library", BUILT_LIBRARY, nullptr},
      {"missing", dir.path() / "lib" / "libquorvan-windows.so", "are not installed"},
      {"relative path", "lib/libquorvan-windows.so", "is not absolute"},
      {"not a library", not_a_library, "cannot be loaded"},
      {"a library without the entry points", "/lib/x86_64-linux-gnu/libm.so.6", "has no entry point quorvan_run_setup_window"},
  };
  for (const auto& c : cases) {
    if (c.message == nullptr) {
      WindowsEntryPoints entry = load_windows_library(c.path);
      // The test links the library already, so loading it again gives the same functions.
      EXPECT_EQ(entry.run_setup_window, &quorvan_run_setup_window) << c.name;
      EXPECT_EQ(entry.run_support_tools, &quorvan_run_support_tools) << c.name;
      EXPECT_EQ(entry.run_tray, &quorvan_run_tray) << c.name;
      continue;
    }
    try {
      load_windows_library(c.path);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const WindowsLibraryError& error) {
      std::string text = error.what();
      EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
      // An error about an absolute path must also name the file, so that the user can tell which
      // one is meant.
      if (c.path.is_absolute()) {
        EXPECT_NE(text.find(c.path.string()), std::string::npos) << c.name << ": " << text;
      }
    }
  }
}

TEST(WindowsLibraryTest, MissingLibraryFailsTheWindowModesClearly) {
  // A copy of the executable without lib/ beside it.
  TempDir install;
  fs::path copy = install.path() / "quorvan-ai-deskwright";
  fs::copy_file(BUILT_EXECUTABLE, copy);
  // The empty argument list is the setup window, the mode used when no command is given.
  for (std::vector<std::string> mode : {std::vector<std::string>{}, {"support-tools", "counter"}, {"tray"}}) {
    std::string label = mode.empty() ? "setup window" : mode[0];
    // All modes share this file; O_TRUNC empties it each time, so one mode cannot pass on the
    // message of another.
    fs::path err = install.path() / "err.txt";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDERR_FILENO);
      std::vector<std::string> arguments = {copy.string()};
      arguments.insert(arguments.end(), mode.begin(), mode.end());
      // Filled only once arguments is complete: a growing vector may move its strings and leave
      // earlier pointers dangling.
      std::vector<char*> argv;
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      char path_variable[] = "PATH=/usr/bin:/bin";
      // The child gets nothing but PATH, so no display setting of the host reaches it.
      char* envp[] = {path_variable, nullptr};
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 1 is the program's own orderly failure; 127 would mean the copy never started, and a
    // crash would not count as an exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << label << " status " << status;
    std::string text = read_text(err);
    EXPECT_NE(text.find("The windows of Quorvan AI Deskwright are not installed: " +
                        (install.path() / "lib" / "libquorvan-windows.so").string() + " is missing."),
              std::string::npos)
        << label << ": " << text;
  }
}

// Starts the built executable as "service debug" in a private mount namespace with its own /run,
// so the service's runtime directory is private to it. Returns only once the child has entered
// that namespace and replaced itself with the service (its close-on-exec pipe reads end of
// file), so nothing read through /proc/<child> afterwards can be the host's.
pid_t start_foreground_service(const TempDir& state) {
  // This is the whole environment of the service. Its directories lie inside state, which must
  // therefore outlive the process.
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin",
      "ProgramW6432=" + (state.path() / "install").string(),
      "ProgramData=" + (state.path() / "data").string(),
      "LOCALAPPDATA=" + (state.path() / "local").string(),
  };
  std::vector<std::string> arguments = {BUILT_EXECUTABLE.string(), "service", "debug"};
  std::vector<char*> argv, envp;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int ready[2];
  // Close-on-exec makes the pipe report both outcomes: a successful execve closes the write end
  // and the parent reads end of file, while a failed step sends a byte first.
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return -1;
  }
  if (child == 0) {
    ::close(ready[0]);
    // The code marks the step that failed. The parent only needs to see that a byte came.
    auto fail = [&](char code) {
      (void)!::write(ready[1], &code, 1);
      ::_exit(code);
    };
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (::unshare(CLONE_NEWNS) != 0) fail(120);
    // Must come before the tmpfs mount: while mounts are still shared, the new /run would spread
    // to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(121);
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) fail(122);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails, since on success it does not return.
    fail(127);
  }
  ::close(ready[1]);
  char code = 0;
  ssize_t got;
  // The parent has closed its own write end by now; otherwise this read would never see end of
  // file. A signal may interrupt it, hence the retry.
  do {
    got = ::read(ready[0], &code, 1);
  } while (got < 0 && errno == EINTR);
  ::close(ready[0]);
  // Zero bytes mean the service is running. After a byte or a read error the child is reaped, so a
  // failed start leaves no zombie.
  if (got != 0) {
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// Returns the link text that identifies the namespace; equal texts mean the same namespace. A
// process that is gone gives an empty string instead of an exception.
std::string mount_namespace(const std::string& pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + pid + "/ns/mnt", error).string();
}

TEST(WindowsLibraryTest, TheServiceMapsNoWidgetToolkit) {
  if (::geteuid() != 0) {
    // In CI a missing privilege fails the test, so this check cannot drop out unnoticed.
    if (running_in_ci()) FAIL() << "root is needed to run the service with a private /run";
    GTEST_SKIP() << "root is needed to run the service with a private /run";
  }
  // Whatever the service loop tries to reach stays on this machine.
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  TempDir state;
  pid_t service = start_foreground_service(state);
  ASSERT_GT(service, 0) << "the service could not be started in a private mount namespace";
  // The endpoint below is looked up in the service's own namespace, never in the host's.
  ASSERT_NE(mount_namespace(std::to_string(service)), mount_namespace("self"));
  std::atomic<bool> ended{false};
  int status = 0;
  // Waits in the background so that a service that dies early ends the polling at once. status is
  // written before ended is set and read only after the join.
  std::thread reaper([&] {
    ::waitpid(service, &status, 0);
    ended = true;
  });
  // The service is fully up once its endpoint exists in its own /run.
  fs::path endpoint = fs::path("/proc") / std::to_string(service) / "root" /
                      fs::path(SERVICE_RUNTIME_DIRECTORY).relative_path() / SERVICE_SOCKET_NAME;
  bool up = eventually([&] { return ended || fs::exists(endpoint); }, 15.0) && !ended;
  // Read before SIGTERM is sent, because the mappings vanish with the process.
  std::string maps = up ? read_text("/proc/" + std::to_string(service) + "/maps") : "";
  ::kill(service, SIGTERM);
  bool stopped = eventually([&] { return ended.load(); }, 10.0);
  // Guarantees that the join below returns even if the service ignores SIGTERM. The assertions
  // wait until after the join, since leaving the test with a joinable thread would terminate the
  // program.
  if (!stopped) ::kill(service, SIGKILL);
  reaper.join();

  ASSERT_TRUE(up) << "the service did not start its endpoint (status " << status << ")";
  // Guards the two checks below, which an empty text would pass without proving anything.
  EXPECT_NE(maps.find("quorvan-ai-deskwright"), std::string::npos) << "maps of the service were read";
  EXPECT_EQ(maps.find("libQt6"), std::string::npos) << "the service maps Qt";
  EXPECT_EQ(maps.find("libquorvan-windows"), std::string::npos) << "the service maps the windows library";
  EXPECT_TRUE(stopped);
  // SIGTERM must lead to an orderly exit with status 0; death by the signal itself would fail
  // here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace quorvan
