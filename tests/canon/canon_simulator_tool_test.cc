/*
 * Runs the simulator as a separate program and judges it by its exit code and the first line it
 * prints. The second test waits for the ready line, writes an entry through the address book
 * manager, then ends the program with SIGTERM and expects an orderly exit.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/canon/canon_address_book_manager.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

extern char** environ;

namespace quorvan {
namespace {

const std::string TOOL = std::string(QUORVAN_BINARY_DIR) + "/tools/canon-remote-ui-simulator";

// Gives an empty string for a missing or still empty file, which the wait for the ready line
// relies on.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(CanonSimulatorTool, HelpAndBadOptions) {
  TempDir dir;
  std::string out = (dir.path() / "out.txt").string();
  pid_t help = spawn_with_output({TOOL, "--help"}, out);
  ASSERT_GT(help, 0);
  EXPECT_EQ(wait_exit(help), 0);
  EXPECT_EQ(first_line(out), "usage: canon-remote-ui-simulator [options]");
  // An unknown option, an unknown flow value and a list file that does not exist must all end with
  // exit code 2.
  for (std::vector<std::string> bad : {std::vector<std::string>{TOOL, "--no-such-option"},
                                       std::vector<std::string>{TOOL, "--flow", "other"},
                                       std::vector<std::string>{TOOL, "--list", (dir.path() / "missing.csv").string()}}) {
    pid_t child = spawn_with_output(bad, out);
    EXPECT_EQ(wait_exit(child), 2) << bad[1];
  }
}

TEST(CanonSimulatorTool, ServesADeviceStandalone) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");
  TempDir dir;
  auto list = dir.write("list.csv", "cn,indxid\nReception,201\n");
  std::string out = (dir.path() / "out.txt").string();
  pid_t tool = spawn_with_output({TOOL, "--listen", "192.168.77.10:80", "--flow", "direct", "--admin-user", "admin",
                      "--admin-password", "pw", "--list", list.string()},
                     out);
  ASSERT_GT(tool, 0);
  // Waits at most 200 x 25 ms = 5 seconds. A timeout is not reported here but by the comparison
  // that follows.
  for (int attempt = 0; attempt < 200 && first_line(out).empty(); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(first_line(out), "ready http://192.168.77.10:80");

  // The user and password must equal those given on the command line above.
  DeviceConnection connection{"192.168.77.10", "admin", "pw", false, false};
  CanonAddressBookManager manager(connection, dir.path() / "backups", std::nullopt, Deadline::after(20));
  CanonAddressBookEntry entry;
  entry.display_name = "ScanFolder";
  entry.smb_path = "\\\\PC-01\\Scans";
  entry.username = "scan";
  // The result is only stored here. It is checked after the tool has been stopped and waited for,
  // so no child process is left behind.
  CanonAddressBookResult result = manager.create_or_update_entry(entry);
  ::kill(tool, SIGTERM);
  EXPECT_EQ(wait_exit(tool), 0);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.workflow, "import_export");
}

}  // namespace
}  // namespace quorvan
