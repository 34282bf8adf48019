#pragma once

// The installed tree as the Windows installer leaves it: the install root, the executable in it
// and the protected installer log root, each opened from its drive's root one prefix at a time
// without following reparse points, every prefix owned by a trusted principal (LocalSystem,
// Administrators, TrustedInstaller) and changeable by no one else. (The Linux build makes the
// same checks with owners and modes in core/updates/installer_identity.cc.)

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors.h"

namespace quorvan {

// A failed check; the message is one fixed code ("installer_path_missing", "installed_root_hard_link", ...).
class InstalledTreeError : public RuntimeError {
 public:
  explicit InstalledTreeError(const std::string& code) : RuntimeError(code), code_(code) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The exact access list of the machine state root and the installer log root.
inline constexpr const char* PROTECTED_LOG_DIRECTORY_SDDL = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;AU)";

// Where the owner and access list of each opened prefix come from. Empty: the prefix's own open
// handle. A test gives security descriptors as SDDL text per prefix (nullopt: unreadable).
using TreeSecuritySource = std::function<std::optional<std::string>(const std::filesystem::path& prefix)>;

// The install root: a directory, every prefix with one link and passing the security check, the
// root itself as a protected item. Codes: installer_path_*, installer_parent_not_directory,
// installer_owner_invalid, installer_dacl_*, installed_root_missing, installed_root_hard_link,
// installed_root_invalid (anything unexpected).
void check_install_root_tree(const std::filesystem::path& root, const TreeSecuritySource& security = {});

// The installed executable `root`\`name`: a file with one link below the root directory, both
// protected items. Codes as above plus installed_executable_noncanonical,
// installed_root_noncanonical, installed_executable_not_regular, installed_executable_hard_link,
// installed_executable_invalid.
void check_installed_executable_file(const std::filesystem::path& root, std::string_view name,
                                     const TreeSecuritySource& security = {});

// The installer log root and its parent, the machine state root, held open (neither can be
// renamed or deleted) for as long as the object lives.
class HeldInstallerLogRoot {
 public:
  virtual ~HeldInstallerLogRoot() = default;
};

// Opens and checks the log root's chain: exactly the machine state root and the log root are
// protected items, each a directory with one link carrying exactly PROTECTED_LOG_DIRECTORY_SDDL
// (trusted owner, protected list). Codes: installer_path_*, installer_owner_invalid,
// installer_dacl_*, installer_log_noncanonical, installer_log_not_directory,
// installer_log_hard_link, installer_log_dacl, installer_log_invalid.
std::unique_ptr<HeldInstallerLogRoot> hold_installer_log_root(const std::filesystem::path& machine_state_root,
                                                              const std::filesystem::path& log_root,
                                                              const TreeSecuritySource& security = {});

}  // namespace quorvan
