// The tray mode of the real executable, offscreen: one tray per user, stopped by its control port.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/deadline.h"
#include "service/installation_health.h"
#include "desktop/loopback_socket.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"
#include "desktop/tray_control.h"
#include "desktop/tray_lock.h"
#include "tray_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// QUORVAN_BINARY_DIR has to be a string literal from the build, because the rest of the path is
// joined to it by literal concatenation.
const std::string PROGRAM = QUORVAN_BINARY_DIR "/quorvan-ai-deskwright";

// The exit code of `child` within `seconds`, or -1 (the child is then killed).
int exit_within(pid_t child, double seconds) {
  Deadline deadline = Deadline::after(seconds);
  // WNOHANG makes waitpid() return 0 while the child still runs, so the loop polls every 20 ms
  // until the child ends or the deadline passes. A successful call reaps the child, so a pid can
  // be passed here only once.
  while (!deadline.expired()) {
    int status = 0;
    pid_t done = ::waitpid(child, &status, WNOHANG);
    // A death by signal is reported as 128 plus the signal number, so an unhandled SIGTERM (15)
    // gives 143 and cannot pass for a normal exit with 0.
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  // SIGKILL alone would leave a zombie, so the child is still waited for.
  wait_exit(child);
  return -1;
}

// A file that does not exist yet reads as empty and gives false, which lets the tests poll for a
// log the tray has still to create.
bool file_contains(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.find(text) != std::string::npos;
}

// Sends one request to the control port and returns the whole reply. The 3 seconds cover
// connecting, sending and reading together. A failed connection gives a marker text, while a
// failed send or a silent peer gives an empty string.
std::string ask(std::string_view request) {
  Deadline deadline = Deadline::after(3.0);
  int fd = connect_loopback(TRAY_CONTROL_PORT, deadline);
  if (fd < 0) return "<no connection>";
  std::string answer;
  if (send_within(fd, request, deadline)) {
    char buffer[64];
    // Reading goes on until a result of zero or less, so a reply longer than the 64-byte buffer is
    // put together from several pieces.
    ssize_t got;
    while ((got = receive_once(fd, buffer, sizeof buffer, deadline)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

TEST(TrayProcessTest, OneTrayPerUserStoppedByShutdownInCapitals) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK();
  TempDir runtime;
  fs::path debug_log = runtime.path() / "debug.log";
  // The variables must be set before the trays are spawned: the path of the debug log, which the
  // test polls for progress, reaches them only this way.
  ScopedEnvironment runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
  ScopedEnvironment debug("QUORVAN_ONEDIR_DEBUG_LOG", debug_log.string());
  ScopedEnvironment data("XDG_DATA_HOME", (runtime.path() / "data").string());

  // Every probe except the tray's returns a fixed good value, so ready() depends on the tray
  // alone: false before the spawn, true once it is up.
  InstallationProbes probes;
  probes.payload = [] { return std::string("present"); };
  probes.installer_identity = [] { return std::string("valid"); };
  probes.service = [](double) { return std::string("running"); };
  probes.migration_review = [] { return false; };
  probes.tray = [] { return tray_is_running(); };
  EXPECT_FALSE(check_installation_health(2.0, probes).ready());

  pid_t first = spawn_with_output({PROGRAM, "tray"}, (runtime.path() / "first.out").string());
  ASSERT_GT(first, 0);
  bool up = eventually([&] { return file_contains(debug_log, "tray-icon-ready"); }, 20.0);
  // A plain ASSERT would leave the test with the child still running, so the child is killed and
  // reaped before the failure is reported.
  if (!up) {
    ::kill(first, SIGKILL);
    wait_exit(first);
    FAIL() << "the tray did not become ready";
  }
  InstallationHealth health = check_installation_health(2.0, probes);
  EXPECT_TRUE(health.tray_running);
  EXPECT_TRUE(health.ready()) << health.message;

  pid_t second = spawn_with_output({PROGRAM, "tray"}, (runtime.path() / "second.out").string());
  ASSERT_GT(second, 0);
  // Finding another tray counts as success, hence exit code 0. The pid in the reply below then
  // shows that the first tray is the one still serving the port.
  EXPECT_EQ(exit_within(second, 20.0), 0) << "a second tray ends at once";

  // The reply is the pid of the serving tray and a newline. This request is in capitals without a
  // line end; the installed-tray test below sends it in lower case with one.
  EXPECT_EQ(ask("SHUTDOWN"), std::to_string(first) + "\n");
  EXPECT_EQ(exit_within(first, 10.0), 0);
  EXPECT_FALSE(tray_is_running());
  EXPECT_TRUE(file_contains(debug_log, "tray-shutdown-dispatched"));
}

TEST(TrayProcessTest, ADisplayThatCannotBeOpenedLeavesTheTrayRunningOffscreenUntilTerminated) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK();
  TempDir runtime;
  fs::path debug_log = runtime.path() / "debug.log";
  ScopedEnvironment runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  // With the platform and Wayland variables removed, the X display named below is the only one
  // offered to the program.
  ScopedEnvironment platform("QT_QPA_PLATFORM", std::nullopt);
  ScopedEnvironment wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnvironment display("DISPLAY", ":7391");
  ScopedEnvironment debug("QUORVAN_ONEDIR_DEBUG_LOG", debug_log.string());

  pid_t tray = spawn_with_output({PROGRAM, "tray"}, (runtime.path() / "tray.out").string());
  ASSERT_GT(tray, 0);
  bool up = eventually([&] { return file_contains(debug_log, "tray-icon-ready"); }, 20.0);
  // This is not an ASSERT, so the child is signalled and reaped below even if it never became
  // ready.
  EXPECT_TRUE(up) << "the tray did not become ready";
  EXPECT_TRUE(tray_is_running());
  ::kill(tray, SIGTERM);
  // Exit code 0 shows that the tray handled SIGTERM; the default action would give 143 here.
  EXPECT_EQ(exit_within(tray, 10.0), 0);
  if (up) {
    EXPECT_TRUE(file_contains(debug_log, "tray-shutdown-dispatched"));
  }
  EXPECT_FALSE(tray_is_running());
}

TEST(TrayProcessTest, TheInstalledTrayWritesItsLogAndRemovesObsoleteStartupEntries) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK();
  TempDir root;
  // An installation of the built program: the executable and the windows library beside it.
  const fs::path install = root.path() / "programs" / "Quorvan AI Deskwright";
  fs::create_directories(install / "lib");
  fs::copy_file(PROGRAM, install / "quorvan-ai-deskwright");
  fs::copy_file(fs::path(QUORVAN_BINARY_DIR) / "lib" / "libquorvan-windows.so", install / "lib" / "libquorvan-windows.so");
  // This path is only written into the startup entries; no file is created there.
  const fs::path legacy = root.path() / "data" / "Quorvan AI Deskwright" / "quorvan-ai-deskwright";
  // Both entries start the same legacy program. The one without an argument must be removed, and
  // the one with the argument "tray" must stay.
  fs::path obsolete = root.write("config/autostart/Quorvan AI Deskwright Tray.desktop",
                                 "[Desktop Entry]\nType=Application\nExec=\"" + legacy.string() + "\"\n");
  fs::path kept = root.write("config/autostart/Quorvan AI Deskwright.desktop",
                             "[Desktop Entry]\nType=Application\nExec=\"" + legacy.string() + "\" tray\n");
  fs::path debug_log = root.path() / "debug.log";
  ScopedEnvironment programs("ProgramW6432", (root.path() / "programs").string());
  ScopedEnvironment data("ProgramData", (root.path() / "data").string());
  ScopedEnvironment local("LOCALAPPDATA", (root.path() / "local").string());
  ScopedEnvironment config("XDG_CONFIG_HOME", (root.path() / "config").string());
  ScopedEnvironment runtime_dir("XDG_RUNTIME_DIR", root.path().string());
  ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
  ScopedEnvironment debug("QUORVAN_ONEDIR_DEBUG_LOG", debug_log.string());

  pid_t tray = spawn_with_output({(install / "quorvan-ai-deskwright").string(), "tray"}, (root.path() / "tray.out").string());
  ASSERT_GT(tray, 0);
  bool up = eventually([&] { return file_contains(debug_log, "tray-icon-ready"); }, 20.0);
  EXPECT_TRUE(up) << "the installed tray did not become ready";
  // If the tray never came up, no connection is expected, so the failure already reported is not
  // repeated here.
  EXPECT_EQ(ask("shutdown\n"), up ? std::to_string(tray) + "\n" : std::string("<no connection>"));
  EXPECT_EQ(exit_within(tray, 10.0), 0);

  // The files are looked at only after the process has ended, so its cleanup and log writing can
  // no longer be in progress.
  EXPECT_FALSE(fs::exists(obsolete));
  EXPECT_TRUE(fs::exists(kept)) << "an entry with an argument is not the obsolete tray";
  const fs::path log = root.path() / "local" / "Quorvan AI Deskwright" / "Logs" / "tray.log";
  // The leading space and the final newline fix the level and the full message, whatever stands
  // before them on the line.
  EXPECT_TRUE(file_contains(log, " INFO Removed obsolete tray startup value: Quorvan AI Deskwright Tray\n"));
}

}  // namespace
}  // namespace quorvan
