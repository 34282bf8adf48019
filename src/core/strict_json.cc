#include "core/strict_json.h"

#include <cmath>
#include <fstream>
#include <unordered_set>
#include <vector>

#include "core/json_nesting.h"
#include "core/unicode_text.h"

namespace quorvan {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct RepeatedKey {};
struct TooDeep {};

// Refuses non-finite numbers anywhere in the tree; text validity is checked by the dumper.
void check_writable(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) throw JsonWriteError();
  if (value.is_structured())
    for (const auto& child : value) check_writable(child);
}

std::string dump(const Json& value, int indent, bool ascii) {
  check_writable(value);
  try {
    return value.dump(indent, ' ', ascii, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    throw JsonWriteError();
  }
}

// Deep copy into a map-ordered document so members come out sorted by their UTF-8 bytes,
// which is code-point order.
nlohmann::json sorted_copy(const Json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, child] : value.items()) out[key] = sorted_copy(child);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& child : value) out.push_back(sorted_copy(child));
    return out;
  }
  return nlohmann::json(value);
}

}  // namespace

Json read_strict_json(std::string_view bytes, bool allow_repeated_keys) {
  // The parser would skip a byte-order mark; the value must begin at the very first byte.
  if (bytes.empty() || is_json_space(bytes.front()) || bytes.starts_with("\xEF\xBB\xBF") ||
      !is_valid_utf8(bytes))
    throw JsonReadError(JsonReadFailure::invalid_json);
  std::vector<std::unordered_set<std::string>> open_objects;
  Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (opens_too_deep(depth, event)) throw TooDeep{};
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            !allow_repeated_keys)
          throw RepeatedKey{};
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(bytes.begin(), bytes.end(), callback, true, false);
  } catch (const RepeatedKey&) {
    throw JsonReadError(JsonReadFailure::invalid_json);
  } catch (const TooDeep&) {
    throw JsonReadError(JsonReadFailure::invalid_json);
  } catch (const Json::parse_error& error) {
    // Content after a complete value is the one syntax error whose message ends with
    // "; expected end of input" (a truncated document says "unexpected end of input; ...").
    if (error.id == 101 && std::string_view(error.what()).ends_with("; expected end of input"))
      throw JsonReadError(JsonReadFailure::trailing_data);
    throw JsonReadError(JsonReadFailure::invalid_json);
  } catch (const Json::exception&) {
    throw JsonReadError(JsonReadFailure::invalid_json);
  }
}

std::string write_compact_json(const Json& value) { return dump(value, -1, false); }

std::string write_state_json(const Json& value) {
  check_writable(value);
  try {
    return sorted_copy(value).dump(2, ' ', true, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    throw JsonWriteError();
  }
}

std::string read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeError("cannot read " + path.filename().string());
  std::string out;
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    if (out.size() + static_cast<std::size_t>(got) > max_bytes)
      throw FileTooLargeError(path.filename().string() + " is too large");
    out.append(buffer, static_cast<std::size_t>(got));
  }
  if (in.bad()) throw RuntimeError("cannot read " + path.filename().string());
  return out;
}

}  // namespace quorvan
