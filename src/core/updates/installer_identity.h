#pragma once

// Whether the installation can be trusted: the identity file that the package writes, the
// install root and executable reached through root-owned directories that nobody else can
// change, the protected installer log root, and the package repair.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/process_launch.h"
#include "core/product_version.h"
#include "core/runtime_paths.h"
#include "core/uuid.h"
#include "platform/path_chain.h"
#include "utils/errors.h"

namespace quorvan {

// The identity file, a JSON object with exactly the text members "ProductCode" and "UpgradeCode"
// (a GUID in braces), "ProductVersion" (MAJOR.MINOR.PATCH) and "InstallLocation" (the install
// root). The file and every directory above it must belong to root and be writable by nobody else.
inline constexpr const char* INSTALLER_IDENTITY_PATH = "/etc/quorvan-ai-deskwright/installer.json";
inline constexpr std::size_t MAX_INSTALLER_IDENTITY_BYTES = 4096;
inline constexpr std::string_view EXPECTED_UPGRADE_CODE = MSI_UPGRADE_CODE;
inline constexpr const char* INSTALLED_EXECUTABLE_NAME = EXECUTABLE_NAME;
// The Debian package whose reinstall repairs the installation.
inline constexpr const char* INSTALLED_PACKAGE_NAME = "quorvan-ai-deskwright";
// The exact access of the machine state root and the installer log root: root's, mode 0755.
inline constexpr std::uint32_t PROTECTED_LOG_DIRECTORY_ACCESS = 0755;
inline constexpr int REPAIR_LOG_NAME_ATTEMPTS = 16;

// A failed check, with one of the fixed codes ("installer_identity_missing", ...) as its message.
class InstallerIdentityError : public RuntimeError {
 public:
  explicit InstallerIdentityError(const std::string& code,
                                  std::source_location where = std::source_location::current())
      : RuntimeError(code, where), code_(code) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

struct InstallerIdentity {
  std::string product_code;  // canonical lower-case UUID text
  ProductVersion product_version;
  std::string upgrade_code;  // canonical lower-case UUID text
  std::filesystem::path install_location;
};

// Where the installation is looked for. The defaults are the machine's; tests move the identity
// file, the roots and the start of every checked directory chain into a temporary tree and name
// the owner they trust.
struct InstallationLayout {
  std::filesystem::path identity_file = INSTALLER_IDENTITY_PATH;
  std::filesystem::path chain_start = "/";
  std::uint32_t trusted_owner = 0;
  OptionalBase program_base;  // base of the install root
  OptionalBase data_base;     // base of the machine state and installer log roots

  std::filesystem::path install_root() const { return quorvan::install_root(program_base); }
  std::filesystem::path machine_state_root() const { return quorvan::machine_state_root(data_base); }
  std::filesystem::path installer_log_root() const { return quorvan::installer_log_root(data_base); }
};

// The text two paths are compared by: lexically normalised, no trailing separator. Letter case
// counts, as it does in this system's file names.
std::string canonical_path_text(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Reads the identity file and validates it for repair (the executable is not looked at, so a
// repair stays possible when installed files are missing). Throws InstallerIdentityError.
InstallerIdentity read_repair_identity(const InstallationLayout& layout = {});
// The identity with its canonical location after the checks for repair. Throws InstallerIdentityError.
InstallerIdentity validate_repair_identity(const InstallerIdentity& identity, const InstallationLayout& layout = {});
// As above, and the installed executable must pass its check too.
InstallerIdentity read_installer_identity(const InstallationLayout& layout = {});
InstallerIdentity validate_installer_identity(const InstallerIdentity& identity, const InstallationLayout& layout = {});

// The installed executable after its check. Throws InstallerIdentityError.
std::filesystem::path canonical_installed_executable(const InstallationLayout& layout = {});

// "available" when the full identity validates and the protected log root passes its check;
// "reinstall_required" on any failure.
std::string repair_availability(const InstallationLayout& layout = {});

// Opens and checks the installer log root and its parent, the machine state root; the returned
// chain keeps them open while the caller works. Throws InstallerIdentityError.
std::unique_ptr<OpenPathChain> hold_protected_log_root(const InstallationLayout& layout = {});

using UuidSource = std::function<Uuid()>;

// A fresh "repair-{uuid}.log" path in `root`, which must be the installer log root and pass its
// check; "installer_log_exists" after 16 drawn names that are all taken. Throws InstallerIdentityError.
std::filesystem::path new_repair_log_path(const std::filesystem::path& root, const InstallationLayout& layout = {},
                                          const UuidSource& draw = Uuid::random);

struct InstallerActionResult {
  // "completed" (the repair ended well), "failed" (it ended with an error), "started" (still
  // running when the wait ended), "cancelled" (the prompt was dismissed), "launch_failed",
  // "reinstall_required".
  std::string result_code;
  std::optional<std::filesystem::path> log_path;
  std::optional<int> process_id;
  std::optional<int> os_error;
  std::shared_ptr<LaunchedProcess> process;  // the started repair, when there is one
};

// The Linux repair command: the package manager reinstalls the package, keeping changed
// configuration files, and writes its log to `log_path` (see platform/installer_repair.h).
std::vector<std::string> package_repair_arguments(const std::filesystem::path& log_path);

// How long a repair request waits for the prompt and the reinstall to end.
inline constexpr double MSI_REPAIR_WAIT_SECONDS = 1800.0;

// Repairs the installation, elevated, with a fresh log in the protected log root: the system's
// repair command (platform/installer_repair.h), `package_manager` standing in for its tool in
// tests. Uses the given identity after validating it, or reads it. Then waits up to
// `wait_seconds` for the elevated process and reads its exit code (a dismissed prompt is
// "cancelled"). Never throws.
InstallerActionResult request_msi_repair(const std::optional<InstallerIdentity>& identity = std::nullopt,
                                         const InstallationLayout& layout = {},
                                         ElevatedLauncher& launcher = default_elevated_launcher(),
                                         const std::optional<std::filesystem::path>& package_manager = std::nullopt,
                                         const UuidSource& draw = Uuid::random,
                                         double wait_seconds = MSI_REPAIR_WAIT_SECONDS);

// The installer's request to close windows has no counterpart here: nothing is installed and
// the callback is never called. Windows and tray end on SIGTERM instead.
void install_shutdown_handler(const std::function<void()>& shutdown_requested);

}  // namespace quorvan
