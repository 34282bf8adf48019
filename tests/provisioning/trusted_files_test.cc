/*
 * Checks which files the provisioning code agrees to run, using real files, links and directories
 * in a temporary directory. One half looks up the shell as a system tool below a given root; the
 * other half validates an embedded resource root and then resolves names below it. Each refusal
 * must arrive as the expected exception type with its exact message, so a changed text fails here
 * too. The resource tests validate the root first, because the paths they compare are built on its
 * canonical form.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/provisioning/embedded_resources.h"
#include "core/provisioning/script_error.h"
#include "core/provisioning/system_tools.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

TEST(SystemTools, SystemDirectoryIsAbsolute) { EXPECT_TRUE(system_directory().is_absolute()); }

// Each case fills its own directory and returns the root to search; the lookup must then give the
// full path or throw. The link cases show the difference: a linked tool is refused, while a linked
// root is accepted and resolved.
TEST(SystemTools, OnlyAPlainExecutableInsideTheRootIsTrusted) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;  // returns the root to use
    bool trusted;
  };
  const Case cases[] = {
      {"copy of an executable",
       [](const fs::path& d) {
         // copy_file follows links and copies the permission bits, so the result is a plain
         // executable file even where the source is a link.
         fs::copy_file("/usr/bin/bash", d / "bash");
         return d;
       },
       true},
      {"missing", [](const fs::path& d) { return d; }, false},
      {"relative root",
       [](const fs::path& d) {
         // The tool exists in the case directory, but the returned root does not start at "/", and
         // that alone must cause the refusal.
         fs::copy_file("/usr/bin/bash", d / "bash");
         return fs::path("relative/dir");
       },
       false},
      {"symbolic link to an executable",
       [](const fs::path& d) {
         fs::create_symlink("/usr/bin/bash", d / "bash");
         return d;
       },
       false},
      {"script text instead of an executable",
       [](const fs::path& d) {
         // The name is right but the content starts with "#!", so a lookup that went by the file
         // name alone would fail this case.
         std::ofstream(d / "bash") << "#!/bin/sh\necho hi\n";
         return d;
       },
       false},
      {"directory",
       [](const fs::path& d) {
         fs::create_directory(d / "bash");
         return d;
       },
       false},
      {"root reached through a link",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         fs::copy_file("/usr/bin/bash", d / "real" / "bash");
         fs::create_directory_symlink(d / "real", d / "alias");
         return d / "alias";
       },
       true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases get directories 0, 1, 2 and so on, because several of them create "bash" and copy_file
    // throws when the target exists.
    fs::path d = dir.path() / std::to_string(index++);
    fs::create_directories(d);
    fs::path root = c.prepare(d);
    if (c.trusted) {
      fs::path path = system_tool_path(SystemTool::SHELL, root);
      EXPECT_TRUE(path.is_absolute());
      EXPECT_EQ(path.filename(), "bash");
      // For the aliased root this expects d/real/bash and not d/alias/bash: links in the root are
      // resolved before the tool name is appended.
      EXPECT_EQ(path, fs::canonical(root) / "bash");
    } else {
      try {
        system_tool_path(SystemTool::SHELL, root);
        ADD_FAILURE() << "trusted";
      } catch (const WindowsSystemPathError& error) {
        EXPECT_STREQ(error.what(), "Trusted Windows tool is missing or invalid.");
      }
    }
  }
}

TEST(SystemTools, RealShellResolvesUnderTheSystemDirectory) {
  fs::path shell = system_tool_path(SystemTool::SHELL);
  EXPECT_EQ(shell.parent_path(), fs::canonical(system_directory()));
}

TEST(SystemTools, RegularFileTestDoesNotFollowLinks) {
  TempDir dir;
  fs::path file = dir.write("file", "x");
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_TRUE(is_regular_non_reparse_file(file));
  EXPECT_FALSE(is_regular_non_reparse_file(dir.path() / "link"));
  EXPECT_FALSE(is_regular_non_reparse_file(dir.path()));
  EXPECT_FALSE(is_regular_non_reparse_file(dir.path() / "missing"));
}

// Passes only if the call throws WindowsScriptError with exactly this text. Another exception type
// is not caught here and fails the test through the framework.
void expect_script_error(const std::function<void()>& call, const char* message) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const WindowsScriptError& error) {
    EXPECT_STREQ(error.what(), message);
  }
}

TEST(EmbeddedResources, RootMustBeAChainOfPlainDirectories) {
  TempDir dir;
  fs::create_directories(dir.path() / "real" / "resources");
  // The same existing directory is now reachable by two paths; only the one without a link in it
  // may pass.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "junction");
  EXPECT_EQ(validated_resource_root(dir.path() / "real" / "resources"), fs::canonical(dir.path() / "real" / "resources"));
  const char* unavailable = "Embedded resource root is unavailable.";
  expect_script_error([&] { validated_resource_root(dir.path() / "junction" / "resources"); }, unavailable);
  expect_script_error([&] { validated_resource_root(dir.path() / "missing"); }, unavailable);
  expect_script_error([&] { validated_resource_root(fs::path("resources")); }, unavailable);
  dir.write("file", "x");
  expect_script_error([&] { validated_resource_root(dir.path() / "file"); }, unavailable);
}

TEST(EmbeddedResources, FileMustBeAPlainSingleLinkFileInsideTheRoot) {
  TempDir dir;
  fs::path root = dir.path() / "resources";
  fs::create_directories(root / "linux");
  dir.write("resources/linux/good.sh", "echo");
  dir.write("resources/linux/twice.sh", "echo");
  // The second name lies outside the root and raises the link count of twice.sh to 2. The file is
  // still regular and inside the root, so only the link count can get it refused.
  fs::create_hard_link(root / "linux" / "twice.sh", dir.path() / "second-name");
  dir.write("outside.sh", "echo");
  fs::create_symlink(dir.path() / "outside.sh", root / "linux" / "link.sh");
  // "up" leads back to the parent, where outside.sh is an ordinary file. The refusal must
  // therefore come from the linked directory in the middle of the path.
  fs::create_directory_symlink(dir.path(), root / "up");
  fs::create_directory(root / "linux" / "dir.sh");
  // From here on root is the canonical path, so the comparison below holds even if the temporary
  // directory is itself reached through a link.
  root = validated_resource_root(root);

  EXPECT_EQ(immutable_resource_path(root, {"linux", "good.sh"}), root / "linux" / "good.sh");
  const char* bad_name = "Invalid embedded resource name.";
  // These are refused for their form, whatever is on disk: "linux/good.sh" in one part names an
  // existing file, but a part may not hold a separator.
  for (const std::vector<std::string>& parts : std::vector<std::vector<std::string>>{
           {}, {""}, {"."}, {"linux", ".."}, {"linux/good.sh"}, {"linux\\good.sh"}, {"/etc", "passwd"}})
    expect_script_error([&] { immutable_resource_path(root, parts); }, bad_name);
  const char* unavailable = "Embedded resource is unavailable.";
  // These names are well formed, so the refusal depends on what is found on disk. The last one
  // goes on below good.sh, which is a file and not a directory.
  for (const std::vector<std::string>& parts : std::vector<std::vector<std::string>>{
           {"linux", "twice.sh"}, {"linux", "link.sh"}, {"up", "outside.sh"}, {"linux", "dir.sh"}, {"linux", "none.sh"},
           {"linux", "good.sh", "more"}})
    expect_script_error([&] { immutable_resource_path(root, parts); }, unavailable);
}

}  // namespace
}  // namespace quorvan
