#pragma once

// The installer's record of the installed product, as the Windows installer writes it to the
// machine's registry: "Software\Quorvan AI Deskwright\Installer" under HKEY_LOCAL_MACHINE, read in
// the 64-bit view, four REG_SZ values. The key must be owned by LocalSystem, Administrators or
// TrustedInstaller and grant no other principal a right to change it. (The Linux build keeps the
// same record in a root-owned JSON file, read by core/updates/installer_identity.cc.)

#include <string>

#include "utils/errors.h"

namespace quorvan {

inline constexpr const char* INSTALLER_REGISTRY_KEY = "Software\\Quorvan AI Deskwright\\Installer";
// The longest value accepted, in bytes of UTF-16.
inline constexpr unsigned long MAX_INSTALLER_RECORD_VALUE_BYTES = 4096;

// The values as found, each non-empty.
struct InstallerRecord {
  std::string product_code;      // "ProductCode"
  std::string product_version;   // "ProductVersion"
  std::string upgrade_code;      // "UpgradeCode"
  std::string install_location;  // "InstallLocation"
};

// A failed read with one fixed code as its message: "installer_identity_missing" (no key or a
// value absent), "installer_identity_malformed" (a value empty, too long or not REG_SZ),
// "installer_registry_permissions" (the key or its security could not be queried),
// "installer_owner_invalid", "installer_dacl_invalid" (no access list),
// "installer_dacl_unsupported_ace", "installer_dacl_user_writable".
class InstallerRecordError : public RuntimeError {
 public:
  explicit InstallerRecordError(const std::string& code) : RuntimeError(code), code_(code) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// Opens the key, checks its security through the open handle, then reads the four values
// through the same handle. Throws InstallerRecordError.
InstallerRecord read_installer_record();

}  // namespace quorvan
