#include "platform/installer_repair.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "core/process_launch.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

TEST(InstallerRepairWindows, WindowsInstallerRepairsTheProductByItsCode) {
  InstallerRepairCommand command =
      installer_repair_command("3f9c2a71-8d4e-4b6a-9e15-c07d2b48a6f3", "C:\\ProgramData\\Logs\\repair-1.log");
  EXPECT_EQ(command.tool, SystemTool::MSIEXEC);
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"/famus", "{3F9C2A71-8D4E-4B6A-9E15-C07D2B48A6F3}",
                                                          "/norestart", "/L*v", "C:\\ProgramData\\Logs\\repair-1.log"}));
}

TEST(InstallerRepairWindows, ExitCodesOfTheRepair) {
  struct Case {
    int exit_code;
    const char* outcome;
  } cases[] = {{0, "completed"},  {3010, "completed"}, {1641, "completed"}, {1602, "cancelled"},
               {1223, "cancelled"}, {1603, "failed"},   {1605, "failed"},    {1, "failed"}};
  for (const auto& c : cases) EXPECT_EQ(installer_repair_outcome(c.exit_code), c.outcome) << c.exit_code;
}

// The system's own msiexec, found below the system directory and started through the
// administrator prompt, reports a product that is not installed as a failed repair.
TEST(InstallerRepairWindows, TheSystemInstallerRunsAndItsAnswerIsRead) {
  TempDir dir;
  std::filesystem::path msiexec = system_tool_path(SystemTool::MSIEXEC);
  InstallerRepairCommand command =
      installer_repair_command("00000000-0000-4000-8000-0000000000aa", dir.path() / "repair.log");
  ElevatedLaunchResult launch = shell_execute_elevated(msiexec, command.arguments, msiexec.parent_path());
  ASSERT_EQ(launch.result_code, "started");
  ASSERT_TRUE(launch.process->wait_for_exit(60));
  ASSERT_TRUE(launch.process->exit_code().has_value());
  // Windows answers ERROR_UNKNOWN_PRODUCT (1605); Wine's msiexec ends with 1 for any failure.
  EXPECT_NE(*launch.process->exit_code(), 0);
  EXPECT_EQ(installer_repair_outcome(*launch.process->exit_code()), "failed");
}

}  // namespace
}  // namespace quorvan
