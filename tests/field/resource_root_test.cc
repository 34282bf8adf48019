// Where a program finds its data files when "version.json" is not beside it: an installed program
// and the service stay in their own directory; only a program run from the build tree by the
// user who built it may use the source tree's files.

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/product_version.h"
#include "core/resource_lookup.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

class ResourceRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& program : {build_program(), installed_program(), packaged_program()}) {
      fs::create_directories(program.parent_path());
      std::ofstream(program) << "program";
    }
    fs::create_directories(source_resources());
    fs::create_directories(installed_program().parent_path() / "resources");  // without version.json
    fs::create_directories(packaged_program().parent_path() / "resources");
    std::ofstream(packaged_program().parent_path() / "resources" / VERSION_FILE_NAME) << R"({"version":"1.0.0"})";
  }

  fs::path build_program() const { return tree.path() / "build" / "quorvan-ai-deskwright"; }
  fs::path installed_program() const { return tree.path() / "opt" / "Quorvan AI Deskwright" / "quorvan-ai-deskwright"; }
  fs::path packaged_program() const { return tree.path() / "package" / "quorvan-ai-deskwright"; }
  fs::path source_resources() const { return tree.path() / "source" / "resources"; }

  fs::path lookup(const fs::path& program, bool service, fs::path build = {}) const {
    ResourceLookup what;
    what.executable = program;
    what.build_directory = build.empty() ? tree.path() / "build" : build;
    what.source_resources = source_resources();
    what.service = service;
    return resource_directory_for(what);
  }

  TempDir tree;
};

TEST_F(ResourceRoot, OnlyABuildTreeProgramOfItsOwnUserUsesTheSourceTree) {
  const fs::path beside_build = build_program().parent_path() / "resources";
  const fs::path beside_installed = installed_program().parent_path() / "resources";
  struct Case {
    const char* name;
    fs::path program;
    bool service;
    fs::path expected;
  };
  const Case cases[] = {
      {"data files beside the program", packaged_program(), false, packaged_program().parent_path() / "resources"},
      {"data files beside the service", packaged_program(), true, packaged_program().parent_path() / "resources"},
      {"build tree program", build_program(), false, source_resources()},
      {"build tree program as the service", build_program(), true, beside_build},
      {"installed program without its version file", installed_program(), false, beside_installed},
      {"installed service without its version file", installed_program(), true, beside_installed},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(c.program, c.service), c.expected) << c.name;
  // A build directory that merely shares a name prefix holds nothing of the program.
  EXPECT_EQ(lookup(build_program(), false, tree.path() / "bui"), beside_build);
}

TEST_F(ResourceRoot, ABuildTreeProgramOfAnotherUserKeepsToItsOwnDirectory) {
  if (::geteuid() != 0) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "CI runs as root";
    GTEST_SKIP() << "handing the program to another user needs root";
  }
  ASSERT_EQ(::chown(build_program().c_str(), 65534, 65534), 0);
  EXPECT_EQ(lookup(build_program(), false), build_program().parent_path() / "resources");
}

TEST(ResourceRootOfThisProcess, TheServiceModeNeverFallsBackToTheSourceTree) {
  // This test program runs from the build tree, so it may use the source tree's files; once it
  // does the service's work it may not.
  const fs::path before = resource_directory();
  EXPECT_TRUE(fs::exists(before / VERSION_FILE_NAME)) << before;
  use_installed_resources_only();
  EXPECT_NE(resource_directory(), before);
  EXPECT_EQ(resource_directory().parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace quorvan
