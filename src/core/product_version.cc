/*
 * Parses and reads the product version, finds the directory of the program's data files, and
 * derives installer GUIDs. current_version reads the version file, by default from
 * resource_directory, and passes its string to ProductVersion::parse; msi_product_code hashes a
 * version's text with uuid_v5. use_installed_resources_only sets a process-wide flag that nothing
 * here clears, so it must be called before the first lookup it should affect.
 */
#include "core/product_version.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/resource_lookup.h"
#include "core/strict_json.h"
#include "platform/executable_image.h"
#include "platform/system_crypto.h"

namespace quorvan {
namespace {

const char* const SHAPE_MESSAGE = "Version must be MAJOR.MINOR.PATCH.";
const char* const LIMITS_MESSAGE = "Version is outside Windows Installer limits.";
const char* const SOURCE_MESSAGE = "Version source must contain exactly one string version.";

// One field: "0" or [1-9][0-9]*; returns false on any other shape. A long field saturates
// above every limit instead of overflowing, so it is reported as out of limits.
bool parse_field(std::string_view field, std::uint64_t& value) {
  if (field.empty()) return false;
  if (field.size() > 1 && field[0] == '0') return false;
  value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    // Stops growing at seven digits: "99999999999" stays at 9999999, above the largest limit of
    // 65535. The loop goes on, so a later non-digit is still a shape error.
    if (value < 1000000) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

ProductVersion ProductVersion::parse(std::string_view text) {
  std::array<std::uint64_t, 3> fields{};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = i < 2 ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) throw VersionError(SHAPE_MESSAGE);
    if (!parse_field(text.substr(start, end - start), fields[i])) throw VersionError(SHAPE_MESSAGE);
    start = end + 1;
  }
  if (fields[0] > 255 || fields[1] > 255 || fields[2] > 65535) throw VersionError(LIMITS_MESSAGE);
  return ProductVersion{static_cast<std::uint32_t>(fields[0]), static_cast<std::uint32_t>(fields[1]),
                        static_cast<std::uint32_t>(fields[2])};
}

std::string ProductVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

std::atomic<bool> installed_resources_only{false};

// Compares path elements without touching the disk, so both paths must be canonical first.
// /build2/app against /build gives ../build2/app and is outside; a path equal to the directory
// gives "." and counts as inside.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& directory) {
  auto relative = path.lexically_relative(directory);
  return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

}  // namespace

std::filesystem::path resource_directory_for(const ResourceLookup& lookup) {
  std::error_code error;
  const std::filesystem::path beside = lookup.executable.parent_path() / "resources";
  if (std::filesystem::is_regular_file(beside / VERSION_FILE_NAME, error)) return beside;
  // The source tree is used only when this test and the ones below all pass. Otherwise the answer
  // is the directory beside the executable, even if no version file is there.
  if (lookup.service || lookup.build_directory.empty() || lookup.executable.empty()) return beside;
  auto executable = std::filesystem::weakly_canonical(lookup.executable, error);
  if (error) return beside;
  auto build = std::filesystem::weakly_canonical(lookup.build_directory, error);
  if (error || !lies_within(executable, build)) return beside;
  if (!run_by_its_owner(executable)) return beside;
  return lookup.source_resources;
}

std::filesystem::path resource_directory() {
  std::error_code error;
  ResourceLookup lookup;
  if (auto executable = running_executable_path()) lookup.executable = *executable;
  lookup.build_directory = QUORVAN_BUILD_DIR;
  lookup.source_resources = QUORVAN_SOURCE_RESOURCE_DIR;
  lookup.service = installed_resources_only.load();
  return resource_directory_for(lookup);
}

void use_installed_resources_only() { installed_resources_only.store(true); }

ProductVersion current_version(const std::optional<std::filesystem::path>& path) {
  std::filesystem::path file = path ? *path : resource_directory() / VERSION_FILE_NAME;
  std::string bytes = read_file_capped(file, 4096);
  Json document = read_strict_json(bytes);
  // The object and key tests must come before the indexing. An extra key is refused just like a
  // missing one.
  if (!document.is_object() || document.size() != 1 || !document.contains("version") ||
      !document["version"].is_string())
    throw VersionError(SOURCE_MESSAGE);
  return ProductVersion::parse(document["version"].get<std::string>());
}

std::string uuid_v5(std::string_view namespace_uuid, std::string_view name) {
  std::vector<unsigned char> data;
  for (std::size_t i = 0; i < namespace_uuid.size(); ++i) {
    if (namespace_uuid[i] == '-') continue;
    int high = hex_value(namespace_uuid[i]);
    // Digits are read in pairs, with hyphens accepted only between pairs; a lone last digit or a
    // hyphen inside a pair makes low -1 and throws.
    int low = i + 1 < namespace_uuid.size() ? hex_value(namespace_uuid[i + 1]) : -1;
    if (high < 0 || low < 0) throw ValueError("invalid namespace UUID");
    data.push_back(static_cast<unsigned char>(high * 16 + low));
    ++i;
  }
  if (data.size() != 16) throw ValueError("invalid namespace UUID");
  data.insert(data.end(), name.begin(), name.end());
  auto digest = sha1_digest(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // Sets the version and variant bits: 0xAB in byte 6 becomes 0x5B, and 0xFF in byte 8 becomes
  // 0xBF. Only the first 16 digest bytes are printed below.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string out;
  char buffer[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    std::snprintf(buffer, sizeof buffer, "%02x", digest[i]);
    out += buffer;
  }
  return out;
}

std::string msi_product_code(const ProductVersion& version) {
  // Changing any part of this text changes the product code of every version.
  return uuid_v5(MSI_UPGRADE_CODE, "Quorvan AI Deskwright|" + version.text() + "|x64");
}

// The input is not checked, and braces are added even if it already has them.
std::string braced_upper_guid(std::string_view guid) {
  std::string out = "{";
  for (char c : guid) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  out.push_back('}');
  return out;
}

}  // namespace quorvan
