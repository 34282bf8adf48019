/*
 * Brings legacy state into a destination directory through one MigrationRun per call. JSON
 * documents are checked first and held as pending writes, and problems are collected as issues
 * along the way. Committing a gated document first puts the review marker in place, and the marker
 * lists the unconfirmed issues known at that moment. finish() must come last, because it raises
 * the marker for issues that no gated commit has covered and settles the result. Targets that
 * already exist are left as they are, so a repeated run fills in only what is still absent.
 */
#include "core/migration/legacy_migration.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>

#include "core/machine_center/address_book_inventory.h"
#include "core/migration/legacy_state_rules.h"
#include "core/automation/printer_config_schema.h"
#include "core/unicode_text.h"
#include "platform/path_entry.h"
#include "platform/safe_file.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

constexpr const char* SERVICE_CONFIG = "service_config.json";
constexpr const char* COUNTER_TARGET = "counter_target.json";
constexpr const char* COUNTER_STATUS = "counter_status.json";
constexpr const char* SERVICE_LOG = "service.log";
constexpr const char* MACHINE_PROFILE = "machine_profile.json";
constexpr const char* ADDRESS_BOOKS = "address_books";
constexpr const char* REVIEW_REQUIRED = "review_required";

// Anything at path, a dangling link included.
bool entry_present(const fs::path& path) { return entry_present_without_following(path) == true; }

// A source is looked at unless it is plainly absent; a path that cannot even be looked up
// (for example for lack of rights) is tried, so that the failure is reported.
bool source_present(const fs::path& path) { return entry_present_without_following(path) != false; }

// A legacy document problem that becomes one issue code.
struct LegacyFileIssue {
  std::string code;
};

// Scans the text without parsing it, counting open brackets outside strings. With a limit of 1,
// "[[" is refused at the second bracket, while a bracket inside a quoted string counts for
// nothing, even after an escaped quote. Mismatched brackets are left for the JSON reader to
// refuse.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // A stray closing bracket at depth 0 must not decrement, since the unsigned counter would
      // wrap to a huge value and the next opening bracket would bring it back to 0.
      if (depth > 0) --depth;
    }
  }
  return false;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strict UTF-8, then JSON with repeated member names refused.
Json decode_legacy_json(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) throw LegacyFileIssue{"invalid_encoding"};
  // Earlier releases' reader accepted white space before the value.
  while (!bytes.empty() && is_json_space(bytes.front())) bytes.remove_prefix(1);
  if (nests_deeper_than(bytes, MAXIMUM_LEGACY_JSON_DEPTH)) throw LegacyFileIssue{"invalid_json"};
  try {
    return read_strict_json(bytes);
  } catch (const JsonReadError&) {
  }
  // The second reading only tells two failures apart and its value is dropped: if it fails too,
  // the code is "invalid_json"; if it succeeds, repeated names were the obstacle and the code is
  // "duplicate_key".
  try {
    read_strict_json(bytes, true);
  } catch (const JsonReadError&) {
    throw LegacyFileIssue{"invalid_json"};
  }
  throw LegacyFileIssue{"duplicate_key"};
}

void add_unique(std::vector<fs::path>& list, const fs::path& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

// Holds the state of one migration: the issues that decide the gate and the result handed to the
// caller. Confirmed issues are read once, on construction, so a confirmation made during the run
// is not noticed.
class MigrationRun {
 public:
  MigrationRun(fs::path legacy_root, fs::path destination)
      : legacy_root_(std::move(legacy_root)), destination_(std::move(destination)),
        already_confirmed_(read_confirmed_migration_issues(destination_)) {}

  using Check = std::function<Json(const Json&)>;

  // A checked legacy document waiting to be written.
  struct PendingWrite {
    std::string name;
    fs::path target;
    Json value;
    bool gated;  // imported state that must not appear before the review marker
  };

  // Reads and checks one legacy JSON file; answers what to write, if anything.
  std::optional<PendingWrite> check_json(const char* name, std::int64_t maximum, const Check& check,
                                         const char* review_code) {
    fs::path source = legacy_root_ / name;
    fs::path target = destination_ / name;
    if (!source_present(source)) return std::nullopt;
    add_unique(result_.retained_sources, source);
    // An existing target wins before the legacy file is opened, so a document imported by an
    // earlier run is neither read nor reported as an issue again.
    if (entry_present(target)) {
      add_unique(result_.skipped, target);
      return std::nullopt;
    }
    Json checked;
    try {
      Json raw = decode_legacy_json(read_regular_file_without_following_links(source, maximum));
      // The inner try surrounds the check alone, so "schema_invalid" stands only for a ValueError
      // from the check and not for one raised while reading.
      try {
        checked = check(raw);
      } catch (const ValueError&) {
        throw LegacyFileIssue{"schema_invalid"};
      }
    } catch (const LegacyFileIssue& issue) {
      record_issue(name, issue.code);
      return std::nullopt;
    } catch (const SafeFileError& error) {
      // The exception's text serves directly as the issue code.
      record_issue(name, error.what());
      return std::nullopt;
    } catch (const std::exception&) {
      record_issue(name, "read_failed");
      return std::nullopt;
    }
    // A successful import is recorded as an issue too. This is what closes the gate, and it has to
    // happen before the commit so that the marker lists it.
    if (review_code != nullptr) record_issue(name, review_code);
    return PendingWrite{name, target, std::move(checked), review_code != nullptr};
  }

  // Writes a checked document as a new canonical file; imported state only once the review
  // marker is in place.
  void commit(const std::optional<PendingWrite>& pending) {
    if (!pending) return;
    // Without a marker the document is not written. Its target stays absent, so a later run can
    // try the import again.
    if (pending->gated && !ensure_review_marker()) return;
    write_new(pending->name, pending->target,
              [&] { write_new_file_without_overwrite(pending->target, canonical_migration_json(pending->value)); });
  }

  // The log is copied without a check of its content and without the gate; a failure still becomes
  // an issue.
  void migrate_log() {
    fs::path source = legacy_root_ / SERVICE_LOG;
    fs::path target = destination_ / SERVICE_LOG;
    if (!source_present(source)) return;
    add_unique(result_.retained_sources, source);
    if (entry_present(target)) {
      add_unique(result_.skipped, target);
      return;
    }
    copy_file(SERVICE_LOG, source, target, MAXIMUM_LEGACY_LOG_BYTES);
  }

  // The whole tree is listed before the first copy, so a refused inventory leaves the destination
  // untouched. Existing targets are judged file by file, not by the top directory, which lets a
  // later run complete a partly copied tree.
  void migrate_address_books() {
    fs::path source = legacy_root_ / ADDRESS_BOOKS;
    fs::path target = destination_ / ADDRESS_BOOKS;
    if (!source_present(source)) return;
    add_unique(result_.retained_sources, source);
    std::vector<AddressBookFile> inventory;
    try {
      inventory = inventory_address_book_tree(source);
    } catch (const SafeFileError& error) {
      record_issue(ADDRESS_BOOKS, error.what());
      return;
    } catch (const AddressBookLimitError& error) {
      record_issue(ADDRESS_BOOKS, error.what());
      return;
    } catch (const std::exception&) {
      record_issue(ADDRESS_BOOKS, "inventory_failed");
      return;
    }
    for (const auto& file : inventory) {
      fs::path copy_target = target / file.relative;
      if (entry_present(copy_target)) {
        add_unique(result_.skipped, copy_target);
        continue;
      }
      // The size found by the inventory is the maximum for this copy. The first failure ends the
      // loop; files already copied stay.
      if (!copy_file(ADDRESS_BOOKS, source / file.relative, copy_target, file.size)) return;
    }
    // An empty legacy tree still gives an empty directory, which is not listed among the copied
    // paths.
    if (inventory.empty() && !entry_present(target)) {
      std::error_code error;
      fs::create_directories(target, error);
      if (error) record_issue(ADDRESS_BOOKS, "directory_create_failed");
    }
  }

  // A marker left by an earlier run keeps review_required true even when this run found nothing,
  // and so does an unconfirmed issue whose marker could not be written.
  LegacyStateMigrationResult finish() {
    bool marker_present = entry_present(marker_path());
    if (!unconfirmed_issues().empty() && !marker_present) marker_present = ensure_review_marker();
    result_.review_required = marker_present || !unconfirmed_issues().empty();
    return result_;
  }

 private:
  fs::path marker_path() const { return destination_ / MIGRATION_REVIEW_MARKER; }

  void warn(const std::string& filename, const std::string& code) {
    std::string warning = filename + ":" + code;
    if (std::find(result_.warnings.begin(), result_.warnings.end(), warning) == result_.warnings.end())
      result_.warnings.push_back(warning);
  }

  // Keeps the issue for the gate and also adds a warning, so a problem that was confirmed earlier
  // still shows in the result's warnings.
  void record_issue(const std::string& filename, const std::string& code) {
    MigrationIssue issue{filename, code};
    if (std::find(issues_.begin(), issues_.end(), issue) == issues_.end()) issues_.push_back(issue);
    warn(filename, code);
  }

  // Issues that an administrator has not confirmed yet. An import always counts as new; a
  // problem that was already confirmed (a broken legacy file is found again at every start)
  // does not close the gate again.
  std::vector<MigrationIssue> unconfirmed_issues() const {
    std::vector<MigrationIssue> open;
    // Example: a confirmed "invalid_json" for counter_status.json is left out here, but
    // "review_required" for service_config.json is kept even if the same pair was confirmed after
    // an earlier import.
    for (const auto& issue : issues_)
      if (issue.code == REVIEW_REQUIRED ||
          std::find(already_confirmed_.begin(), already_confirmed_.end(), issue) == already_confirmed_.end())
        open.push_back(issue);
    return open;
  }

  // True when the marker is in place afterwards. A marker is never rewritten.
  bool ensure_review_marker() {
    fs::path marker = marker_path();
    if (entry_present(marker)) return true;
    Json document = Json::object();
    // The list is a snapshot. Issues found after the marker is written reach the caller as
    // warnings but are not added to it.
    document["issues"] = migration_issues_json(unconfirmed_issues());
    try {
      write_new_file_without_overwrite(marker, canonical_migration_json(document));
      add_unique(result_.copied, marker);
      return true;
    } catch (const DestinationExistsError&) {
      // Another run wrote it first: the gate is in place all the same.
      return true;
    } catch (const std::exception&) {
      // Uses warn and not record_issue, so the failed marker does not itself become an issue to
      // confirm.
      warn(MIGRATION_REVIEW_MARKER, "write_failed");
      result_.gate_established = false;
      return false;
    }
  }

  // A target that appeared after the earlier presence check counts as skipped, not as a problem.
  void write_new(const std::string& filename, const fs::path& target, const std::function<void()>& write) {
    try {
      write();
      add_unique(result_.copied, target);
    } catch (const DestinationExistsError&) {
      add_unique(result_.skipped, target);
    } catch (const SafeFileError& error) {
      record_issue(filename, error.what());
    } catch (const std::exception&) {
      record_issue(filename, "write_failed");
    }
  }

  // True when the file was copied or found already present.
  bool copy_file(const std::string& filename, const fs::path& source, const fs::path& target,
                 std::int64_t maximum) {
    try {
      copy_regular_file_without_following_links(source, target, maximum);
      add_unique(result_.copied, target);
      return true;
    } catch (const DestinationExistsError&) {
      add_unique(result_.skipped, target);
      return true;
    } catch (const SafeFileError& error) {
      record_issue(filename, error.what());
    } catch (const std::exception&) {
      record_issue(filename, "copy_failed");
    }
    // False makes migrate_address_books stop; migrate_log ignores the answer, as it has nothing
    // further to copy.
    return false;
  }

  fs::path legacy_root_;
  fs::path destination_;
  // Initialized from destination_, so it must stay declared after it: members are initialized in
  // declaration order.
  std::vector<MigrationIssue> already_confirmed_;
  std::vector<MigrationIssue> issues_;
  LegacyStateMigrationResult result_;
};

}  // namespace

fs::path default_legacy_state_root(const OptionalBase& program_data) {
  fs::path machine = machine_state_root(program_data);
  // A root /srv/app gives the sibling /srv/app.LegacySource. If that path cannot be looked up,
  // entry_present answers false and the machine root is used.
  fs::path staged = machine.parent_path() / (machine.filename().string() + LEGACY_SOURCE_SUFFIX);
  return entry_present(staged) ? staged : machine;
}

LegacyStateMigrationResult migrate_legacy_service_state(const fs::path& legacy_root, const fs::path& destination,
                                                        std::string_view machine_center_origin) {
  MigrationRun run(legacy_root, destination);
  std::string origin(machine_center_origin);
  // Everything is checked (and the log copied) first, so the review marker that precedes the
  // imported files lists every problem this run found.
  auto config = run.check_json(
      SERVICE_CONFIG, MAXIMUM_LEGACY_JSON_BYTES,
      [&](const Json& raw) { return sanitize_legacy_service_config(raw, origin); }, REVIEW_REQUIRED);
  auto target = run.check_json(
      COUNTER_TARGET, MAXIMUM_LEGACY_JSON_BYTES,
      [&](const Json& raw) { return sanitize_legacy_counter_target(raw, origin); }, REVIEW_REQUIRED);
  // No review code, so this document is not gated and is written even when the marker could not
  // be.
  auto status = run.check_json(COUNTER_STATUS, MAXIMUM_LEGACY_JSON_BYTES, sanitize_legacy_counter_status, nullptr);
  run.migrate_log();
  // Example: with a valid config and a counter target that is broken JSON, the marker lists
  // "review_required" for the first and "invalid_json" for the second, then the config is written
  // and the empty target is passed over.
  run.commit(config);
  run.commit(target);
  run.commit(status);
  return run.finish();
}

LegacyStateMigrationResult migrate_legacy_shared_state(const fs::path& legacy_root, const fs::path& destination,
                                                       std::string_view machine_center_origin) {
  MigrationRun run(legacy_root, destination);
  std::string origin(machine_center_origin);
  // The profile is not gated, so it can be written at once; any issue from it or the address books
  // reaches the marker in finish().
  run.commit(run.check_json(
      MACHINE_PROFILE, MAXIMUM_LEGACY_PROFILE_BYTES,
      [&](const Json& raw) { return sanitize_legacy_machine_profile(raw, origin); }, nullptr));
  run.migrate_address_books();
  return run.finish();
}

LegacyStateMigrationResult migrate_default_legacy_service_state(std::string_view machine_center_origin,
                                                                const OptionalBase& program_data) {
  // Both roots are computed as arguments, so a RuntimePathError comes before the migration touches
  // a file.
  return migrate_legacy_service_state(default_legacy_state_root(program_data), service_state_root(program_data),
                                      machine_center_origin);
}

LegacyStateMigrationResult migrate_default_legacy_shared_state(std::string_view machine_center_origin,
                                                               const OptionalBase& program_data) {
  // Reads from the same legacy root as the service migration; the marker and the confirmed issues
  // belong to the destination.
  return migrate_legacy_shared_state(default_legacy_state_root(program_data), shared_state_root(program_data),
                                     machine_center_origin);
}

}  // namespace quorvan
