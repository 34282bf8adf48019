#pragma once

// The one managed installer record of an authenticated release manifest.

#include <cstdint>
#include <string>

#include "core/product_version.h"
#include "core/strict_json.h"
#include "core/updates/update_errors.h"
#include "core/uuid.h"

namespace quorvan {

inline constexpr const char* MANAGED_ARTIFACT_ID = "quorvan-ai-deskwright-windows-installer";
inline constexpr std::uint64_t MAX_UPDATE_PACKAGE_BYTES = 4294967296;

struct AuthenticatedMsiCandidate {
  ProductVersion version;
  std::string file_name;  // canonical: Quorvan_AI_Deskwright_Setup_{version}_x64.msi
  std::uint64_t size_bytes = 0;
  std::string sha256;     // 64 upper-case hexadecimal characters
  bool is_signed = false;
  std::string architecture;
  std::string product_name;
  Uuid product_code;
  Uuid upgrade_code;

  bool operator==(const AuthenticatedMsiCandidate&) const = default;
};

// The canonical installer file name of a version.
std::string canonical_installer_name(const ProductVersion& version);

// True for exactly 64 upper-case hexadecimal characters.
bool is_upper_sha256(const std::string& text);

// Selects and checks the managed record of `manifest` against the installed version. Throws
// UpdateError, first failure wins:
//   "Authenticated update manifest has invalid metadata."        no object with a "downloads" list
//   "Authenticated update manifest must contain exactly one managed MSI."
//   "Authenticated update manifest has invalid MSI metadata."    not exactly the eleven members,
//                                                                or any member rule (including a
//                                                                version not above `installed`)
//   "Authenticated update manifest has invalid MSI identity."    version or GUIDs unparsable
AuthenticatedMsiCandidate parse_authenticated_msi_candidate(const Json& manifest, const ProductVersion& installed);

}  // namespace quorvan
