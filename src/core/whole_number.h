#pragma once

#include <cstdint>
#include <optional>

#include "core/strict_json.h"

namespace quorvan {

// The whole number a JSON value holds: an integer, or a number written with a fraction that is
// zero ("10.0"), within the range of a signed 64-bit integer. A boolean, text, a real fraction
// ("10.5") or anything out of range holds none.
std::optional<std::int64_t> whole_number(const Json& value);

}  // namespace quorvan
