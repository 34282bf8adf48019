#pragma once

// The machine profile: the local copy of what the machine center said about the machine this
// computer was set up for, stored as "machine_profile.json" in the application data directory,
// and the directory layout for downloaded address books.
//
// Layout below the application data directory (the shared state root unless a base is given):
//   machine_profile.json
//   address_books/<machine key>/            the bootstrap's address book
//   address_books/<machine key>/backups/    Ricoh and Canon backups
//   address_books/<machine key>/restores/   restore downloads

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/deadline.h"
#include "core/strict_json.h"
#include "utils/errors.h"

namespace quorvan {

inline constexpr const char* PROFILE_FILENAME = "machine_profile.json";
inline constexpr const char* ADDRESS_BOOK_DIRNAME = "address_books";
inline constexpr int PROFILE_SCHEMA_VERSION = 1;
inline constexpr const char* REQUIRED_PROFILE_FIELDS[] = {"machine_code", "backend_base_url"};
// Largest profile file that loading reads.
inline constexpr std::size_t MAX_PROFILE_FILE_BYTES = 1048576;
// Machine key used when the given text has no usable character.
inline constexpr const char* UNKNOWN_MACHINE_KEY = "unknown_machine";
inline constexpr const char* PROFILE_UPDATE_TIMEOUT_MESSAGE = "Machine profile update timed out.";
// Environment variable that overrides the machine-center base URL outside the service.
inline constexpr const char* MACHINE_CENTER_BASE_URL_ENV = "QUORVAN_MACHINE_CENTER_BASE_URL";

// The built-in machine-center origin (the settings default).
std::string default_machine_center_base_url();

// A profile failed its check on saving; the message is the check's reason.
class MachineProfileError : public ValueError {
 public:
  using ValueError::ValueError;
};

using OptionalDirectory = std::optional<std::filesystem::path>;

// Paths of the layout. Nothing is created.
std::filesystem::path app_data_dir(const OptionalDirectory& base = std::nullopt);
std::filesystem::path profile_path(const OptionalDirectory& base = std::nullopt);
std::filesystem::path address_book_dir(const OptionalDirectory& base = std::nullopt);
std::filesystem::path machine_address_book_dir(std::string_view key, const OptionalDirectory& base = std::nullopt);

// The key's characters outside A-Z a-z 0-9 . _ space - become "_", leading and trailing
// spaces and dots are removed; nothing left gives UNKNOWN_MACHINE_KEY.
std::string machine_directory_key(std::string_view key);

// Builds the profile record from a bootstrap answer. Text fields missing or not text read as "";
// "metadata" that is not an object reads as {}; "address_book" is copied (plus "local_path" and
// "download_status" when given) or null. Does not check the result.
Json build_machine_profile(const Json& bootstrap, std::string_view backend_base_url,
                           const std::optional<std::filesystem::path>& address_book_path = std::nullopt,
                           const std::optional<std::string>& address_book_status = std::nullopt);

// (valid, reason): the first failed check's reason, or an empty reason when valid.
std::pair<bool, std::string> validate_machine_profile(const Json& profile);
// The profile itself, or MachineProfileError with the reason.
const Json& ensure_valid_machine_profile(const Json& profile);

// Checks and writes the profile atomically ("machine_profile.json.tmp" forced to disk, then
// renamed over the file), creating the directory first. The deadline is checked before the work
// and again just before the rename; TimeoutError PROFILE_UPDATE_TIMEOUT_MESSAGE when it has run
// out. On any failure the temporary file is removed and the previous profile stays intact.
// Returns the path written. Throws MachineProfileError, TimeoutError or OsError.
std::filesystem::path save_machine_profile(const Json& profile, const OptionalDirectory& base = std::nullopt,
                                           const std::optional<Deadline>& deadline = std::nullopt);

// Reads the profile; never fails. A missing, unreadable, oversized, non-UTF-8 or non-JSON file,
// or one not holding an object (or failing the check when `validate` is set), reads as an empty
// object. Without a base, legacy shared state is migrated into place first, checked against the
// configured `machine_center_origin` (empty: the built-in origin).
Json load_machine_profile(const OptionalDirectory& base = std::nullopt, bool validate = false,
                          std::string_view machine_center_origin = {});

// Runs before loading the profile from the default location: copies legacy shared state whose
// profile names `machine_center_origin` into the shared state root. Its result is not used and
// it never throws.
void migrate_legacy_shared_state_before_profile_load(std::string_view machine_center_origin);

// The machine-center base URL for components that are not told one: the trimmed environment
// variable QUORVAN_MACHINE_CENTER_BASE_URL when not empty, else the checked saved profile's
// "backend_base_url", else `default_url`; trimmed.
std::string machine_center_base_url(std::string_view default_url, const OptionalDirectory& base = std::nullopt);
std::string machine_center_base_url();

// Current UTC time in ISO 8601 extended form with "+00:00" and microseconds when not zero.
std::string utc_timestamp_now();

}  // namespace quorvan
