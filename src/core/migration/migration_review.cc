/*
 * Keeps the state of a migration review in small JSON files and moves it from marker to
 * confirmation. A marker in the service directory means a review is required; completing the
 * review writes the confirmation first and removes the marker last. Publishing copies the marker's
 * state to a public status file, which readers fall back on when they cannot look for the marker
 * itself. Readers turn a malformed file into an empty result, while the functions that write let
 * their failures propagate.
 */
#include "core/migration/migration_review.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/unicode_text.h"
#include "platform/atomic_file.h"
#include "platform/path_entry.h"
#include "platform/safe_file.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// A deep copy with members in byte order, which for UTF-8 is code-point order.
nlohmann::json sorted(const Json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // The default nlohmann::json object is an ordered map, so inserting the members sorts them:
    // {"b":1,"a":2} comes out as {"a":2,"b":1}. Recursion does the same at each depth.
    for (const auto& [key, child] : value.items()) out[key] = sorted(child);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    // Array elements keep their order, since only object members may be rearranged without
    // changing the meaning.
    for (const auto& child : value) out.push_back(sorted(child));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  // Must precede the signed case, because is_number_integer is also true for unsigned values and a
  // large one would not fit std::int64_t.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return nullptr;
}

bool is_issue_text(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  auto length = code_point_length(text);
  // The limits count code points, not bytes, so 256 characters can take up to 1024 bytes in UTF-8.
  return length && *length >= 1 && *length <= 256 && is_printable_text(text);
}

// The issues of a review file, or nothing when it is missing or not a valid list. The
// confirmation carries "reviewed": true beside the list.
std::optional<std::vector<MigrationIssue>> read_issue_file(const fs::path& path, bool confirmation) {
  // Read failures and parse failures end in the same empty result as a wrong structure, so callers
  // need no error handling of their own.
  try {
    Json document = read_strict_json(read_regular_file_without_following_links(path, MAXIMUM_LEGACY_JSON_BYTES));
    // The exact member count together with the presence tests refuses unknown members: one member
    // for a marker, two for a confirmation.
    if (!document.is_object() || document.size() != (confirmation ? 2u : 1u) || !document.contains("issues"))
      return std::nullopt;
    // Only the JSON boolean true passes; 1 and "true" compare unequal.
    if (confirmation && (!document.contains("reviewed") || document["reviewed"] != true)) return std::nullopt;
    const Json& list = document["issues"];
    if (!list.is_array() || list.size() > MAXIMUM_REVIEW_ISSUES) return std::nullopt;
    std::vector<MigrationIssue> issues;
    for (const Json& issue : list) {
      // One bad issue rejects the whole list, so a caller does not get a partial one.
      if (!issue.is_object() || issue.size() != 2 || !issue.contains("filename") || !issue.contains("code") ||
          !is_issue_text(issue["filename"]) || !is_issue_text(issue["code"]))
        return std::nullopt;
      issues.push_back({issue["filename"].get<std::string>(), issue["code"].get<std::string>()});
    }
    return issues;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A lookup that fails counts as absent here, unlike in migration_review_pending, where it counts
// as present.
bool entry_present(const fs::path& path) { return entry_present_without_following(path) == true; }

// Present, absent, or nullopt when the lookup itself fails (no search right, I/O error).
std::optional<bool> entry_state(const fs::path& path) { return entry_present_without_following(path); }

constexpr std::int64_t MAXIMUM_REVIEW_STATUS_BYTES = MAXIMUM_LEGACY_JSON_BYTES;

// The public status, or nothing when it is missing or not exactly as written.
std::optional<MigrationReviewState> read_status_file(const fs::path& path) {
  try {
    Json document =
        read_strict_json(read_regular_file_without_following_links(path, MAXIMUM_REVIEW_STATUS_BYTES));
    // The flag must be a real boolean, because the get<bool> below would throw for another type.
    if (!document.is_object() || document.size() != 2 || !document.contains("issues") ||
        !document.contains("review_required") || !document["review_required"].is_boolean())
      return std::nullopt;
    // The issues follow the marker's own rules.
    const Json& list = document["issues"];
    if (!list.is_array() || list.size() > MAXIMUM_REVIEW_ISSUES) return std::nullopt;
    MigrationReviewState state;
    state.required = document["review_required"].get<bool>();
    for (const Json& issue : list) {
      if (!issue.is_object() || issue.size() != 2 || !issue.contains("filename") || !issue.contains("code") ||
          !is_issue_text(issue["filename"]) || !is_issue_text(issue["code"]))
        return std::nullopt;
      state.issues.push_back({issue["filename"].get<std::string>(), issue["code"].get<std::string>()});
    }
    return state;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string canonical_migration_json(const Json& value) {
  try {
    // Indent -1 keeps the text on one line, true escapes non-ASCII characters, and strict makes
    // invalid UTF-8 throw type_error, which is turned into JsonWriteError below.
    return sorted(value).dump(-1, ' ', true, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::type_error&) {
    throw JsonWriteError();
  }
}

Json migration_issues_json(const std::vector<MigrationIssue>& issues) {
  Json list = Json::array();
  for (const auto& issue : issues) list.push_back(Json{{"filename", issue.filename}, {"code", issue.code}});
  return list;
}

std::optional<bool> migration_review_marker_present(const fs::path& directory) {
  return entry_state(directory / MIGRATION_REVIEW_MARKER);
}

bool migration_review_pending(const fs::path& directory) {
  // An unknown answer becomes true, so a failed lookup keeps the gate closed.
  return migration_review_marker_present(directory).value_or(true);
}

MigrationReviewState read_migration_review_state(const fs::path& service_directory, const fs::path& public_directory) {
  std::optional<bool> present = migration_review_marker_present(service_directory);
  // Tests whether the lookup gave an answer, not whether the marker exists. A found but malformed
  // marker still yields required = true, with an empty issue list.
  if (present) {
    MigrationReviewState state;
    state.required = *present;
    if (*present) state.issues = read_migration_review(service_directory);
    return state;
  }
  // The default state has required = true, so a missing or malformed status file cannot open the
  // gate.
  return read_status_file(public_directory / MIGRATION_REVIEW_STATUS).value_or(MigrationReviewState{});
}

void publish_migration_review_status(const fs::path& service_directory, const fs::path& public_directory) {
  std::optional<bool> present = migration_review_marker_present(service_directory);
  // An unknown state is not published. errno is read straight after the lookup, and EIO stands in
  // when it is zero so that the error carries a code.
  if (!present) throw OsError("cannot look for the review marker", errno ? errno : EIO);
  Json status = Json::object();
  status["review_required"] = *present;
  status["issues"] = migration_issues_json(*present ? read_migration_review(service_directory)
                                                    : std::vector<MigrationIssue>{});
  std::string text = canonical_migration_json(status);
  fs::path path = public_directory / MIGRATION_REVIEW_STATUS;
  try {
    // Canonical text makes equal states equal byte for byte, so an unchanged status needs no
    // write.
    if (read_regular_file_without_following_links(path, MAXIMUM_REVIEW_STATUS_BYTES) == text) return;
  } catch (const std::exception&) {
    // Missing or unreadable: written below.
  }
  fs::create_directories(public_directory);
  // Mode 0644 lets every user read the file while only its owner can write it.
  write_file_atomically(path, text, WriteMode::replace_existing, fs::perms(0644));
}

std::vector<MigrationIssue> read_migration_review(const fs::path& directory) {
  fs::path marker = directory / MIGRATION_REVIEW_MARKER;
  if (!entry_present(marker)) return {};
  return read_issue_file(marker, false).value_or(std::vector<MigrationIssue>{});
}

std::vector<MigrationIssue> read_confirmed_migration_issues(const fs::path& directory) {
  fs::path confirmation = directory / MIGRATION_REVIEW_CONFIRMATION;
  if (!entry_present(confirmation)) return {};
  return read_issue_file(confirmation, true).value_or(std::vector<MigrationIssue>{});
}

std::vector<MigrationIssue> complete_migration_review(const fs::path& directory) {
  // The issues have to be read while the marker still exists, since it is their source. A
  // malformed marker gives an empty list and can still be confirmed.
  std::vector<MigrationIssue> issues = read_migration_review(directory);
  fs::path marker = directory / MIGRATION_REVIEW_MARKER;
  if (!entry_present(marker)) return issues;
  Json confirmation = Json::object();
  confirmation["issues"] = migration_issues_json(issues);
  confirmation["reviewed"] = true;
  // This must come before the removal: if the write throws, for instance because a confirmation
  // already exists, the marker stays and the review remains pending.
  write_new_file_without_overwrite(directory / MIGRATION_REVIEW_CONFIRMATION, canonical_migration_json(confirmation));
  remove_file_entry(marker, "the review marker");
  return issues;
}

}  // namespace quorvan
