/*
 * Turns the scan range and timeout typed by a user into usable values, and builds the hint and
 * number text that go with them. The functions keep no state, and unusable input falls back to
 * nullopt or 1.5 instead of an error.
 */
#include "ui/setup_window_scan_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/scanner/ip_range.h"
#include "core/unicode_text.h"

namespace quorvan {

std::optional<std::string> advanced_scan_range(std::string_view text) {
  std::string trimmed = strip_unicode_space(text);
  if (trimmed.empty() || trimmed == SCAN_RANGE_PLACEHOLDER) return std::nullopt;
  return trimmed;
}

double advanced_scan_timeout(std::string_view text) {
  std::string trimmed = strip_unicode_space(text);
  double value = 0;
  const char* begin = trimmed.data();
  const char* end = begin + trimmed.size();
  // from_chars rejects a leading plus sign, so it is skipped here to let "+2" read as 2.
  if (!trimmed.empty() && *begin == '+') ++begin;
  auto [stop, error] = std::from_chars(begin, end, value);
  // The stop test refuses trailing text such as "2s"; from_chars also accepts "inf" and "nan",
  // hence isfinite.
  if (trimmed.empty() || error != std::errc() || stop != end || !std::isfinite(value)) return 1.5;
  return std::clamp(value, 0.3, 10.0);
}

std::optional<std::string> detected_range_hint(const std::optional<std::string>& local_ip) {
  if (!local_ip) return std::nullopt;
  auto address = parse_ipv4(*local_ip);
  if (!address) return std::nullopt;
  std::string text = format_ipv4(*address);
  return "Auto: " + text.substr(0, text.rfind('.')) + ".1-254";
}

std::string format_scan_timeout(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

}  // namespace quorvan
