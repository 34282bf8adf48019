#pragma once

// Setup codes, machine-center base URLs, same-origin resolution of the URLs the backend hands out,
// and safe local file names for what it sends. Pure functions; no I/O.

#include <string>
#include <string_view>

#include "core/machine_center/machine_center_error.h"

namespace quorvan {

inline constexpr const char* DEFAULT_ADDRESS_BOOK_FILENAME = "address_book.bin";

// True when `code`, without surrounding white space, is exactly six decimal digits.
bool validate_setup_code(std::string_view code);

// Trims white space and trailing "/"; refuses an empty URL ("Machine Center URL is required.")
// and one that does not start with "http://" or "https://" ("Machine Center URL must start with
// http:// or https://."). Throws MachineCenterError (no status).
std::string normalize_base_url(std::string_view url);

// RFC 3986 reference resolution (section 5.2) of `reference` against the absolute URI `base`,
// with dot segments removed; the result is recomposed, nothing else is normalised.
std::string resolve_uri_reference(std::string_view base, std::string_view reference);

// Resolves `reference` (RFC 3986) against base + "/" and returns it when it stays on the base's
// origin (scheme, host, effective port); refuses user information and fragments. Throws
// MachineCenterError 422 "Address-book download URL is missing." / "... is invalid." /
// "... must use the configured Machine Center origin.".
std::string resolve_download_url(std::string_view base_url, std::string_view reference);

// The last path component of `value` ("/" and "\" separate, a drive prefix is dropped) with every
// character outside A-Z a-z 0-9 . _ space - replaced by "_", leading and trailing spaces and dots
// stripped; `fallback` when nothing is left.
std::string safe_storage_name(std::string_view value, std::string_view fallback = DEFAULT_ADDRESS_BOOK_FILENAME);

}  // namespace quorvan
