/*
 * Loads the device profiles from JSON and picks the one for a reported model name. Loading is
 * strict: a wrong type, a missing or extra member or a pattern that does not compile rejects the
 * whole list with one message. Selection walks the profiles in file order, so that order decides
 * between overlapping patterns.
 */
#include "core/canon/canon_model_profiles.h"

#include <memory>

#include <re2/re2.h>

#include "core/canon/canon_remote_ui_pages.h"
#include "core/product_version.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

constexpr const char* INVALID_PROFILES = "Canon model profiles are invalid.";

// Profile patterns match device-reported model names case-insensitively, byte for byte.
std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
  // Latin1 makes RE2 take each byte as a character, so a device name that is not valid UTF-8 can
  // still be matched. Logging is off because a bad pattern is reported by the exception.
  re2::RE2::Options options(re2::RE2::Latin1);
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  auto compiled = std::make_unique<re2::RE2>(pattern, options);
  if (!compiled->ok()) throw ValueError(INVALID_PROFILES);
  return compiled;
}

// Like the two readers below, relies on the loader having checked that the member exists; what is
// tested here is its type.
std::string text_member(const Json& object, const char* name) {
  const Json& value = object.at(name);
  if (!value.is_string()) throw ValueError(INVALID_PROFILES);
  return value.get<std::string>();
}

bool bool_member(const Json& object, const char* name) {
  const Json& value = object.at(name);
  if (!value.is_boolean()) throw ValueError(INVALID_PROFILES);
  return value.get<bool>();
}

std::vector<std::string> list_member(const Json& object, const char* name) {
  const Json& value = object.at(name);
  if (!value.is_array()) throw ValueError(INVALID_PROFILES);
  std::vector<std::string> items;
  for (const Json& item : value) {
    if (!item.is_string()) throw ValueError(INVALID_PROFILES);
    items.push_back(item.get<std::string>());
  }
  return items;
}

const std::vector<std::string> MEMBERS = {"model_pattern",           "remote_ui_type",     "supports_address_book_import",
                                          "supported_import_formats", "supports_append",    "address_list_names",
                                          "notes",                    "implementation_strategy"};

}  // namespace

// Writes the same member names that the loader requires. A new field has to be added here, in
// MEMBERS and in load_canon_model_profiles together.
Json CanonModelProfile::to_json() const {
  Json out = Json::object();
  out["model_pattern"] = model_pattern;
  out["remote_ui_type"] = remote_ui_type;
  out["supports_address_book_import"] = supports_address_book_import;
  out["supported_import_formats"] = supported_import_formats;
  out["supports_append"] = supports_append;
  out["address_list_names"] = address_list_names;
  out["notes"] = notes;
  out["implementation_strategy"] = implementation_strategy;
  return out;
}

std::vector<CanonModelProfile> load_canon_model_profiles(const std::optional<std::filesystem::path>& path) {
  std::filesystem::path file = path.value_or(resource_directory() / CANON_MODELS_FILENAME);
  // Outside the try block, so a failure to read the file keeps its own error and is not reported
  // as invalid profiles.
  std::string bytes = read_file_capped(file, MAX_CANON_MODELS_FILE_BYTES);
  Json document;
  try {
    document = read_strict_json(bytes);
  } catch (const ValueError&) {
    throw ValueError(INVALID_PROFILES);
  }
  if (!document.is_array() || document.empty()) throw ValueError(INVALID_PROFILES);
  std::vector<CanonModelProfile> profiles;
  for (const Json& item : document) {
    // Equal count plus the presence test below means exactly these members, with no unknown
    // extras.
    if (!item.is_object() || item.size() != MEMBERS.size()) throw ValueError(INVALID_PROFILES);
    for (const auto& member : MEMBERS)
      if (!item.contains(member)) throw ValueError(INVALID_PROFILES);
    CanonModelProfile profile{text_member(item, "model_pattern"),
                              text_member(item, "remote_ui_type"),
                              bool_member(item, "supports_address_book_import"),
                              list_member(item, "supported_import_formats"),
                              bool_member(item, "supports_append"),
                              list_member(item, "address_list_names"),
                              text_member(item, "notes"),
                              text_member(item, "implementation_strategy")};
    if (profile.model_pattern != UNKNOWN_CANON_MODEL) {
      // The compiled pattern is thrown away; the call is there to reject a bad pattern at load
      // time. The unknown-model name is a marker and not a pattern, so it is left out.
      compile(profile.model_pattern);
    }
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

// The first match wins: with "MF" listed before "MF7", the name "MF743" gets the "MF" profile, so
// narrower patterns belong further up. The profile is returned by value and does not depend on the
// list's lifetime.
CanonModelProfile select_canon_profile(std::string_view model_name, const std::vector<CanonModelProfile>& profiles) {
  if (profiles.empty()) throw ValueError(INVALID_PROFILES);
  const CanonModelProfile* fallback = nullptr;
  std::string name(model_name);
  for (const auto& profile : profiles) {
    if (profile.model_pattern == UNKNOWN_CANON_MODEL) {
      // Keeps the first unknown-model profile if there are several, and goes on, since a later
      // pattern may still match.
      if (!fallback) fallback = &profile;
      continue;
    }
    if (re2::RE2::PartialMatch(name, *compile(profile.model_pattern))) return profile;
  }
  return fallback ? *fallback : profiles.back();
}

CanonModelProfile select_canon_profile(std::string_view model_name) {
  return select_canon_profile(model_name, load_canon_model_profiles());
}

}  // namespace quorvan
