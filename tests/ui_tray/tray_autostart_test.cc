/*
 * Pins down when a legacy autostart entry may be deleted from a user's directory. Two table tests
 * cover splitting a command line and reading the Exec value of an entry; the removal tests then
 * work on real files in temporary directories and compare the returned names with what is left on
 * disk. Ambiguous input is never guessed at: the parsers return nullopt and the removal leaves the
 * file alone. The final test covers the two locations taken from the environment.
 */
#include "desktop/tray_autostart.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tray_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

using Arguments = std::vector<std::string>;

// An empty list means a valid command without words, while nullopt means the text cannot be split
// with certainty. Quotes must enclose a whole word, and a backslash does not escape: in "a\"b" the
// second quote already closes the word, and the b right behind it makes the command invalid.
TEST(StrictCommandTest, SplitsOnlyUnambiguousCommands) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Arguments> expected;
  } cases[] = {
      {"empty", "", Arguments{}},
      {"blanks only", "  \t ", Arguments{}},
      {"one word", "/opt/q/run", Arguments{"/opt/q/run"}},
      {"blanks around", "  a \t b  ", Arguments{"a", "b"}},
      {"quoted with space", "\"/var/lib/Quorvan AI Deskwright/x\"", Arguments{"/var/lib/Quorvan AI Deskwright/x"}},
      {"quoted then word", "\"a b\" tray", Arguments{"a b", "tray"}},
      {"empty quotes", "\"\"", Arguments{""}},
      {"unterminated quote", "\"/var/lib/x tray", std::nullopt},
      {"text right after closing quote", "\"a\"b", std::nullopt},
      {"quote inside unquoted word", "a\"b\"", std::nullopt},
      {"no escapes inside quotes", "\"a\\\"b\"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_strict_command(c.text), c.expected) << c.name;
}

// Blanks around the value are dropped but its quotes stay, because the splitter needs them later.
// A second Exec key or a second main group gives nullopt, since no single answer would be certain;
// an Exec in another group is ignored even when it comes first.
TEST(DesktopEntryCommandTest, ReadsTheExecKeyOfTheMainGroupOnly) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", "[Desktop Entry]\nType=Application\nExec=/a/b tray\n", "/a/b tray"},
      {"blanks around equals", "[Desktop Entry]\nExec = \"/a b\"  \n", "\"/a b\""},
      {"comment and other group", "# x\n[Other]\nExec=/evil\n[Desktop Entry]\nExec=/a\n", "/a"},
      {"other group only", "[Desktop Action x]\nExec=/a\n", std::nullopt},
      {"no exec", "[Desktop Entry]\nName=x\n", std::nullopt},
      {"exec twice", "[Desktop Entry]\nExec=/a\nExec=/b\n", std::nullopt},
      {"main group twice", "[Desktop Entry]\nExec=/a\n[Desktop Entry]\nName=x\n", std::nullopt},
      {"TryExec is not Exec", "[Desktop Entry]\nTryExec=/a\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_entry_command(c.content), c.expected) << c.name;
}

// Inserts the command exactly as given, so quotes and stray blanks are up to the caller.
std::string entry_with(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=Quorvan AI Deskwright Tray\nExec=" + exec + "\n";
}

// An entry goes only if its file name is a legacy one, its command has exactly one word, and that
// word is the legacy path. Paths are compared in normalised form, so "//" and "/./" do not matter,
// but letter case does.
TEST(LegacyStartupValuesTest, RemovesOnlyEntriesThatRunTheLegacyExecutableAlone) {
  const fs::path legacy = "/var/lib/Quorvan AI Deskwright/quorvan-ai-deskwright";
  // The path contains blanks. Unquoted it would split into three words, /var/lib/Quorvan, AI and
  // Deskwright/quorvan-ai-deskwright, and no longer name the executable.
  const std::string quoted = "\"" + legacy.string() + "\"";
  struct Case {
    const char* name;
    std::string file;  // written under this name in the autostart directory
    // The last case appends a NUL and a 0xff byte. It passes the length 2 explicitly, because a
    // plain C string would end at the NUL and add nothing.
    std::string content;
    bool removed;
  } cases[] = {
      {"quoted legacy path", "Quorvan AI Deskwright Tray.desktop", entry_with(quoted), true},
      {"legacy path with blanks around", "Quorvan AI Deskwright.desktop", entry_with("  " + quoted + "  "), true},
      {"legacy path written unnormalised", "Quorvan AI Deskwright Tray.desktop",
       entry_with("\"/var/lib//Quorvan AI Deskwright/./quorvan-ai-deskwright\""), true},
      {"extra argument", "Quorvan AI Deskwright Tray.desktop", entry_with(quoted + " tray"), false},
      {"unterminated quote", "Quorvan AI Deskwright Tray.desktop", entry_with("\"" + legacy.string()), false},
      {"unquoted path splits at its blanks", "Quorvan AI Deskwright Tray.desktop", entry_with(legacy.string()), false},
      {"other program", "Quorvan AI Deskwright Tray.desktop", entry_with("\"/opt/other/program\""), false},
      {"letter case differs", "Quorvan AI Deskwright Tray.desktop",
       entry_with("\"/var/lib/quorvan ai deskwright/quorvan-ai-deskwright\""), false},
      {"not one of the legacy names", "quorvan-tray.desktop", entry_with(quoted), false},
      {"not text", "Quorvan AI Deskwright Tray.desktop", entry_with(quoted) + std::string("\0\xff", 2), false},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps a file left by one case from influencing the next.
    TempDir autostart;
    fs::path file = autostart.write(c.file, c.content);
    auto removed = remove_legacy_current_user_startup_values(autostart.path(), legacy);
    EXPECT_EQ(!fs::exists(file), c.removed) << c.name;
    if (c.removed) {
      ASSERT_EQ(removed.size(), 1u) << c.name;
      // Names are reported without their extension.
      EXPECT_EQ(removed[0] + ".desktop", c.file) << c.name;
    } else {
      EXPECT_TRUE(removed.empty()) << c.name;
    }
  }
}

TEST(LegacyStartupValuesTest, BothLegacyNamesAreCleanedAndOtherEntriesStay) {
  const fs::path legacy = "/var/lib/Quorvan AI Deskwright/quorvan-ai-deskwright";
  TempDir autostart;
  autostart.write("Quorvan AI Deskwright.desktop", entry_with("\"" + legacy.string() + "\""));
  autostart.write("Quorvan AI Deskwright Tray.desktop", entry_with("\"" + legacy.string() + "\""));
  // Same command as the two above but not a legacy file name, so it has to stay.
  fs::path kept = autostart.write("quorvan-ai-deskwright-tray.desktop", entry_with("\"" + legacy.string() + "\""));
  auto removed = remove_legacy_current_user_startup_values(autostart.path(), legacy);
  EXPECT_EQ(removed, (std::vector<std::string>{"Quorvan AI Deskwright", "Quorvan AI Deskwright Tray"}));
  EXPECT_TRUE(fs::exists(kept));
  // A directory that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(remove_legacy_current_user_startup_values(autostart.path() / "missing", legacy).empty());
}

// The link carries a legacy name and its target holds a matching command, so only the fact that it
// is a link can keep it from being handled.
TEST(LegacyStartupValuesTest, ALinkIsNotFollowed) {
  const fs::path legacy = "/var/lib/Quorvan AI Deskwright/quorvan-ai-deskwright";
  TempDir autostart;
  fs::path target = autostart.write("elsewhere/entry.desktop", entry_with("\"" + legacy.string() + "\""));
  fs::create_symlink(target, autostart.path() / "Quorvan AI Deskwright Tray.desktop");
  EXPECT_TRUE(remove_legacy_current_user_startup_values(autostart.path(), legacy).empty());
  EXPECT_TRUE(fs::exists(target));
}

TEST(LegacyStartupValuesTest, AnEntryThatCannotBeDeletedIsNotReported) {
  const fs::path legacy = "/var/lib/Quorvan AI Deskwright/quorvan-ai-deskwright";
  TempDir autostart;
  fs::path file = autostart.write("Quorvan AI Deskwright Tray.desktop", entry_with("\"" + legacy.string() + "\""));
  // A directory the cleaning user may read but not change: read-only for its owner, or, when the
  // test runs as root, owned by root and cleaned by an unprivileged child.
  fs::permissions(autostart.path(), fs::perms(0755));
  // Readable for everyone, so the child can read the entry and find that it matches; deleting
  // depends on write permission for the directory, not for the file.
  fs::permissions(file, fs::perms(0644));
  bool as_root = ::geteuid() == 0;
  // Mode bits do not stop root, so taking away write permission helps only for an ordinary user.
  if (!as_root) fs::permissions(autostart.path(), fs::perms(0555));
  // Giving up root cannot be undone within the process, so the removal runs in a child and the
  // test itself keeps its rights.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path. Returning would run the destructors and the rest
  // of the test program a second time, on a directory the parent still needs.
  if (child == 0) {
    // The group has to change first: once the user is no longer root, setgid would be refused.
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto removed = remove_legacy_current_user_startup_values(autostart.path(), legacy);
    ::_exit(removed.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Write permission comes back before the remaining checks, so the directory can be cleared even
  // if one of them ends the test.
  fs::permissions(autostart.path(), fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the entry was reported removed; 3: could not drop root";
  EXPECT_TRUE(fs::exists(file));
}

TEST(LegacyStartupValuesTest, LocationsFollowTheEnvironment) {
  ScopedEnvironment home("HOME", "/home/someone");
  {
    ScopedEnvironment config("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(user_autostart_directory(), fs::path("/srv/config/autostart"));
  }
  {
    // A relative value does not count, so the result falls back to .config under HOME.
    ScopedEnvironment config("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(user_autostart_directory(), fs::path("/home/someone/.config/autostart"));
  }
  ScopedEnvironment data("ProgramData", "/srv/data");
  EXPECT_EQ(legacy_tray_executable(), fs::path("/srv/data/Quorvan AI Deskwright/quorvan-ai-deskwright"));
}

}  // namespace
}  // namespace quorvan
