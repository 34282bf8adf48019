#pragma once

#include <exception>
#include <string>

#include "utils/errors.h"

namespace quorvan {

// A failure to prepare an update; its message is one of the fixed texts of update preparation.
// Deliberately neither a ValueError nor a RuntimeError: the service turns it into one generic
// action failure.
class UpdateError : public std::exception {
 public:
  explicit UpdateError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The download origin is closed or not allowed on this host.
class UpdateOriginError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

}  // namespace quorvan
