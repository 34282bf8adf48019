// The package's autostart entry starts the installed tray and is never taken for an obsolete one.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "desktop/tray_autostart.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

TEST(TrayAutostartEntryTest, StartsTheInstalledExecutableInTrayMode) {
  const fs::path entry = fs::path(QUORVAN_BINARY_DIR) / "package" / "quorvan-ai-deskwright-tray.desktop";
  std::ifstream in(entry);
  ASSERT_TRUE(in) << "the build writes " << entry;
  std::ostringstream content;
  content << in.rdbuf();
  EXPECT_NE(content.str().find("\nType=Application\n"), std::string::npos);

  auto command = desktop_entry_command(content.str());
  ASSERT_TRUE(command);
  auto arguments = split_strict_command(*command);
  ASSERT_TRUE(arguments) << *command;
  EXPECT_EQ(*arguments,
            (std::vector<std::string>{"/opt/Quorvan AI Deskwright/quorvan-ai-deskwright", "tray"}));

  // Copied under a legacy name into a user's autostart directory it is still kept: it has an argument.
  TempDir autostart;
  fs::copy_file(entry, autostart.path() / "Quorvan AI Deskwright Tray.desktop");
  EXPECT_TRUE(remove_legacy_current_user_startup_values(autostart.path(),
                                                        "/opt/Quorvan AI Deskwright/quorvan-ai-deskwright")
                  .empty());
}

}  // namespace
}  // namespace quorvan
