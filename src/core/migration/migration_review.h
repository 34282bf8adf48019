#pragma once

// The review gate that imported legacy state raises: a marker file listing public issues, and
// the administrator's confirmation that replaces it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/strict_json.h"

namespace quorvan {

inline constexpr const char* MIGRATION_REVIEW_MARKER = "migration_review_required.json";
inline constexpr const char* MIGRATION_REVIEW_CONFIRMATION = "migration_review_confirmed.json";
// The public copy of the service's review state, in a directory every user can read:
// {"issues": [...], "review_required": true|false}.
inline constexpr const char* MIGRATION_REVIEW_STATUS = "migration_review_status.json";
inline constexpr std::int64_t MAXIMUM_LEGACY_JSON_BYTES = 65536;
inline constexpr std::size_t MAXIMUM_REVIEW_ISSUES = 256;

// One public issue: a legacy file name (or "address_books") and a short code.
struct MigrationIssue {
  std::string filename;
  std::string code;
  bool operator==(const MigrationIssue&) const = default;
};

// Members sorted, no white space, non-ASCII escaped, one line feed at the end.
std::string canonical_migration_json(const Json& value);

Json migration_issues_json(const std::vector<MigrationIssue>& issues);

// Whether anything (a dangling link included) is named like the marker in directory; nullopt
// when that cannot be told (the directory cannot be searched, as the service's cannot by users).
std::optional<bool> migration_review_marker_present(const std::filesystem::path& directory);

// True when the marker is present or its presence cannot be told: the gate is closed and the
// service runs no jobs and no counter reports.
bool migration_review_pending(const std::filesystem::path& directory);

// What a process of any user can know about the review.
struct MigrationReviewState {
  bool required = true;
  std::vector<MigrationIssue> issues;
};

// The review state of `service_directory`: read there when the marker's presence can be told,
// otherwise from the public status in `public_directory`. A state that cannot be read counts as
// a review required, without issues.
MigrationReviewState read_migration_review_state(const std::filesystem::path& service_directory,
                                                 const std::filesystem::path& public_directory);

// Writes the public status of `service_directory`'s review into `public_directory`, readable by
// everyone, when it differs from what is there. Only the issues' file names and codes are
// copied. Throws on failure.
void publish_migration_review_status(const std::filesystem::path& service_directory,
                                     const std::filesystem::path& public_directory);

// The marker's issues; empty when there is no usable marker (missing, unreadable, malformed,
// more than 256 issues, or an issue that is not exactly two printable texts of 1-256 characters).
std::vector<MigrationIssue> read_migration_review(const std::filesystem::path& directory);

// Issues already confirmed by an earlier review (same rules as the marker; empty when none).
std::vector<MigrationIssue> read_confirmed_migration_issues(const std::filesystem::path& directory);

// Reads the issues; when a marker exists, writes the confirmation {"issues": ..., "reviewed": true}
// as a new file and then removes the marker. Any failure (an existing confirmation included)
// propagates and leaves the marker in place.
std::vector<MigrationIssue> complete_migration_review(const std::filesystem::path& directory);

}  // namespace quorvan
