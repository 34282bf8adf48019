// The service runs its shell scripts as root. A script or resource directory that someone other
// than root could have changed must never run, and bash must run the very file that was checked.
// Each case states what the attacker got.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/provisioning/embedded_script.h"
#include "core/provisioning/script_error.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace fs = std::filesystem;
namespace {

// A resource root whose printing script leaves a trace when it runs and names the path bash was
// given as its one "driver".
class ScriptTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "resources";
    script_ = dir_.write("resources/linux/printing.sh",
                         "#!/usr/bin/bash\ncat >/dev/null\ntouch '" + (dir_.path() / "ran").string() +
                             "'\nprintf '{\"success\":true,\"result_code\":\"ok\",\"payload\":{\"drivers\":[\"%s\"]}}' \"$0\"\n");
    for (const fs::path& directory : {root_, root_ / "linux"}) ::chmod(directory.c_str(), 0755);
    ::chmod(script_.c_str(), 0755);
  }

  // The message of the refusal, or "" when the script ran.
  std::string run(ScriptResult* result = nullptr) {
    ScriptHost host;
    host.resource_root = root_;
    try {
      ScriptResult answer = run_embedded_script(EmbeddedScript::PRINTING, {{"operation", "ListDrivers"}},
                                                Deadline::after(20), host);
      if (result) *result = answer;
      return "";
    } catch (const WindowsScriptError& error) {
      return error.what();
    }
  }

  bool ran() const { return fs::exists(dir_.path() / "ran"); }

  TempDir dir_;
  fs::path root_;
  fs::path script_;
};

TEST_F(ScriptTrust, BashRunsTheCheckedFileThroughItsDescriptor) {
  ScriptResult result;
  ASSERT_EQ(run(&result), "");
  EXPECT_TRUE(ran());
  // bash got the open file, not a name that could be pointed elsewhere after the check.
  EXPECT_EQ(result.payload, Json({{"drivers", {"/proc/self/fd/3"}}}));
}

TEST_F(ScriptTrust, FilesOthersCouldChangeNeverRun) {
  struct Case {
    const char* name;
    fs::path path;
    mode_t mode;
    std::string message;
  };
  const std::string file = "Embedded resource is unavailable.";
  const std::string root = "Embedded resource root is unavailable.";
  const Case cases[] = {
      {"group-writable script", script_, 0775, file},
      {"world-writable script", script_, 0757, file},
      {"group-writable script directory", root_ / "linux", 0775, file},
      {"world-writable resource root", root_, 0757, root},
      {"group-writable resource root", root_, 02775, root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    // The attacker who could write there got a refusal before bash started: no trace.
    EXPECT_EQ(run(), c.message);
    EXPECT_FALSE(ran());
    ::chmod(c.path.c_str(), before.st_mode & 07777);
  }
  EXPECT_EQ(run(), "");  // restored: it runs
}

TEST_F(ScriptTrust, RootRunsOnlyRootsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the script to another account";
  struct Case {
    const char* name;
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {"script owned by nobody", script_, "Embedded resource is unavailable."},
      {"resource root owned by nobody", root_, "Embedded resource root is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(c.path.c_str(), 65534, 65534), 0);
    // The account owning the file could have put anything in it: it never runs as root.
    EXPECT_EQ(run(), c.message);
    EXPECT_FALSE(ran());
    ASSERT_EQ(::chown(c.path.c_str(), 0, 0), 0);
  }
}

}  // namespace
}  // namespace quorvan
