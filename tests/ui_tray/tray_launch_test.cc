/*
 * Checks that the tray and the support tools tabs are started as separate processes with the right
 * arguments. A small shell script takes the program's place and records what it was given.
 * Launching does not wait for the script, so the tests poll for its file, and a fresh directory
 * per case keeps an earlier result from passing for a new one.
 */
#include "desktop/tray_launch.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tray_test_support.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A stand-in program that writes its arguments to "arguments" beside itself.
fs::path recording_program(const TempDir& directory) {
  // The text is written under a temporary name and then renamed. Once "arguments" exists it is
  // therefore complete, and the polling test cannot read a half-written file.
  fs::path program = directory.write("program", "#!/bin/sh\necho \"$*\" > \"$(dirname \"$0\")/arguments.tmp\"\n"
                                                "mv \"$(dirname \"$0\")/arguments.tmp\" \"$(dirname \"$0\")/arguments\"\n");
  fs::permissions(program, fs::perms(0700));
  return program;
}

TEST(TrayLaunchTest, StartsTheTrayAndEachSupportToolsTabDetached) {
  struct Case {
    const char* tab;  // nullptr: the tray
    const char* arguments;
  } cases[] = {
      {nullptr, "tray"},        {"fix-print", "support-tools fix-print"}, {"fix-scan", "support-tools fix-scan"},
      {"print", "support-tools print"}, {"scan", "support-tools scan"},   {"counter", "support-tools counter"},
  };
  for (const Case& c : cases) {
    TempDir directory;
    fs::path program = recording_program(directory);
    int process_id = c.tab ? launch_support_tools_detached(c.tab, program) : launch_tray_detached(program);
    EXPECT_GT(process_id, 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(directory.path() / "arguments"); }, 10.0)) << c.arguments;
    EXPECT_EQ(read_all(directory.path() / "arguments"), std::string(c.arguments) + "\n");
  }
}

TEST(TrayLaunchTest, AnUnknownTabIsRefusedBeforeAnythingStarts) {
  TempDir directory;
  fs::path program = recording_program(directory);
  // Near misses show that the match is exact: an empty name, a capital letter, an unknown tab and
  // a trailing blank.
  for (const char* tab : {"", "Print", "settings", "print "}) {
    try {
      launch_support_tools_detached(tab, program);
      ADD_FAILURE() << "accepted '" << tab << "'";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Invalid Support Tools tab.");
    }
  }
  // A program started by mistake would write its file a little later, so checking at once could
  // miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(directory.path() / "arguments"));
}

}  // namespace
}  // namespace quorvan
