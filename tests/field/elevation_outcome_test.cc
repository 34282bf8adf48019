// The package repair reports what the elevated process did, read through the real launcher:
// a stand-in pkexec (a copy of the system shell, so it passes the trusted-tool check) runs the
// stand-in package manager, a script whose exit code plays the prompt's or the reinstall's.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/process_launch.h"
#include "core/updates/installer_identity.h"
#include "support/installation_tree.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

class RepairThroughPkexec : public ::testing::Test, protected InstallationTree {
 protected:
  RepairThroughPkexec() {
    fs::create_directories(system_directory);
    fs::copy_file("/bin/sh", system_directory / "pkexec");
    fs::create_directories(tools);
  }

  // The stand-in package manager: a script that ends with `code`, after `seconds` of work.
  fs::path package_manager(int code, double seconds = 0.0) {
    fs::path path = tools / ("apt-get-" + std::to_string(code));
    std::ofstream(path) << "sleep " << seconds << "\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  fs::path system_directory = tmp.path() / "system";
  fs::path tools = tmp.path() / "tools";
};

TEST_F(RepairThroughPkexec, TheOutcomeIsTheElevatedProcessOne) {
  struct Case {
    const char* name;
    int exit_code;
    const char* result_code;
  } cases[] = {
      {"the user dismissed the prompt", PKEXEC_DISMISSED_EXIT_CODE, "cancelled"},
      {"the prompt was refused", PKEXEC_REFUSED_EXIT_CODE, "launch_failed"},
      {"the reinstall failed", 100, "failed"},
      {"the reinstall ran through", 0, "completed"},
  };
  PkexecLauncher launcher(system_directory);
  for (const auto& c : cases) {
    InstallerActionResult result =
        request_msi_repair(std::nullopt, layout, launcher, package_manager(c.exit_code), Uuid::random, 30.0);
    EXPECT_EQ(result.result_code, c.result_code) << c.name;
    EXPECT_TRUE(result.log_path) << c.name;
    EXPECT_FALSE(result.process) << c.name << ": the process was waited for";
  }
}

TEST_F(RepairThroughPkexec, AMissingPromptCannotStart) {
  fs::remove(system_directory / "pkexec");
  PkexecLauncher launcher(system_directory);
  InstallerActionResult result =
      request_msi_repair(std::nullopt, layout, launcher, package_manager(0), Uuid::random, 30.0);
  EXPECT_EQ(result.result_code, "launch_failed");
  EXPECT_FALSE(result.process_id);
}

TEST_F(RepairThroughPkexec, ARepairStillRunningWhenTheWaitEndsIsStarted) {
  PkexecLauncher launcher(system_directory);
  InstallerActionResult result =
      request_msi_repair(std::nullopt, layout, launcher, package_manager(0, 2.0), Uuid::random, 0.2);
  EXPECT_EQ(result.result_code, "started");
  ASSERT_TRUE(result.process);
  EXPECT_TRUE(result.process_id);
  EXPECT_TRUE(result.process->wait_for_exit(30.0));
}

}  // namespace
}  // namespace quorvan
