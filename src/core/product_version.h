#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors.h"

namespace quorvan {

// The product's fixed Windows Installer upgrade code (lower-case hyphenated form).
inline constexpr std::string_view MSI_UPGRADE_CODE = "3f9c2a71-8d4e-4b6a-9e15-c07d2b48a6f3";
inline constexpr std::string_view VERSION_FILE_NAME = "version.json";

class VersionError : public ValueError {
 public:
  using ValueError::ValueError;
};

// MAJOR.MINOR.PATCH within Windows Installer limits (255.255.65535).
struct ProductVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  // Throws VersionError "Version must be MAJOR.MINOR.PATCH." or
  // "Version is outside Windows Installer limits.".
  static ProductVersion parse(std::string_view text);
  std::string text() const;

  auto operator<=>(const ProductVersion&) const = default;
};

// The directory holding the program's data files: "resources" beside the executable when
// installed, else the source tree's resources directory.
std::filesystem::path resource_directory();

// Reads the version file on every call (no caching). Throws VersionError
// "Version source must contain exactly one string version." for a wrong document shape, and
// std::runtime_error / JSON errors for an unreadable or unparsable file.
ProductVersion current_version(const std::optional<std::filesystem::path>& path = std::nullopt);

// RFC 4122 version-5 UUID of "Quorvan AI Deskwright|{version}|x64" in the upgrade-code
// namespace, lower-case hyphenated.
std::string msi_product_code(const ProductVersion& version);

// The braced upper-case form that Windows Installer tables use.
std::string braced_upper_guid(std::string_view guid);

// RFC 4122 name-based UUID (version 5, SHA-1); namespace in hyphenated text form.
std::string uuid_v5(std::string_view namespace_uuid, std::string_view name);

}  // namespace quorvan
