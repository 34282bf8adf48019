#pragma once

// URL resolution and origin rules for Canon Remote UI requests.

#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

struct CanonOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower-case
  int port = 0;        // explicit or the scheme's default
};

// The origin of an absolute request URL. Throws CanonOriginError "Canon request URL scheme is not
// permitted.", "... credentials are not permitted.", "... host is missing." or "Canon request URL
// is invalid.".
CanonOrigin canon_url_origin(std::string_view url);

// `reference` resolved against the absolute URL `base` (RFC 3986), or nullopt when either
// cannot be parsed.
std::optional<std::string> resolve_canon_url(std::string_view base, std::string_view reference);

}  // namespace quorvan
