/*
 * Starts the built pantum-simulator program as a separate process and checks its command line and
 * its service to a real client. The first test looks at exit codes and the usage text; the second
 * saves an entry through configure_pantum_scan, checks that the name now counts as taken, and ends
 * the program with a signal.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/pantum/pantum_scan_destination.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

extern char** environ;

namespace quorvan {
namespace {

const std::string TOOL = std::string(QUORVAN_BINARY_DIR) + "/tools/pantum-simulator";

TEST(PantumSimulatorTool, HelpAndBadOptions) {
  TempDir dir;
  std::string out = (dir.path() / "out.txt").string();
  EXPECT_EQ(wait_exit(spawn_with_output({TOOL, "--help"}, out)), 0);
  // Read only after wait_exit has returned, so the program has finished writing its output.
  std::ifstream in(out);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "usage: pantum-simulator [options]");
  EXPECT_EQ(wait_exit(spawn_with_output({TOOL, "--no-such-option"}, out)), 2);
  EXPECT_EQ(wait_exit(spawn_with_output({TOOL, "--entry", "only:three:parts"}, out)), 2);
}

TEST(PantumSimulatorTool, ServesTheAddressBookStandalone) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.40/24");
  TempDir dir;
  // The password equals the one in the request below, and --fill 2 provides the Entry1 that the
  // request collides with.
  pid_t tool = spawn_with_output({TOOL, "--listen", "192.168.77.40", "--port", "80", "--admin-password", "pw", "--fill", "2",
                      "--single-quoted-answers"},
                     (dir.path() / "out.txt").string());
  ASSERT_GT(tool, 0);
  PantumScanRequest request;
  request.printer_ip = "192.168.77.40";
  request.smb_path = "\\\\DESKTOP-1\\ScanFolder";
  request.username = "scan";
  request.password = "secret";
  request.entry_name = "Entry1";  // taken: added again under the next record
  request.admin_username = "admin";
  request.admin_password = "pw";
  request.force_add_duplicate = true;
  PantumResult result;
  // The program needs a moment before it listens, and until then a run gives device_error. Any
  // other code ends the loop, so a save that worked is not sent twice. The pauses add up to 5
  // seconds at most.
  for (int attempt = 0; attempt < 100; ++attempt) {
    result = configure_pantum_scan(request, Deadline::after(10));
    if (result.code != "device_error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // not listening yet
  }
  EXPECT_EQ(result, (PantumResult{true, "ok"}));
  // Without the flag the same request must now be refused, since the name is in the book.
  request.force_add_duplicate = false;
  EXPECT_EQ(configure_pantum_scan(request, Deadline::after(10)), (PantumResult{false, "duplicate_address_book_name"}));
  ::kill(tool, SIGTERM);
  // Expects the program to handle the signal and leave with code 0 instead of being killed by it.
  EXPECT_EQ(wait_exit(tool), 0);
}

}  // namespace
}  // namespace quorvan
