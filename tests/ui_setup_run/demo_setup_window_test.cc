// The real setup window, rendered offscreen, drives one Ricoh setup against the running service of
// the demo sandbox: the installed executable as a regular user, the reference machine center, the
// simulated Ricoh, private cupsd and smbd; then the support tools open on the counter tab.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/tool_process.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_ROOT = fs::path(QUORVAN_TEST_DATA_DIR).parent_path().parent_path().parent_path();

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DemoSetupWindow, OneRicohSetupThroughTheRealWindowReachesDeviceAndMachineCenterAndTheCounterTab) {
  std::string missing;
  if (::geteuid() != 0) missing = "root (the demo sandbox makes a second account)";
  else if (!fs::exists("/usr/bin/Xvfb")) missing = "Xvfb (the tray needs a display)";
  if (!missing.empty()) {
    if (running_in_ci()) FAIL() << "the demo sandbox needs " << missing;
    GTEST_SKIP() << "the demo sandbox needs " << missing;
  }
  TempDir work;
  const fs::path output = work.path() / "demo.out";
  const fs::path screenshots = work.path() / "screenshots";
  ::setenv("QUORVAN_DEMO_WINDOW_PLATFORM", "offscreen", 1);
  ::setenv("QUORVAN_DEMO_SCREENSHOT_DIR", screenshots.c_str(), 1);
  ::unsetenv("QUORVAN_DEMO_HEADLESS");
  pid_t demo = spawn_with_output({"/usr/bin/timeout", "400", "/usr/bin/bash", "-c", "exec \"$0\" \"$1\" 2>&1",
                                  (SOURCE_ROOT / "tools" / "demo.sh").string(), QUORVAN_BINARY_DIR},
                                 output.string());
  ASSERT_GT(demo, 0);
  const int exit_code = wait_exit(demo);
  const std::string text = read_text(output);
  ASSERT_EQ(exit_code, 0) << text;

  // The script's steps inside the window, then what the sandbox saw.
  const std::vector<std::string> expected = {
      "setup code entered, profile requested",
      "profile confirmed, setup running",
      "setup window: complete",
      "printer set up through the setup window on the virtual display: yes",
      "scan destination written into the device's address book: yes",
      "scan repair by the regular user after setup: yes",
      "setup result at the machine center: yes",
      "counter report at the machine center: yes",
      "counter tab: shown",
      "counter tab of the support tools shows the service's status: yes",
      "service stopped: yes",
  };
  for (const auto& line : expected) EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\n" << text;
  // The service's own job never ran: the window did the setup.
  EXPECT_EQ(text.find("Job 1 result"), std::string::npos) << text;
  // "support-tools counter" shows the configured printer with the report the demo made, and the
  // counters the simulated Ricoh's agent gives.
  const std::string tab_prefix = "\ncounter tab: printer ";
  const auto tab_line_at = text.find(tab_prefix);
  ASSERT_NE(tab_line_at, std::string::npos) << text;
  const std::string tab_line = text.substr(tab_line_at + 1, text.find('\n', tab_line_at + 1) - tab_line_at - 1);
  for (const char* part : {"— 192.168.77.20;", "; Counter reporting configured;", "; Total 12,345;", "; Last report Successful;"})
    EXPECT_NE(tab_line.find(part), std::string::npos) << "missing: " << part << "\n" << tab_line;
  for (const char* shot : {"1-setup-code.png", "2-machine-profile.png", "3-finish.png", "support-counter.png"})
    EXPECT_TRUE(fs::exists(screenshots / shot)) << shot;
}

}  // namespace
}  // namespace quorvan
