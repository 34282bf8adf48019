/*
 * Turns the text values of an installer record into an InstallerIdentity, or throws
 * InstallerIdentityError with a code for the value that failed. check_installer_record parses both
 * GUIDs and the version, hands the location to check_location, then compares the parsed GUIDs with
 * what is expected. check_location tests the spelling itself first, because same_windows_path
 * compares normalized texts and would accept several spellings of one directory.
 */
#include "core/updates/installer_record_check.h"

#include <cctype>
#include <vector>

#include "core/unicode_text.h"

namespace quorvan {
namespace {

[[noreturn]] void fail(const char* code) { throw InstallerIdentityError(code); }

// The braces sit at 0 and 37, so the 8-4-4-4-12 digit groups put the dashes at 9, 14, 19 and 24.
bool is_braced_guid(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The shape test runs before Uuid::parse, so the accepted form does not depend on what else the
// parser takes.
Uuid braced_uuid(const std::string& text, const char* code) {
  if (!is_braced_guid(text)) fail(code);
  auto uuid = Uuid::parse(std::string_view(text).substr(1, 36));
  if (!uuid) fail(code);
  return *uuid;
}

// A drive ("c:") or share ("\\server\share") prefix of a path with backslashes, else empty.
std::string_view path_anchor(std::string_view text) {
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
    return text.substr(0, 2);
  if (text.rfind("\\\\", 0) == 0) {
    std::size_t server_end = text.find('\\', 2);
    if (server_end == std::string_view::npos) return text;
    std::size_t share_end = text.find('\\', server_end + 1);
    return text.substr(0, share_end == std::string_view::npos ? text.size() : share_end);
  }
  return {};
}

// The location rule: rooted, backslashes only, no empty, "." or ".." component, and the same
// path as the install root.
void check_location(const std::string& text, std::string_view install_root) {
  bool drive_rooted = text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
                      text[2] == '\\';
  bool backslash_rooted = !text.empty() && text[0] == '\\';
  if (text.empty() || strip_unicode_space(text) != text || text.find('/') != std::string::npos ||
      !(drive_rooted || backslash_rooted) || text.rfind("\\\\", 0) == 0)
    fail("install_location_invalid");
  // Trailing backslashes are dropped before the split, so "C:\App\" passes while "C:\App\\Bin" has
  // an empty part and fails. "C:\" becomes "C:", which ends before index 3, so the loop does not
  // run.
  std::string trimmed = text;
  while (trimmed.size() > 1 && trimmed.back() == '\\') trimmed.pop_back();
  std::size_t at = drive_rooted ? 3 : 1;
  while (at < trimmed.size()) {
    std::size_t end = trimmed.find('\\', at);
    if (end == std::string::npos) end = trimmed.size();
    std::string_view part = std::string_view(trimmed).substr(at, end - at);
    if (part.empty() || part == "." || part == "..") fail("install_location_noncanonical");
    at = end + 1;
  }
  if (!same_windows_path(trimmed, install_root)) fail("install_location_noncanonical");
}

}  // namespace

std::string canonical_windows_path_text(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '/') c = '\\';
  // Slashes are already converted, so "//?/" forms match too. The UNC form is tested first because
  // "\\?\" is a prefix of it: "\\?\UNC\srv\share" must become "\\srv\share", not "UNC\srv\share".
  if (text.rfind("\\\\?\\UNC\\", 0) == 0) {
    text = "\\\\" + text.substr(8);
  } else if (text.rfind("\\\\?\\", 0) == 0) {
    text = text.substr(4);
  }
  std::string anchor(path_anchor(text));
  std::string_view rest = std::string_view(text).substr(anchor.size());
  bool rooted = !rest.empty() && rest.front() == '\\';
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = rest.find('\\', at);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(at, end - at);
    // With no part left to remove, ".." is dropped under a root but kept in a relative path:
    // "C:\a\..\..\B" gives "c:\b", while "..\B" gives "..\b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out = anchor;
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return to_lower(out);
}

bool same_windows_path(std::string_view a, std::string_view b) {
  return canonical_windows_path_text(a) == canonical_windows_path_text(b);
}

InstallerIdentity check_installer_record(const InstallerRecord& record, std::string_view install_root) {
  InstallerIdentity identity;
  Uuid product_code = braced_uuid(record.product_code, "product_code_invalid");
  Uuid upgrade_code = braced_uuid(record.upgrade_code, "upgrade_code_invalid");
  try {
    identity.product_version = ProductVersion::parse(record.product_version);
  } catch (const VersionError&) {
    fail("product_version_invalid");
  }
  check_location(record.install_location, install_root);
  // These comparisons follow the location check, so a record with a bad location and a foreign
  // upgrade code reports the location.
  if (product_code == Uuid{}) fail("product_code_invalid");
  if (upgrade_code != Uuid::parse(EXPECTED_UPGRADE_CODE)) fail("upgrade_code_invalid");
  identity.product_code = product_code.text();
  identity.upgrade_code = upgrade_code.text();
  // The u8string makes the path constructor read the bytes as UTF-8 instead of the platform's
  // narrow encoding.
  identity.install_location = std::filesystem::path(std::u8string(install_root.begin(), install_root.end()));
  return identity;
}

}  // namespace quorvan
