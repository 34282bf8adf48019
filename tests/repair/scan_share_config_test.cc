/*
 * Checks how a share's folder is found in Samba configuration text, without a running server: each
 * case writes a configuration into a temporary directory, creates a host for it and compares the
 * looked-up path, where no value means that the share has no usable path.
 */
#include <gtest/gtest.h>

#include "platform/scan_share.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

TEST(ScanSharePath, ComesFromTheSharingConfigurationAndItsIncludes) {
  TempDir dir;
  fs::path share_file = dir.write("share.conf", "# Written by Quorvan AI Deskwright.\n[ScanFolder]\n   path = /srv/ScanFolder\n");
  // Includes itself before it defines its share, so the lookup must both stop the recursion and go
  // on to read the lines after the include.
  dir.write("loop.conf", "include = " + (dir.path() / "loop.conf").string() + "\n[Looped]\npath = /srv/loop\n");
  struct Case {
    const char* name;
    std::string config;
    std::string share;
    std::optional<fs::path> path;
  };
  const Case cases[] = {
      {"included share file", "[global]\n workgroup = WORKGROUP\n\n[global]\ninclude = " + share_file.string() + "\n",
       "ScanFolder", fs::path("/srv/ScanFolder")},
      {"section and key without case and blanks", "[ scanfolder ]\n  PATH=/srv/ScanFolder\n", "ScanFolder",
       fs::path("/srv/ScanFolder")},
      {"directory is the same setting", "[ScanFolder]\ndirectory = /srv/other\n", "ScanFolder", fs::path("/srv/other")},
      {"continued line", "[ScanFolder]\npath = /srv/Scan\\\nFolder\n", "ScanFolder", fs::path("/srv/ScanFolder")},
      {"later setting wins", "[ScanFolder]\npath = /srv/a\n[ScanFolder]\npath = /srv/b\n", "ScanFolder", fs::path("/srv/b")},
      {"comments are not settings", "[ScanFolder]\n# path = /srv/a\n; path = /srv/b\n", "ScanFolder", std::nullopt},
      {"another share", "[Scans]\npath = /srv/ScanFolder\n", "ScanFolder", std::nullopt},
      {"include per client is not followed", "include = /etc/samba/%m.conf\n", "ScanFolder", std::nullopt},
      {"include loop ends", "include = " + (dir.path() / "loop.conf").string() + "\n", "Looped", fs::path("/srv/loop")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, and a new host is created for it, so nothing carries
    // over from the case before.
    fs::path config = dir.write("smb.conf", c.config);
    EXPECT_EQ(create_scan_share_host(config)->share_path(c.share), c.path);
  }
  // A configuration that does not exist counts as one without shares, not as an error.
  EXPECT_EQ(create_scan_share_host(dir.path() / "missing.conf")->share_path("ScanFolder"), std::nullopt);
}

}  // namespace
}  // namespace quorvan
