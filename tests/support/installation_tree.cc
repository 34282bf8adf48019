/*
 * Lays out a small installation under a temporary directory and sets the modes of its files and
 * directories explicitly. build fills the layout first, because the root, the log root and the
 * identity's InstallLocation all derive from it. Tests then change single parts or call rebuild to
 * start afresh.
 */
#include "support/installation_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvan {

namespace fs = std::filesystem;

void InstallationTree::chmod(const fs::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed: " + path.string());
}

void InstallationTree::build() {
  layout.chain_start = tmp.path();
  layout.trusted_owner = static_cast<std::uint32_t>(::geteuid());
  layout.identity_file = tmp.path() / "etc/quorvan-ai-deskwright/installer.json";
  layout.program_base = tmp.path() / "opt";
  layout.data_base = tmp.path() / "var/lib";
  root = layout.install_root();
  executable = root / INSTALLED_EXECUTABLE_NAME;
  log_root = layout.installer_log_root();
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  tmp.write(executable, "\x7f" "ELF");
  tmp.write(root / "resources/version.json", "{\"version\":\"1.4.2\"}");
  fs::create_directories(log_root);
  fs::create_directories(service_state_root(layout.data_base));
  write_identity(valid_identity());
  // Set explicitly, since the modes of newly created directories depend on the umask.
  for (const auto& directory : {tmp.path() / "etc", layout.identity_file.parent_path(), tmp.path() / "opt", root,
                                root / "resources", tmp.path() / "var", tmp.path() / "var/lib",
                                layout.machine_state_root(), log_root})
    chmod(directory, 0755);
  chmod(executable, 0755);
}

void InstallationTree::rebuild() {
  // Removes only the entries, so the top directory and the paths built on it stay valid.
  for (const auto& entry : fs::directory_iterator(tmp.path())) fs::remove_all(entry.path());
  build();
}

Json InstallationTree::valid_identity() const {
  Json identity = Json::object();
  identity["ProductCode"] = TEST_PRODUCT_CODE;
  identity["ProductVersion"] = "1.4.2";
  identity["UpgradeCode"] = TEST_UPGRADE_CODE;
  identity["InstallLocation"] = root.string();
  return identity;
}

void InstallationTree::write_identity(const std::string& text) {
  // Removing first gives a new file even if a test left a link here; a missing file is no error.
  fs::remove(layout.identity_file);
  tmp.write(layout.identity_file, text);
  chmod(layout.identity_file, 0644);
}

void InstallationTree::install_script(const std::string& script) {
  fs::remove(executable);
  tmp.write(executable, script);
  chmod(executable, 0755);
}

}  // namespace quorvan
