#pragma once

// Canon model profiles: what the program knows about each family of Canon devices, read from
// the data file "canon_models.json".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/strict_json.h"

namespace quorvan {

inline constexpr const char* CANON_MODELS_FILENAME = "canon_models.json";
inline constexpr std::size_t MAX_CANON_MODELS_FILE_BYTES = 1048576;

struct CanonModelProfile {
  std::string model_pattern;  // case-insensitive regular expression, or "Unknown Canon model"
  std::string remote_ui_type;
  bool supports_address_book_import = false;
  std::vector<std::string> supported_import_formats;
  bool supports_append = false;
  std::vector<std::string> address_list_names;
  std::string notes;
  std::string implementation_strategy;

  Json to_json() const;
};

// The profiles in `path` (default: the program's resource directory). The file is a JSON array
// of objects with exactly the eight members above and at least one element; every pattern must
// compile. Throws ValueError "Canon model profiles are invalid." for a malformed file and
// RuntimeError for an unreadable one.
std::vector<CanonModelProfile> load_canon_model_profiles(const std::optional<std::filesystem::path>& path = std::nullopt);

// The first profile whose pattern is found in `model_name` (any case), skipping the
// "Unknown Canon model" profile, which is the fallback; with no fallback the last profile.
// Throws ValueError for an empty list.
CanonModelProfile select_canon_profile(std::string_view model_name, const std::vector<CanonModelProfile>& profiles);
CanonModelProfile select_canon_profile(std::string_view model_name);

}  // namespace quorvan
