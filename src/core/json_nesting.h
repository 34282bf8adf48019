#pragma once

#include <string_view>

#include "core/strict_json.h"

namespace quorvan {

// Deepest nesting of arrays and objects that the JSON readers (read_strict_json and
// read_loose_json) accept; a deeper document is refused as invalid JSON. Far above anything this
// product or its peers write, far below what a recursive walk over the result could not bear.
inline constexpr int MAX_JSON_NESTING = 64;

// True when a parser event opens an array or object beyond MAX_JSON_NESTING; `depth` is the
// number of containers already open, as the parser's callback reports it.
bool opens_too_deep(int depth, Json::parse_event_t event);

// Reads a device's loosely formed JSON answer the way the plain parser does (any bytes, a
// repeated member keeps its last value) but within the nesting limit. Throws JsonReadError.
Json read_loose_json(std::string_view bytes);

}  // namespace quorvan
