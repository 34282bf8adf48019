#pragma once

// The installer's record (Windows registry values) checked for repair: braced GUIDs, the product
// version, the product's upgrade code and the install location, which must spell the install root
// itself. Windows path rules; no file system access.

#include <string>
#include <string_view>

#include "core/updates/installer_identity.h"
#include "platform/installer_record.h"

namespace quorvan {

// The text two Windows paths are compared by: "/" as "\", without a leading "\\?\", redundant
// separators and "." / ".." resolved, lower case, no trailing "\".
std::string canonical_windows_path_text(std::string_view path);
bool same_windows_path(std::string_view a, std::string_view b);

// Checks the record's values against `install_root` (the Windows install root). The location in
// the answer is the install root itself. Throws InstallerIdentityError with the first failed
// check's code.
InstallerIdentity check_installer_record(const InstallerRecord& record, std::string_view install_root);

}  // namespace quorvan
