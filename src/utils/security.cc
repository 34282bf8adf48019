/*
 * Masks secret values in JSON before they are shown: mask_mapping walks nested objects, picks
 * members by key and replaces their values through mask_secret.
 */
#include "utils/security.h"

#include <algorithm>
#include <cctype>

namespace quorvan {
namespace {

bool is_secret_key(std::string key) {
  // Takes unsigned char because tolower is undefined for negative values.
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(SECRET_KEYS.begin(), SECRET_KEYS.end(),
                     [&](std::string_view secret) { return key.find(secret) != std::string::npos; });
}

}  // namespace

std::string mask_secret(const std::optional<std::string>& value) {
  if (!value || value->empty()) return "";
  return std::string(MASK);
}

nlohmann::ordered_json mask_mapping(const nlohmann::ordered_json& mapping) {
  if (!mapping.is_object()) return mapping;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : mapping.items()) {
    if (is_secret_key(key)) {
      std::optional<std::string> text;
      // A number such as 1234 becomes text and is masked; null leaves `text` unset and gives "".
      // An object under a secret key is masked whole, not walked.
      if (value.is_string()) text = value.get<std::string>();
      else if (!value.is_null()) text = value.dump();
      out[key] = mask_secret(text);
    } else if (value.is_object()) {
      out[key] = mask_mapping(value);
    } else {
      out[key] = value;
    }
  }
  return out;
}

}  // namespace quorvan
