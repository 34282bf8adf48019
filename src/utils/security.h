#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvan {

inline constexpr std::array<std::string_view, 6> SECRET_KEYS = {"password", "passwd", "pwd",
                                                                  "pin",      "secret", "token"};
inline constexpr std::string_view MASK = "********";

// "" for a missing or empty value, MASK otherwise; the length is never revealed.
std::string mask_secret(const std::optional<std::string>& value);

// A copy in which every member whose lower-cased key contains a secret key has its value masked
// (null counts as empty, other values by their text form); nested objects are masked too, lists
// are copied as they are.
nlohmann::ordered_json mask_mapping(const nlohmann::ordered_json& mapping);

}  // namespace quorvan
