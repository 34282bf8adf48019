/*
 * Parses JSON under a nesting limit and turns both excessive depth and parser errors into the same
 * invalid_json failure.
 */
#include "core/json_nesting.h"

namespace quorvan {
namespace {

struct TooDeep {};

}  // namespace

bool opens_too_deep(int depth, Json::parse_event_t event) {
  // With 64 containers already open the next is refused; the 64th itself still passes, at depth
  // 63.
  return (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
         depth >= MAX_JSON_NESTING;
}

Json read_loose_json(std::string_view bytes) {
  Json::parser_callback_t callback = [](int depth, Json::parse_event_t event, Json&) {
    // Returning false would only drop this container and parse on, so an exception ends the read.
    if (opens_too_deep(depth, event)) throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(bytes.begin(), bytes.end(), callback, true, false);
  } catch (const TooDeep&) {
    throw JsonReadError(JsonReadFailure::invalid_json);
  } catch (const Json::exception&) {
    throw JsonReadError(JsonReadFailure::invalid_json);
  }
}

}  // namespace quorvan
