// Impostors against the service endpoint, as a hostile account on the same computer would try
// them: real processes of throwaway accounts against the real endpoint. Each case says what the
// attacker got; the endpoint admits nothing but the installed executable run by a regular user,
// and what that user may ask for is safe for any signed-in user.

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ipc/service_dispatch.h"
#include "core/protocol/service_frame.h"
#include "core/protocol/service_protocol.h"
#include "support/ipc_test_support.h"
#include "../../tools/ipc-test-peer/ping_handlers.h"

namespace quorvan {
namespace {

using namespace quorvan::testing;
namespace fs = std::filesystem;

const fs::path TEST_PEER = fs::path(QUORVAN_BINARY_DIR) / "tools" / "ipc-test-peer";
constexpr const char* ORIGIN = "https://machine-center.quorvan.example";
constexpr RunAs NOBODY{65534, 65534};  // a system account every Debian system has

// A library this very process has loaded: harmless to preload anywhere.
std::string some_loaded_library() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find("/libm.so") != std::string::npos || path.find("/libgcc_s.so") != std::string::npos) return path;
  }
  return "";
}

struct Impostors : ::testing::Test {
  TempDir install_dir;
  TempDir attacker_dir;
  RuntimeDir runtime;
  fs::path installed = install_dir.path() / "quorvan-ai-deskwright";
  fs::path attacker_copy = attacker_dir.path() / "quorvan-ai-deskwright";
  std::unique_ptr<ThrowawayUser> user;
  std::shared_ptr<LogCapture> log = LogCapture::attach();
  std::unique_ptr<RunningServer> server;

  void SetUp() override {
    QUORVAN_REQUIRE_ROOT();
    fs::permissions(install_dir.path(), fs::perms(0755));
    fs::permissions(attacker_dir.path(), fs::perms(0755));
    fs::copy_file(TEST_PEER, installed);
    fs::permissions(installed, fs::perms(0755));
    fs::copy_file(TEST_PEER, attacker_copy);
    fs::permissions(attacker_copy, fs::perms(0755));
    user = std::make_unique<ThrowawayUser>();
    ASSERT_TRUE(user->ok()) << user->why();
    server = std::make_unique<RunningServer>(std::make_shared<LinuxServiceEndpointApi>(),
                                             std::make_shared<ServiceDispatcher>(ping_and_health_handlers(), ORIGIN),
                                             ServiceEndpointLocation{runtime.path(), installed});
    ASSERT_TRUE(server->wait_listening());
  }
  void TearDown() override {
    server.reset();
    log->detach();
  }

  std::map<std::string, std::string> env() const {
    return {{"QUORVAN_IPC_TEST_RUNTIME_DIR", runtime.path().string()},
            {"QUORVAN_IPC_TEST_EXECUTABLE", installed.string()}};
  }

  // The refusal lines logged for `uid`.
  std::vector<std::string> refusals(uid_t uid) const {
    std::vector<std::string> found;
    for (const auto& line : log->lines()) {
      if (line.find("Service client refused") != std::string::npos &&
          line.find(" uid=" + std::to_string(uid) + " ") != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }
};

TEST_F(Impostors, EachLookAlikeIsClosedWithoutAnAnswerAndLogged) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::optional<RunAs> as;
    // Every refusal line for the account must name one of these stages and reasons.
    std::vector<std::string> refusal;
  } cases[] = {
      // The attacker's own program connects, forks, and becomes the installed executable; the
      // child sends. Got: the connection closed, no answer.
      {"connect, fork, exec the installed executable, send from the child",
       {attacker_copy.string(), "connect-then-exec"}, user->as(),
       {"stage=connect", "reason=not_installed_executable", "stage=request", "reason=sender_not_connecting_process"}},
      // The installed executable connects and is taken up, then runs another program that
      // sends on the inherited connection. Got: nothing.
      {"installed executable connects, then execs another program that sends",
       {installed.string(), "exec-after-connect", attacker_copy.string()}, user->as(),
       {"stage=request", "reason=executable_changed"}},
      // A byte-identical copy at a path the user controls. Got: nothing.
      {"copy of the executable", {attacker_copy.string(), "send-ping"}, user->as(),
       {"stage=connect", "reason=not_installed_executable"}},
      // A system account runs the installed executable. Got: closed at once, before any read.
      {"system account", {installed.string(), "send-ping"}, NOBODY, {"stage=connect", "reason=system_account"}},
      // Root runs the installed executable as a client (not the service). Got: nothing; root
      // has no reason to ask the service for anything.
      {"root-run client", {installed.string(), "send-ping"}, std::nullopt,
       {"stage=request", "reason=not_regular_account"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uid_t uid = c.as ? c.as->uid : 0;
    const std::size_t before = refusals(uid).size();
    ChildResult result = run_child(c.command, env(), c.as);
    EXPECT_EQ(result.out.find("answered"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("closed"), std::string::npos) << result.out;
    ASSERT_TRUE(log->wait_for("uid=" + std::to_string(uid) + " ")) << "every refusal is logged";
    std::vector<std::string> lines = refusals(uid);
    ASSERT_GT(lines.size(), before);
    for (std::size_t i = before; i < lines.size(); ++i) {
      bool named = false;
      for (std::size_t k = 0; k + 1 < c.refusal.size(); k += 2) {
        named = named || (lines[i].find(c.refusal[k]) != std::string::npos &&
                          lines[i].find(c.refusal[k + 1]) != std::string::npos);
      }
      EXPECT_TRUE(named) << lines[i];
    }
  }
  // The installed executable of a regular user is still served.
  ChildResult real = run_child({installed.string(), "send-ping"}, env(), user->as());
  EXPECT_EQ(real.exit_code, 0) << real.out;
  EXPECT_NE(real.out.find("\"pong\":true"), std::string::npos) << real.out;
}

TEST_F(Impostors, APreloadedLibraryGetsOnlyWhatItsUserMayAsk) {
  // Code preloaded into the installed executable runs as the installed executable: the check
  // of the executable cannot tell. Got: the answer any signed-in user gets, under that user's
  // account; every action the service offers is safe for any signed-in user to call.
  const std::string library = some_loaded_library();
  ASSERT_FALSE(library.empty()) << "no library to preload";
  std::map<std::string, std::string> environment = env();
  environment["LD_PRELOAD"] = library;
  ChildResult result = run_child({installed.string(), "send-ping"}, environment, user->as());
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_NE(result.out.find("\"pong\":true"), std::string::npos) << result.out;
  EXPECT_TRUE(refusals(user->as().uid).empty());
}

TEST_F(Impostors, SlotHoggingHoldsAtMostHalfTheSlotsPerAccount) {
  // One account opens eight silent connections with the installed executable. Got: four slots
  // for five seconds at most; the other four connections are closed at once, and another user's
  // client is served meanwhile.
  auto hog = std::async(std::launch::async, [&] {
    return run_child({installed.string(), "hold", "8", "3"}, env(), user->as());
  });
  ASSERT_TRUE(log->wait_for("reason=account_slots_taken"));
  ThrowawayUser other;
  ASSERT_TRUE(other.ok()) << other.why();
  ChildResult served = run_child({installed.string(), "send-ping"}, env(), other.as());
  EXPECT_EQ(served.exit_code, 0) << served.out;
  EXPECT_NE(served.out.find("\"pong\":true"), std::string::npos) << served.out;
  ChildResult held = hog.get();
  EXPECT_EQ(held.out, "held " + std::to_string(MAX_CONNECTIONS_PER_ACCOUNT) + "\n");
  std::size_t capped = 0;
  for (const auto& line : refusals(user->as().uid)) capped += line.find("reason=account_slots_taken") != std::string::npos;
  EXPECT_EQ(capped, 8 - MAX_CONNECTIONS_PER_ACCOUNT);

  // A system account holds nothing at all.
  ChildResult system = run_child({installed.string(), "hold", "8", "0"}, env(), NOBODY);
  EXPECT_EQ(system.out, "held 0\n");
}

}  // namespace
}  // namespace quorvan
