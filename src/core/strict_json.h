#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/errors.h"

namespace quorvan {

// Objects keep insertion order; integers, fractions and booleans stay distinct types.
using Json = nlohmann::ordered_json;

enum class JsonReadFailure {
  invalid_json,   // invalid UTF-8, leading white space, a repeated member name, any syntax error
  trailing_data,  // something other than white space after the value
};

class JsonReadError : public ValueError {
 public:
  explicit JsonReadError(JsonReadFailure failure)
      : ValueError(failure == JsonReadFailure::invalid_json ? "invalid_json" : "trailing_data"),
        failure_(failure) {}
  JsonReadFailure failure() const { return failure_; }

 private:
  JsonReadFailure failure_;
};

class JsonWriteError : public ValueError {
 public:
  JsonWriteError() : ValueError("invalid_result") {}
};

// Reads one JSON document strictly: valid UTF-8 (no byte-order mark skipped), the value begins
// at the first byte, repeated member names refused at any depth (unless allow_repeated_keys, in
// which case the last one wins), at most MAX_JSON_NESTING (64) levels of arrays and objects
// (core/json_nesting.h), only white space after the value. Throws JsonReadError.
Json read_strict_json(std::string_view bytes, bool allow_repeated_keys = false);

// Compact form: no white space, UTF-8 unescaped, insertion order. Throws JsonWriteError for a
// non-finite number or text that is not valid UTF-8.
std::string write_compact_json(const Json& value);

// State-file form: members sorted, two-space indent, non-ASCII escaped, no trailing newline.
// Throws JsonWriteError like write_compact_json.
std::string write_state_json(const Json& value);

// Reads a whole file, failing with RuntimeError when it exceeds max_bytes (checked while
// reading, so an oversized file is never loaded whole) or cannot be read.
std::string read_file_capped(const std::filesystem::path& path, std::size_t max_bytes);

class FileTooLargeError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

}  // namespace quorvan
