/*
 * Starts the ricoh-wim-simulator program as a separate process and checks its exit codes, its
 * usage text and a backup fetched from it by a real client. The process must be stopped and waited
 * for before a test gives its verdict on the download.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/ricoh/ricoh_web_image_monitor.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

extern char** environ;

namespace quorvan {
namespace {

const std::string TOOL = std::string(QUORVAN_BINARY_DIR) + "/tools/ricoh-wim-simulator";

TEST(RicohSimulatorTool, HelpAndBadOptions) {
  TempDir dir;
  std::string out = (dir.path() / "out.txt").string();
  pid_t help = spawn_with_output({TOOL, "--help"}, out);
  ASSERT_GT(help, 0);
  EXPECT_EQ(wait_exit(help), 0);
  std::FILE* file = std::fopen(out.c_str(), "r");
  ASSERT_NE(file, nullptr);
  char line[128] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
  std::fclose(file);
  EXPECT_EQ(std::string(line), "usage: ricoh-wim-simulator [options]\n");
  pid_t bad = spawn_with_output({TOOL, "--no-such-option"}, out);
  EXPECT_EQ(wait_exit(bad), 2);
}

TEST(RicohSimulatorTool, ServesADeviceStandalone) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  TempDir dir;
  pid_t tool = spawn_with_output({TOOL, "--host", "192.168.77.10", "--port", "80", "--admin-password", "pw", "--backup-bytes", "1000"},
                     (dir.path() / "out.txt").string());
  ASSERT_GT(tool, 0);
  RicohAddressBookBackup backup;
  bool done = false;
  // The tool needs time to start listening, so refused connections are retried, with up to 100
  // pauses of 50 ms. Another kind of exception is not caught and fails the test.
  for (int attempt = 0; attempt < 100 && !done; ++attempt) {
    try {
      // A fresh client each time, so that every attempt gets its own ten-second deadline.
      RicohWebImageMonitorClient client("192.168.77.10", "admin", "pw", std::nullopt, 2.0, Deadline::after(10));
      client.login();
      backup = client.download_address_book_backup(dir.path() / "backups");
      client.logout();
      done = true;
    } catch (const HttpConnectionError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // not listening yet
    }
  }
  ::kill(tool, SIGTERM);
  // SIGTERM must lead to an orderly exit with status 0.
  EXPECT_EQ(wait_exit(tool), 0);
  // Asserted only now, so that a failed download does not leave the tool running.
  ASSERT_TRUE(done);
  EXPECT_EQ(backup.size_bytes, 1000u);
}

}  // namespace
}  // namespace quorvan
