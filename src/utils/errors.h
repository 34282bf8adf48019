#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace quorvan {

// Base of every contract and schema violation (bad input, closed-record mismatch).
class ValueError : public std::invalid_argument {
 public:
  explicit ValueError(const std::string& message,
                      std::source_location where = std::source_location::current())
      : std::invalid_argument(message), where_(where) {}
  // Where the failure was raised; error reports carry it as their only stack location.
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Base of every environment and transport failure.
class RuntimeError : public std::runtime_error {
 public:
  explicit RuntimeError(const std::string& message,
                        std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// A failure that carries an operating-system error code (errno on Linux, a Windows code on Windows).
class OsError : public RuntimeError {
 public:
  OsError(const std::string& message, int code,
          std::source_location where = std::source_location::current())
      : RuntimeError(message, where), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace quorvan
