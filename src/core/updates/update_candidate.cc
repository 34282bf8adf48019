/*
 * Picks the managed installer record out of a release manifest and turns it into a typed
 * candidate. parse_authenticated_msi_candidate first finds the single matching entry, then checks
 * its key set, parses version and GUIDs, and finally tests the remaining values together. Several
 * expected values are derived from the parsed version, so the record has to agree with itself as
 * well as with the constants. The order of these stages decides which UpdateError a record with
 * several faults gets.
 */
#include "core/updates/update_candidate.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvan {
namespace {

constexpr const char* INVALID_METADATA = "Authenticated update manifest has invalid metadata.";
constexpr const char* NOT_ONE_MSI = "Authenticated update manifest must contain exactly one managed MSI.";
constexpr const char* INVALID_MSI_METADATA = "Authenticated update manifest has invalid MSI metadata.";
constexpr const char* INVALID_MSI_IDENTITY = "Authenticated update manifest has invalid MSI identity.";

constexpr std::array<std::string_view, 11> RECORD_KEYS = {
    "artifactId", "version",      "fileName",    "sizeBytes",   "sha256",     "signed",
    "architecture", "productName", "contentType", "productCode", "upgradeCode",
};

// Object keys are distinct, so an equal count plus the presence of each listed key leaves no room
// for an extra one.
bool has_exactly_record_keys(const Json& record) {
  if (record.size() != RECORD_KEYS.size()) return false;
  return std::all_of(RECORD_KEYS.begin(), RECORD_KEYS.end(),
                     [&](std::string_view key) { return record.contains(std::string(key)); });
}

// Entries that are not objects or carry another artifactId are passed over without an error, so a
// manifest may list other downloads too.
bool is_managed_record(const Json& element) {
  if (!element.is_object()) return false;
  auto found = element.find("artifactId");
  return found != element.end() && found->is_string() && *found == MANAGED_ARTIFACT_ID;
}

bool text_equals(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

}  // namespace

std::string canonical_installer_name(const ProductVersion& version) {
  return "Quorvan_AI_Deskwright_Setup_" + version.text() + "_x64.msi";
}

// Lower-case digits are refused because digests are later compared as plain text with the output
// of Sha256Stream::upper_hex.
bool is_upper_sha256(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

AuthenticatedMsiCandidate parse_authenticated_msi_candidate(const Json& manifest, const ProductVersion& installed) {
  if (!manifest.is_object()) throw UpdateError(INVALID_METADATA);
  auto downloads = manifest.find("downloads");
  if (downloads == manifest.end() || !downloads->is_array()) throw UpdateError(INVALID_METADATA);
  const Json* record = nullptr;
  for (const Json& element : *downloads) {
    if (!is_managed_record(element)) continue;
    // The search goes on after the first match so that a second managed record is noticed; no
    // match at all gives the same error below.
    if (record) throw UpdateError(NOT_ONE_MSI);
    record = &element;
  }
  if (!record) throw UpdateError(NOT_ONE_MSI);
  // Must come before the lookups below: operator[] on a const JSON object requires that the key
  // exists.
  if (!has_exactly_record_keys(*record)) throw UpdateError(INVALID_MSI_METADATA);
  const Json& r = *record;

  AuthenticatedMsiCandidate candidate;
  std::optional<Uuid> product_code, upgrade_code;
  try {
    // Thrown as a VersionError so that a version of the wrong type ends in the same handler as one
    // that does not parse. GUIDs of the wrong type leave their optional empty and are caught after
    // the block.
    if (!r["version"].is_string()) throw VersionError("version is not text");
    candidate.version = ProductVersion::parse(r["version"].get_ref<const std::string&>());
    if (r["productCode"].is_string()) product_code = Uuid::parse(r["productCode"].get_ref<const std::string&>());
    if (r["upgradeCode"].is_string()) upgrade_code = Uuid::parse(r["upgradeCode"].get_ref<const std::string&>());
  } catch (const VersionError&) {
    throw UpdateError(INVALID_MSI_IDENTITY);
  }
  if (!product_code || !upgrade_code) throw UpdateError(INVALID_MSI_IDENTITY);

  candidate.file_name = canonical_installer_name(candidate.version);
  // Zero doubles as the mark for an unusable size: a negative number or a non-number leaves
  // size_bytes at 0, which the lower bound rejects. The upper bound is inclusive, so 4294967296
  // passes and 4294967297 does not.
  const Json& size = r["sizeBytes"];
  std::uint64_t size_bytes = 0;
  if (size.is_number_unsigned())
    size_bytes = size.get<std::uint64_t>();
  else if (size.is_number_integer() && size.get<std::int64_t>() > 0)
    size_bytes = static_cast<std::uint64_t>(size.get<std::int64_t>());
  bool size_ok = size_bytes >= 1 && size_bytes <= MAX_UPDATE_PACKAGE_BYTES;  // floats and booleans stay 0
  // The type tests stand before get_ref, which throws on another type, and && stops at the first
  // failure. A version equal to the installed one is refused, "signed" must be present as false,
  // and the product code must be the one msi_product_code gives for this version.
  bool valid = candidate.version > installed && text_equals(r["fileName"], candidate.file_name) && size_ok &&
               r["sha256"].is_string() && is_upper_sha256(r["sha256"].get_ref<const std::string&>()) &&
               r["signed"].is_boolean() && r["signed"] == false && text_equals(r["architecture"], "x64") &&
               text_equals(r["productName"], "Quorvan AI Deskwright") &&
               text_equals(r["contentType"], "application/x-msi") &&
               *product_code == *Uuid::parse(msi_product_code(candidate.version)) &&
               upgrade_code->text() == MSI_UPGRADE_CODE;
  if (!valid) throw UpdateError(INVALID_MSI_METADATA);

  candidate.size_bytes = size_bytes;
  candidate.sha256 = r["sha256"].get<std::string>();
  // The fixed values can be written directly, since the checks above have already matched the
  // record against them.
  candidate.is_signed = false;
  candidate.architecture = "x64";
  candidate.product_name = "Quorvan AI Deskwright";
  candidate.product_code = *product_code;
  candidate.upgrade_code = *upgrade_code;
  return candidate;
}

}  // namespace quorvan
