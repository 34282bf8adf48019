// The package's postinst, run into a throwaway root: the directories it prepares and the
// installer identity it writes must be exactly what the installation checks accept.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/updates/installer_identity.h"
#include "core/product_version.h"
#include "core/strict_json.h"
#include "host_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using namespace quorvan::testing;

const fs::path POSTINST = fs::path(QUORVAN_BINARY_DIR) / "package" / "postinst";

unsigned mode_of(const fs::path& path) {
  struct stat status{};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(PackageScripts, PostinstPreparesWhatTheInstallationChecksAccept) {
  ASSERT_TRUE(fs::exists(POSTINST)) << "the build writes the postinst";
  const bool real_root = ::geteuid() == 0;
  QUORVAN_REQUIRE_PRIVATE_RUNTIME();
  // The throwaway root is a tmpfs on /mnt, so that every directory above it is root's own.
  const fs::path root = "/mnt";
  ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);

  // The package's payload, as dpkg would unpack it.
  const fs::path install = root / "opt" / "Quorvan AI Deskwright";
  fs::create_directories(install / "resources");
  fs::copy_file(built_executable(), install / "quorvan-ai-deskwright");
  fs::copy_file(resource_directory() / VERSION_FILE_NAME, install / "resources" / "version.json");
  for (const fs::path& directory : {root / "opt", install, install / "resources"}) fs::permissions(directory, fs::perms(0755));
  fs::permissions(install / "quorvan-ai-deskwright", fs::perms(0755));
  fs::permissions(install / "resources" / "version.json", fs::perms(0644));

  ProgramRun run = run_program({"/bin/sh", POSTINST.string(), "configure"},
                               {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"DPKG_ROOT", root.string()}});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const fs::path state = root / "var/lib/Quorvan AI Deskwright";
  struct Expected {
    fs::path path;
    unsigned mode;
  } directories[] = {
      {state, 0755},
      {state / "Service", 0700},
      {state / "Shared", 0755},
      {state / "InstallerStaging", 0700},
      {state / "InstallerLogs", 0755},
      {root / "run/quorvan-ai-deskwright", 0755},
      {root / "etc/quorvan-ai-deskwright", 0755},
  };
  for (const auto& expected : directories) {
    EXPECT_TRUE(fs::is_directory(expected.path)) << expected.path;
    EXPECT_EQ(mode_of(expected.path), expected.mode) << expected.path;
  }

  const fs::path identity_file = root / "etc/quorvan-ai-deskwright/installer.json";
  EXPECT_EQ(mode_of(identity_file), 0644u);
  std::ifstream in(identity_file);
  std::stringstream text;
  text << in.rdbuf();
  Json identity = read_strict_json(text.str());
  EXPECT_EQ(identity, (Json{{"ProductCode", braced_upper_guid(msi_product_code(current_version()))},
                            {"ProductVersion", current_version().text()},
                            {"UpgradeCode", braced_upper_guid(MSI_UPGRADE_CODE)},
                            {"InstallLocation", "/opt/Quorvan AI Deskwright"}}));

  // Running it again (an upgrade or reconfigure) leaves the same state.
  ASSERT_EQ(run_program({"/bin/sh", POSTINST.string(), "configure"},
                        {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"DPKG_ROOT", root.string()}})
                .exit_code,
            0);

  // With the install root where the package puts it, the checks accept the whole installation.
  // Outside real root the directories above the tree belong to an unmapped owner.
  if (!real_root) {
    if (running_in_ci()) FAIL() << "this check needs root under CI";
    GTEST_SKIP() << "needs root: the checks trust only root-owned directories from /";
  }
  ASSERT_EQ(::mount((root / "opt").c_str(), "/opt", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  InstallationLayout layout;
  layout.identity_file = identity_file;
  layout.chain_start = "/";
  layout.trusted_owner = 0;
  layout.program_base = fs::path("/opt");
  layout.data_base = root / "var/lib";
  EXPECT_NO_THROW(read_installer_identity(layout));
  try {
    hold_protected_log_root(layout);
  } catch (const InstallerIdentityError& error) {
    ADD_FAILURE() << "log root refused: " << error.code();
  }
  EXPECT_EQ(repair_availability(layout), "available");
}

}  // namespace
}  // namespace quorvan
