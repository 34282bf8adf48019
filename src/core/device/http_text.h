#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

// The charset parameter of a Content-Type value (unquoted, as written), or nullopt.
std::optional<std::string> content_type_charset(std::string_view content_type);

// Decodes an HTTP body to UTF-8: with the charset named in `content_type`; a text/* type
// without one as ISO-8859-1; a JSON type without one as UTF-8; anything else by detection.
// Undecodable bytes become U+FFFD; an unknown charset name falls back to UTF-8.
std::string decode_http_text(std::string_view body, std::string_view content_type);

}  // namespace quorvan
