#pragma once

// Copy-only migration of the state that earlier releases kept in one flat, user-changeable
// directory. Each legacy file is read without following links, checked against a closed
// schema, and written in canonical form only where nothing exists yet; legacy files are never
// changed, moved or deleted. Imported jobs and counter targets arrive disabled and raise the
// review gate (see migration_review.h) before they are written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/migration/migration_review.h"
#include "core/runtime_paths.h"

namespace quorvan {

inline constexpr const char* LEGACY_SOURCE_SUFFIX = ".LegacySource";
inline constexpr std::int64_t MAXIMUM_LEGACY_PROFILE_BYTES = 262144;
inline constexpr std::int64_t MAXIMUM_LEGACY_LOG_BYTES = 2147483648;
// Deeper documents are refused as invalid JSON; real legacy documents nest four levels at most.
inline constexpr std::size_t MAXIMUM_LEGACY_JSON_DEPTH = 512;

struct LegacyStateMigrationResult {
  std::vector<std::filesystem::path> copied;            // destinations written, the marker included
  std::vector<std::filesystem::path> skipped;           // destinations that already existed
  std::vector<std::filesystem::path> retained_sources;  // legacy paths found, all left untouched
  bool review_required = false;
  std::vector<std::string> warnings;  // "{filename}:{code}", no duplicates
  bool gate_established = true;       // false when a needed review marker could not be written
};

// The sibling of the machine state root named like it plus ".LegacySource" when anything (a
// link included) exists there; otherwise the machine state root itself.
std::filesystem::path default_legacy_state_root(const OptionalBase& program_data = std::nullopt);

// "service_config.json" and "counter_target.json" (each imported disabled, behind the review
// gate), "counter_status.json" and "service.log", from legacy_root into destination.
// machine_center_origin is the one origin a legacy job or target may name. Never throws for
// problems with legacy data; each becomes an issue and the next file is tried.
LegacyStateMigrationResult migrate_legacy_service_state(const std::filesystem::path& legacy_root,
                                                        const std::filesystem::path& destination,
                                                        std::string_view machine_center_origin);

// "machine_profile.json" and the "address_books" tree, from legacy_root into destination.
LegacyStateMigrationResult migrate_legacy_shared_state(const std::filesystem::path& legacy_root,
                                                       const std::filesystem::path& destination,
                                                       std::string_view machine_center_origin);

// The two migrations between their default roots (legacy root, service or shared state root).
// Throws RuntimePathError when the roots cannot be computed.
LegacyStateMigrationResult migrate_default_legacy_service_state(std::string_view machine_center_origin,
                                                                const OptionalBase& program_data = std::nullopt);
LegacyStateMigrationResult migrate_default_legacy_shared_state(std::string_view machine_center_origin,
                                                               const OptionalBase& program_data = std::nullopt);

}  // namespace quorvan
