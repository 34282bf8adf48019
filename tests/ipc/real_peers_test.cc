// Both verifications against real processes: the installed executable run by a throwaway
// regular user, and the look-alikes that must be refused.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/ipc/service_dispatch.h"
#include "core/protocol/service_frame.h"
#include "support/ipc_test_support.h"
#include "support/private_network.h"
#include "test_handlers.h"

namespace quorvan {
namespace {

using namespace quorvan::testing;
namespace fs = std::filesystem;

// Plays both parts: copied to the installed path, it is started as a client or as the service
// depending on its arguments.
const fs::path TEST_PEER = fs::path(QUORVAN_BINARY_DIR) / "tools" / "ipc-test-peer";

// Every test gets its own installation, a second directory for look-alikes and a runtime directory
// for the socket, so that links and copies made by one test cannot disturb another.
struct RealPeers : ::testing::Test {
  TempDir install_dir;
  TempDir elsewhere;
  RuntimeDir runtime;
  // Members are initialised in the order they are declared, so this has to stay below install_dir.
  fs::path installed = install_dir.path() / "quorvan-ai-deskwright";
  // Filled in SetUp, after the root check, because it cannot be set up without that right.
  std::unique_ptr<ThrowawayUser> user;

  void SetUp() override {
    QUORVAN_REQUIRE_ROOT();
    // The throwaway user must be able to enter both directories to run the programs inside.
    // Otherwise a start would fail for lack of access, and a refusal would prove nothing.
    fs::permissions(install_dir.path(), fs::perms(0755));
    fs::permissions(elsewhere.path(), fs::perms(0755));
    fs::copy_file(TEST_PEER, installed);
    fs::permissions(installed, fs::perms(0755));
    user = std::make_unique<ThrowawayUser>();
    ASSERT_TRUE(user->ok()) << user->why();
  }

  // Given to each child, client or server, so that both sides work with this fixture's directory
  // and executable.
  std::map<std::string, std::string> env() const {
    return {{"QUORVAN_IPC_TEST_RUNTIME_DIR", runtime.path().string()},
            {"QUORVAN_IPC_TEST_EXECUTABLE", installed.string()}};
  }

  // The bytes are identical but the file is another one at another path. It is made once and used
  // again by later rows.
  fs::path copy_elsewhere() {
    fs::path copy = elsewhere.path() / "quorvan-ai-deskwright";
    if (!fs::exists(copy)) {
      fs::copy_file(installed, copy);
      fs::permissions(copy, fs::perms(0755));
    }
    return copy;
  }

  bool wait_for_socket(bool present, double seconds = 5.0) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // A missing path counts as no socket, so the same loop can wait for the endpoint to appear
      // or to go away.
      if (fs::is_socket(runtime.socket()) == present) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, a byte such as 0xff would be negative and
  // index outside the digits. As written it gives "ff".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST_F(RealPeers, TheServiceServesOnlyTheInstalledExecutableOfASignedInUser) {
  auto dispatcher = std::make_shared<ServiceDispatcher>(handler_table(), TEST_ORIGIN);
  // The server runs inside this process with the real Linux calls, while the clients are separate
  // processes, so their image, user and path are seen as the kernel reports them.
  RunningServer server(std::make_shared<LinuxServiceEndpointApi>(), dispatcher,
                       ServiceEndpointLocation{runtime.path(), installed});
  ASSERT_TRUE(server.wait_listening());
  // A valid request, so the foreign program can only be refused for what it is and not for what it
  // sends.
  const std::string ping_frame = frame_message(
      encode_request(ServiceRequest{1, Uuid::random(), ServiceAction::PING, Json::object()}, TEST_ORIGIN));
  // Exits with 3 when the connection closes without data, the same status the installed program's
  // send-ping is expected to give, so one check covers every refused row.
  const std::string python_client =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
      "s.connect(sys.argv[1])\n"
      "try:\n s.send(bytes.fromhex(sys.argv[2]));d=s.recv(70000)\nexcept OSError:\n d=b''\n"
      "sys.exit(0 if d else 3)\n";

  struct Case {
    const char* name;
    // Prepares the machine and returns the command to run.
    std::function<std::vector<std::string>(RealPeers&)> prepare;
    bool as_user;
    bool answered;
  } cases[] = {
      {"installed executable run by a regular user", [](RealPeers& t) {
         return std::vector<std::string>{t.installed.string(), "send-ping"};
       }, true, true},
      {"installed executable run by root", [](RealPeers& t) {
         return std::vector<std::string>{t.installed.string(), "send-ping"};
       }, false, false},
      {"identical copy at another path", [](RealPeers& t) {
         return std::vector<std::string>{t.copy_elsewhere().string(), "send-ping"};
       }, true, false},
      {"hard link to the installed executable", [](RealPeers& t) {
         fs::path link = t.install_dir.path() / "linked";
         // The second name raises the link count of the installed file itself. It must be removed
         // before the next row, or later clients would be refused for this row's reason.
         fs::create_hard_link(t.installed, link);
         return std::vector<std::string>{link.string(), "send-ping"};
       }, true, false},
      {"installed path is a symbolic link to the program", [](RealPeers& t) {
         fs::path real = t.install_dir.path() / "real-program";
         // The program is moved and not copied, so the installed path still leads to the very same
         // file, only through a link.
         fs::rename(t.installed, real);
         fs::create_symlink(real, t.installed);
         return std::vector<std::string>{t.installed.string(), "send-ping"};
       }, true, false},
      {"process of another executable", [&](RealPeers& t) {
         return std::vector<std::string>{"/usr/bin/python3", "-c", python_client, t.runtime.socket().string(),
                                         hex(ping_frame)};
       }, true, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a clean installation.
    for (const char* leftover : {"linked", "real-program"}) fs::remove(install_dir.path() / leftover);
    // After the symbolic link row the target was just removed, so the link points nowhere. The
    // link itself has to be deleted first, since a copy made through it would not restore a plain
    // file at this path.
    if (fs::is_symlink(installed) || !fs::exists(installed)) {
      fs::remove(installed);
      fs::copy_file(TEST_PEER, installed);
      fs::permissions(installed, fs::perms(0755));
    }
    // A machine without the interpreter skips this row instead of reporting a failed start as a
    // failed refusal.
    if (std::string(c.name) == "process of another executable" && !fs::exists("/usr/bin/python3")) continue;
    std::vector<std::string> command = c.prepare(*this);
    // Without a user the child keeps this process's root account, which is exactly what the root
    // row needs.
    ChildResult result = run_child(command, env(), c.as_user ? std::optional(user->as()) : std::nullopt);
    if (c.answered) {
      EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.out;
      // The exit status alone does not show that the answer was the one expected.
      EXPECT_NE(result.out.find("\"pong\":true"), std::string::npos) << c.name << ": " << result.out;
    } else {
      EXPECT_EQ(result.exit_code, 3) << c.name << ": closed without an answer expected, got " << result.out;
    }
  }
}

// The roles are swapped: here the server is the child under suspicion, and the same genuine client
// judges it in each row.
TEST_F(RealPeers, ClientsTalkOnlyToTheInstalledServiceRunningAsRoot) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(RealPeers&)> server_command;
    bool server_as_user;
    bool accepted;
  } cases[] = {
      {"installed service run by root", [](RealPeers& t) {
         return std::vector<std::string>{t.installed.string(), "service-run"};
       }, false, true},
      {"installed service run by a regular user", [](RealPeers& t) {
         return std::vector<std::string>{t.installed.string(), "service-run"};
       }, true, false},
      {"installed executable with another command", [](RealPeers& t) {
         return std::vector<std::string>{t.installed.string(), "service-run", "--debug"};
       }, false, false},
      {"identical copy at another path run by root", [](RealPeers& t) {
         return std::vector<std::string>{t.copy_elsewhere().string(), "service-run"};
       }, false, false},
  };
  for (const auto& c : cases) {
    // The endpoint's directory belongs to whoever runs the server.
    if (::chown(runtime.path().c_str(), c.server_as_user ? user->as().uid : 0, c.server_as_user ? user->as().gid : 0) != 0) {
      FAIL() << "chown";
    }
    pid_t server = spawn_child(c.server_command(*this), env(),
                               c.server_as_user ? std::optional(user->as()) : std::nullopt);
    // A client started earlier could find no endpoint, and its failure would then say nothing
    // about verification.
    ASSERT_TRUE(wait_for_socket(true)) << c.name;
    // The client is the installed program run by the regular user in every row, so only the server
    // can explain a different outcome.
    ChildResult client = run_child({installed.string(), "ping"}, env(), user->as());
    stop_child(server);
    // All rows share one socket path. Without this wait the next row could take the old socket for
    // its own server's.
    ASSERT_TRUE(wait_for_socket(false)) << c.name;
    if (c.accepted) {
      EXPECT_EQ(client.exit_code, 0) << c.name << ": " << client.out;
      EXPECT_EQ(client.out, "pong\n") << c.name;
    } else {
      EXPECT_EQ(client.exit_code, 4) << c.name << ": " << client.out;
      // The second line carries the precise code, so a server that merely could not be reached
      // does not pass for a refused one.
      EXPECT_EQ(client.out, "Quorvan service is unavailable.\nservice_authentication_failed\n") << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvan
