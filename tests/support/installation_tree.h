#pragma once

// A whole installation in a temporary tree: the identity file, the install root with the
// executable and its version file, the machine state root and the installer log root, every
// directory with the modes the package sets. Checks run on it start their chains at the tree's
// top and trust the test's own user.

#include <filesystem>
#include <string>

#include "core/updates/installer_identity.h"
#include "core/strict_json.h"
#include "support/temp_dir.h"

namespace quorvan {

inline constexpr const char* TEST_PRODUCT_CODE = "{6B1E9F3A-2C4D-4E5F-8A9B-0C1D2E3F4A5B}";
inline constexpr const char* TEST_UPGRADE_CODE = "{3F9C2A71-8D4E-4B6A-9E15-C07D2B48A6F3}";

class InstallationTree {
 public:
  InstallationTree() { build(); }

  // Removes everything and builds the tree again.
  void rebuild();
  Json valid_identity() const;
  void write_identity(const std::string& text);
  void write_identity(const Json& identity) { write_identity(identity.dump()); }
  // Replaces the installed executable with a script (for starting it for real).
  void install_script(const std::string& script);

  static void chmod(const std::filesystem::path& path, unsigned mode);

  TempDir tmp;
  InstallationLayout layout;
  std::filesystem::path root, executable, log_root;

 private:
  void build();
};

}  // namespace quorvan
