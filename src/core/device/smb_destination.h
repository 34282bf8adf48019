#pragma once

// The scan share a device writes to, and the host-name rule shared by device managers.

#include <string>
#include <string_view>

namespace quorvan {

struct SmbDestination {
  std::string host;
  std::string share;
  std::string subfolder;  // empty: the share's root

  // "\\host\share" followed by "\subfolder" when there is one.
  std::string unc_path() const;
  bool operator==(const SmbDestination&) const = default;
};

// Parses a share path ("\\host\share\sub", forward slashes allowed) from `value` when it is not
// blank, else from the separate parts. Throws ValueError with one fixed message: "SMB path must
// include a server and share name.", "SMB server name or IP address is invalid.", "SMB share
// name is invalid." or "SMB subfolder contains invalid characters.".
SmbDestination parse_smb_path(std::string_view value = "", std::string_view host = "", std::string_view share = "",
                              std::string_view subfolder = "");

// True for a dotted-quad IPv4 address (octets 0-255 without leading zeros) or a host name of
// ASCII letters, digits, dots and hyphens that starts with a letter or digit and has no empty
// label between dots; 1 to 253 characters after trimming.
bool validate_device_host(std::string_view host);

}  // namespace quorvan
