/*
 * Checks how a tray of an earlier version is recognised by the port it holds. The steps lead from
 * the kernel's TCP table to socket inodes, from those to the owning processes, and from a
 * process's user, image and arguments to a verdict. The parsing and matching rules are tested on
 * fixed data. The last two tests run the whole chain against a renamed copy of this program, so
 * they need the port to themselves.
 */
#include "desktop/tray_earlier_version.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/loopback_socket.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"
#include "desktop/tray_lock.h"
#include "desktop/tray_runtime.h"
#include "tray_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// A copy of this test program started with QUORVAN_EARLIER_TRAY_PORT set stands in for a tray of
// an earlier version: before any test runs it listens on that loopback port and waits to be
// ended (at most 60 seconds).
constexpr const char* EARLIER_TRAY_PORT_VARIABLE = "QUORVAN_EARLIER_TRAY_PORT";

// Runs during static initialisation, before main, so the copy never reaches GoogleTest. In a
// normal run the variable is unset and the lambda returns at once. The constant is never read; it
// exists for this side effect.
[[maybe_unused]] const bool earlier_tray_stand_in = [] {
  const char* port = std::getenv(EARLIER_TRAY_PORT_VARIABLE);
  if (!port) return false;
  // Nothing accepts connections here. The kernel completes them into the backlog by itself, so a
  // probe can connect while the copy sleeps.
  int listener = listen_loopback(static_cast<std::uint16_t>(std::atoi(port)), 1);
  if (listener < 0) ::_exit(3);
  ::sleep(60);
  ::_exit(0);
}();

TEST(EarlierTrayTest, ListenersOnTheLoopbackPortAreFoundInTheTcpTable) {
  // 127.0.0.1 is 0100007F in the kernel's table; port 48732 is BE5C.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:BE5C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   1: 0100007F:BE5E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4343 1 0\n"
      "   2: 00000000:BE5C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4444 1 0\n"
      "   3: 0100007F:BE5C 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 4545 1 0\n"
      "   4: 0100007f:be5c 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4646 1 0\n"
      "   5: 0100007F:BE5C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1 0\n"
      "   6: garbage\n";
  // Rows 0 and 4 match, the latter showing that hex digits may be lower case. State 0A means
  // listening and 01 connected. The malformed last row is skipped without spoiling the others.
  EXPECT_EQ(loopback_listener_inodes(table, TRAY_LOCK_PORT), (std::vector<unsigned long>{4242, 4646}))
      << "other port, any address, a connected socket and inode 0 are left out";
}

TEST(EarlierTrayTest, CommandLinesAreSplitWithinBounds) {
  using Arguments = std::vector<std::string>;
  // Each argument must end in a zero byte, so text without a final one is rejected. The explicit
  // lengths are needed because a string built from a bare literal would stop at its first zero
  // byte. For example, "/opt/quorvan" and "tray" take 12 + 1 + 4 + 1 = 18 bytes. Sixteen arguments
  // are the most accepted, and the last row is one byte over the size limit.
  struct Case {
    const char* name;
    std::string cmdline;
    std::optional<Arguments> expected;
  } cases[] = {
      {"two arguments", std::string("/opt/quorvan\0tray\0", 18), Arguments{"/opt/quorvan", "tray"}},
      {"empty argument kept", std::string("/a\0\0", 4), Arguments{"/a", ""}},
      {"empty", "", std::nullopt},
      {"unterminated", std::string("/a\0tray", 7), std::nullopt},
      {"sixteen arguments", [] { std::string s; for (int i = 0; i < 16; ++i) s += std::string("x") + '\0'; return s; }(),
       Arguments(16, "x")},
      {"seventeen arguments", [] { std::string s; for (int i = 0; i < 17; ++i) s += std::string("x") + '\0'; return s; }(),
       std::nullopt},
      {"too long", std::string(MAX_COMMAND_LINE_BYTES, 'x') + '\0', std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_process_arguments(c.cmdline), c.expected) << c.name;
}

TEST(EarlierTrayTest, OnlyATrayOfThisUserFromAPlausibleImageCounts) {
  const fs::path own = "/opt/Quorvan AI Deskwright/quorvan-ai-deskwright";
  // A process counts only if all conditions hold together: the given user, a known image name or
  // this program's own path, a first argument that normalises to the image path, and "tray" in any
  // letter case as the sole other argument. Thus "/x//./quorvan" matches "/x/quorvan", while a
  // bare "quorvan" does not. Most rejected rows break a single condition.
  struct Case {
    const char* name;
    ProcessIdentity process;
    bool tray;
  } cases[] = {
      {"quorvan.exe and tray", {1000, "/home/u/old/quorvan.exe", {"/home/u/old/quorvan.exe", "tray"}}, true},
      {"quorvan and TRAY", {1000, "/home/u/old/quorvan", {"/home/u/old/quorvan", "TRAY"}}, true},
      {"versioned stem", {1000, "/x/Quorvan_AI_Deskwright_1.2", {"/x/Quorvan_AI_Deskwright_1.2", "tray"}}, true},
      {"this program", {1000, own, {own.string(), "tray"}}, true},
      {"argument written unnormalised", {1000, "/x/quorvan", {"/x//./quorvan", "tray"}}, true},
      {"another user", {1001, "/x/quorvan", {"/x/quorvan", "tray"}}, false},
      {"other program", {1000, "/usr/bin/python3", {"/usr/bin/python3", "tray"}}, false},
      {"name only starts with quorvan", {1000, "/x/quorvanx", {"/x/quorvanx", "tray"}}, false},
      {"first argument is another path", {1000, "/x/quorvan", {"/y/quorvan", "tray"}}, false},
      {"relative first argument", {1000, "/x/quorvan", {"quorvan", "tray"}}, false},
      {"other mode", {1000, "/x/quorvan", {"/x/quorvan", "support-tools"}}, false},
      {"extra argument", {1000, "/x/quorvan", {"/x/quorvan", "tray", "--debug"}}, false},
      {"mode missing", {1000, "/x/quorvan", {"/x/quorvan"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_earlier_tray_process(c.process, 1000, own), c.tray) << c.name;
}

// Starts a copy of this test program named `name` as "{copy} tray" listening on the port.
class EarlierTrayProcess {
 public:
  EarlierTrayProcess(const fs::path& directory, const std::string& name, const std::string& mode) {
    fs::path copy = directory / name;
    // A real copy is needed, not a symbolic link, because the kernel reports a process's image
    // with links resolved and the test depends on the new name.
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms::owner_all);
    // Has to be set before the spawn, since the child takes its environment from this process at
    // that moment.
    ScopedEnvironment port(EARLIER_TRAY_PORT_VARIABLE, std::to_string(TRAY_LOCK_PORT));
    pid_ = spawn_with_output({copy.string(), mode}, "/dev/null");
  }
  ~EarlierTrayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_);
    }
  }
  pid_t pid() const { return pid_; }
  static bool listening() {
    int fd = connect_loopback(TRAY_LOCK_PORT, Deadline::after(0.2));
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(EarlierTrayTest, ARunningEarlierTrayIsRecognisedAndKeepsANewTrayFromStarting) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK();
  EXPECT_FALSE(earlier_tray_running()) << "nothing listens";
  TempDir directory;
  EarlierTrayProcess earlier(directory.path(), "quorvan.exe", "tray");
  ASSERT_GT(earlier.pid(), 0);
  // The copy has to load and run its initialisers before it listens, hence the generous limit.
  ASSERT_TRUE(eventually([] { return EarlierTrayProcess::listening(); }, 20.0));
  // Follows the live table through to the owner. Using at(0) turns an empty result into an
  // exception instead of undefined behaviour.
  EXPECT_EQ(socket_owner_processes(loopback_listener_inodes(
                [] {
                  std::ifstream in("/proc/net/tcp");
                  return std::string(std::istreambuf_iterator<char>(in), {});
                }(),
                TRAY_LOCK_PORT)
                .at(0)),
            std::vector<pid_t>{earlier.pid()});
  EXPECT_TRUE(earlier_tray_running());

  // A new tray with the real check ends at once.
  TempDir locks;
  FakeTrayIcon icon;
  TrayControlServer control;
  TrayEnvironment environment;
  // The lock directory is new, so no other tray holds this lock. What stops the new tray is the
  // listener on the port, and it ends with 0 before creating an icon.
  environment.hold_lock = [&] { return hold_tray_lock(locks.path()); };
  environment.control = &control;
  TrayRuntime tray(icon, environment);
  EXPECT_EQ(tray.run(), 0);
  EXPECT_FALSE(icon.created());
}

TEST(EarlierTrayTest, AnotherProgramOnThePortIsNoTray) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK();
  TempDir directory;
  for (auto [name, mode] : {std::pair{"listener", "tray"}, std::pair{"quorvan", "service-run"}}) {
    EarlierTrayProcess other(directory.path(), name, mode);
    ASSERT_GT(other.pid(), 0);
    ASSERT_TRUE(eventually([] { return EarlierTrayProcess::listening(); }, 20.0)) << name;
    EXPECT_FALSE(earlier_tray_running()) << name << " " << mode;
  }
}

}  // namespace
}  // namespace quorvan
