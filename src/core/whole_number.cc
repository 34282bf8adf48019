/*
 * Reduces a JSON number to a signed 64-bit integer, or to nothing when that would change its
 * value.
 */
#include "core/whole_number.h"

#include <cmath>
#include <limits>

namespace quorvan {

std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    std::uint64_t number = value.get<std::uint64_t>();
    // Without this test, 2^63 and above would turn negative in the cast.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  double number = value.get<double>();
  // 2^63 is exactly representable; every double below it in magnitude fits.
  constexpr double limit = 9223372036854775808.0;
  // The limits are uneven because -2^63 fits and 2^63 does not. They must hold before the cast,
  // which is undefined for values out of range.
  if (!std::isfinite(number) || std::trunc(number) != number || number >= limit || number < -limit) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

}  // namespace quorvan
