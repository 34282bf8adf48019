#pragma once

#include <optional>
#include <source_location>
#include <string>

#include "utils/errors.h"

namespace quorvan {

// The one failure of the machine-center client. user_message() equals what(); status_code() is the HTTP
// status for HTTP failures, 422 for locally rejected input, 401 for a missing or unusable
// reporting token, absent otherwise.
class MachineCenterError : public RuntimeError {
 public:
  explicit MachineCenterError(const std::string& message, std::optional<int> status_code = std::nullopt,
                              std::source_location where = std::source_location::current())
      : RuntimeError(message, where), status_code_(status_code) {}
  std::string user_message() const { return what(); }
  std::optional<int> status_code() const { return status_code_; }

 private:
  std::optional<int> status_code_;
};

}  // namespace quorvan
