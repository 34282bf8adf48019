/*
 * Builds, checks, stores and reloads the machine profile, a JSON object kept in the application's
 * data directory, and chooses the backend base URL. build_machine_profile shapes a bootstrap
 * answer into a profile, and save_machine_profile validates it and replaces the stored file
 * through a temporary one. load_machine_profile reads it back and answers an empty object instead
 * of throwing, so callers treat {} as "no usable profile". machine_center_base_url relies on that
 * when it falls back from the environment to the saved profile and then to the default.
 */
#include "core/machine_center/machine_profile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/migration/legacy_migration.h"
#include "core/runtime_paths.h"
#include "core/settings.h"
#include "core/timeout_error.h"
#include "core/unicode_text.h"
#include "platform/synced_file.h"

namespace quorvan {
namespace fs = std::filesystem;

namespace {

bool is_key_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ' ' || c == '-';
}

// A missing key and a value of another type both give "", so a number in a text field is dropped,
// not converted.
std::string text_or_empty(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

// Only null and white-space strings are blank; 0, false and an empty object count as present.
bool is_blank(const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  return strip_unicode_space(value.get<std::string>()).empty();
}

void check_deadline(const std::optional<Deadline>& deadline) {
  if (deadline && deadline->expired()) throw TimeoutError(PROFILE_UPDATE_TIMEOUT_MESSAGE);
}

}  // namespace

std::string default_machine_center_base_url() { return Settings{}.machine_center_origin; }

// The other path helpers and save_machine_profile start here, so passing a base directory
// redirects the profile and the address books together.
fs::path app_data_dir(const OptionalDirectory& base) { return base ? *base : shared_state_root(); }

fs::path profile_path(const OptionalDirectory& base) { return app_data_dir(base) / PROFILE_FILENAME; }

fs::path address_book_dir(const OptionalDirectory& base) { return app_data_dir(base) / ADDRESS_BOOK_DIRNAME; }

fs::path machine_address_book_dir(std::string_view key, const OptionalDirectory& base) {
  // The cleaned key contains no separator, so it adds exactly one directory level below the
  // address-book directory.
  return address_book_dir(base) / machine_directory_key(key);
}

// Every disallowed character becomes "_", then outer dots and spaces go: "../A/1" turns into
// ".._A_1" and finally "_A_1". A key of only dots and spaces gives UNKNOWN_MACHINE_KEY.
std::string machine_directory_key(std::string_view key) {
  std::string cleaned;
  // Work on code points so a multi-byte character becomes one "_".
  std::u32string points = decode_utf8(key);
  if (points.empty() && !key.empty()) {
    for (char c : key) cleaned += is_key_character(c) ? c : '_';
  } else {
    // The range test must precede the narrowing cast: U+0141 cut to one byte would be 0x41, "A",
    // and pass as allowed.
    for (char32_t c : points) cleaned += c < 0x80 && is_key_character(static_cast<char>(c)) ? static_cast<char>(c) : '_';
  }
  std::size_t first = cleaned.find_first_not_of(" .");
  if (first == std::string::npos) return UNKNOWN_MACHINE_KEY;
  std::size_t last = cleaned.find_last_not_of(" .");
  return cleaned.substr(first, last - first + 1);
}

std::string utc_timestamp_now() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1
  // microsecond this borrows a second, giving second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[48];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string result = text;
  // The fraction is left out when it is exactly zero and otherwise has six digits, so 42
  // microseconds prints ".000042". Readers must accept both forms.
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%06ld", fraction);
    result += digits;
  }
  return result + "+00:00";
}

// Nothing is rejected here: unusable input becomes an empty string, an empty object or null, and
// save_machine_profile does the validating.
Json build_machine_profile(const Json& bootstrap, std::string_view backend_base_url,
                           const std::optional<fs::path>& address_book_path,
                           const std::optional<std::string>& address_book_status) {
  const Json source = bootstrap.is_object() ? bootstrap : Json::object();
  Json profile = Json::object();
  profile["schema_version"] = PROFILE_SCHEMA_VERSION;
  profile["machine_code"] = text_or_empty(source, "machine_code");
  for (const char* key : {"customer_name", "machine_model", "serial_number", "ip_address", "location", "vendor"})
    profile[key] = text_or_empty(source, key);
  auto metadata = source.find("metadata");
  profile["metadata"] = metadata != source.end() && metadata->is_object() ? *metadata : Json::object();
  profile["fetched_at"] = utc_timestamp_now();
  profile["backend_base_url"] = std::string(backend_base_url);
  auto printer_id = source.find("printer_id");
  // An integer or string id keeps its type; anything else, including a fraction or a boolean,
  // becomes null.
  profile["printer_id"] =
      printer_id != source.end() && (printer_id->is_number_integer() || printer_id->is_string()) ? *printer_id
                                                                                                 : Json(nullptr);
  profile["expires_at"] = text_or_empty(source, "expires_at");
  auto book = source.find("address_book");
  if (book != source.end() && book->is_object()) {
    // The additions go into a copy, so the caller's bootstrap stays unchanged; they overwrite keys
    // of the same name. Without an address_book object, the path and status arguments are not
    // stored.
    Json copy = *book;
    if (address_book_path) copy["local_path"] = address_book_path->string();
    if (address_book_status) copy["download_status"] = *address_book_status;
    profile["address_book"] = std::move(copy);
  } else {
    profile["address_book"] = nullptr;
  }
  return profile;
}

// Checks run in order and the first failure supplies the message. Metadata and address_book may be
// absent or null, but otherwise must be objects.
std::pair<bool, std::string> validate_machine_profile(const Json& profile) {
  if (!profile.is_object()) return {false, "Saved machine profile is not a JSON object."};
  for (const char* field : REQUIRED_PROFILE_FIELDS) {
    auto value = profile.find(field);
    if (value == profile.end() || is_blank(*value))
      return {false, std::string("Saved machine profile is missing ") + field + "."};
  }
  auto metadata = profile.find("metadata");
  if (metadata != profile.end() && !metadata->is_null() && !metadata->is_object())
    return {false, "Saved machine profile metadata is invalid."};
  auto book = profile.find("address_book");
  if (book != profile.end() && !book->is_null() && !book->is_object())
    return {false, "Saved machine profile address-book metadata is invalid."};
  auto version = profile.find("schema_version");
  // A profile without schema_version is accepted. When present it must be an integer equal to
  // PROFILE_SCHEMA_VERSION; the same number as a string is refused.
  if (version != profile.end()) {
    bool is_one = version->is_number_integer() && version->get<long long>() == PROFILE_SCHEMA_VERSION;
    if (!is_one) {
      std::string shown = version->is_string() ? version->get<std::string>() : version->dump();
      return {false, "Saved machine profile schema " + shown + " is not supported."};
    }
  }
  return {true, ""};
}

// Returns the argument itself, not a copy, so the result must not outlive the object passed in.
const Json& ensure_valid_machine_profile(const Json& profile) {
  auto [valid, reason] = validate_machine_profile(profile);
  if (!valid) throw MachineProfileError(reason);
  return profile;
}

fs::path save_machine_profile(const Json& profile, const OptionalDirectory& base,
                              const std::optional<Deadline>& deadline) {
  // Time and content are both checked before the disk is touched, so a late or invalid save
  // creates neither directory nor file.
  check_deadline(deadline);
  ensure_valid_machine_profile(profile);
  fs::path directory = app_data_dir(base);
  fs::create_directories(directory);
  fs::path destination = directory / PROFILE_FILENAME;
  // The temporary file sits beside the destination, so publishing it does not have to cross file
  // systems.
  fs::path temporary = directory / (std::string(PROFILE_FILENAME) + ".tmp");
  std::string text = write_state_json(profile);
  try {
    SyncedFileWriter file(temporary);
    file.write(text);
    file.finish();
    // This is the last point at which a timeout can stop the save; the previously stored profile
    // is then still in place.
    check_deadline(deadline);
    publish_file(temporary, destination);
  } catch (...) {
    // Any failure, the timeout included, removes the temporary file before the original exception
    // continues to the caller.
    remove_file_quietly(temporary);
    throw;
  }
  return destination;
}

// Migration is best effort: its exceptions end here so that loading can go on. An empty origin is
// replaced by the default one.
void migrate_legacy_shared_state_before_profile_load(std::string_view machine_center_origin) {
  try {
    migrate_default_legacy_shared_state(machine_center_origin.empty() ? default_machine_center_base_url()
                                                                      : std::string(machine_center_origin));
  } catch (...) {
  }
}

Json load_machine_profile(const OptionalDirectory& base, bool validate, std::string_view machine_center_origin) {
  try {
    // Migration applies only to the default directory, and runs before the existence check so that
    // a profile it brings over is found in this same call.
    if (!base) migrate_legacy_shared_state_before_profile_load(machine_center_origin);
  } catch (...) {
  }
  // Missing, oversized, malformed, non-object and, with validate set, invalid profiles all give
  // {}, so callers cannot tell these cases apart.
  try {
    fs::path path = profile_path(base);
    std::error_code error;
    if (!fs::exists(path, error)) return Json::object();
    std::string bytes = read_file_capped(path, MAX_PROFILE_FILE_BYTES);
    std::size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return Json::object();
    Json profile = read_strict_json(std::string_view(bytes).substr(start), true);
    if (!profile.is_object()) return Json::object();
    if (validate && !validate_machine_profile(profile).first) return Json::object();
    return profile;
  } catch (...) {
    return Json::object();
  }
}

// The first non-blank value wins: environment variable, saved profile, then default_url. Values
// are only trimmed here; scheme and trailing slashes are left as they are.
std::string machine_center_base_url(std::string_view default_url, const OptionalDirectory& base) {
  if (const char* variable = std::getenv(MACHINE_CENTER_BASE_URL_ENV)) {
    std::string value = strip_unicode_space(variable);
    if (!value.empty()) return value;
  }
  // Validation is on, so a URL from an invalid profile is not used: the load then returns {}, the
  // lookup finds nothing, and the default applies.
  Json profile = load_machine_profile(base, true, strip_unicode_space(default_url));
  auto saved = profile.find("backend_base_url");
  if (saved != profile.end() && saved->is_string()) {
    std::string value = strip_unicode_space(saved->get<std::string>());
    if (!value.empty()) return value;
  }
  return strip_unicode_space(default_url);
}

std::string machine_center_base_url() { return machine_center_base_url(default_machine_center_base_url()); }

}  // namespace quorvan
