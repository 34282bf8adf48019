#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

// A 128-bit UUID. Parses the usual textual forms and always writes the canonical one.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts 32 hexadecimal digits in either case, plain or in the hyphenated 8-4-4-4-12 layout,
  // optionally enclosed in braces and optionally preceded by "urn:uuid:". Nothing else.
  static std::optional<Uuid> parse(std::string_view text);
  // A random (version 4) UUID from the system's cryptographic generator.
  static Uuid random();
  // Canonical lower-case 8-4-4-4-12 text.
  std::string text() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace quorvan
