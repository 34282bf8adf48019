/*
 * Defines the failures of the service pipe as exceptions whose text and code are the same short
 * string, so a catcher can compare code() instead of parsing a message. The four derived types fix
 * their own code and add no state, which lets a caller catch one outcome by type or all of them
 * through the base.
 */
#pragma once

#include <source_location>
#include <string>

#include "utils/errors.h"

namespace quorvan {

// A failure of the service endpoint's transport, carrying one short code: "timeout", "more_data",
// "busy", "rate_limited", "message_too_large", "invalid_frame", "service_unavailable",
// "client_authentication_failed", "service_authentication_failed".
class ServicePipeError : public RuntimeError {
 public:
  // The default argument is evaluated where the constructor is called, so the location is that of
  // the throw. The derived constructors pass theirs on, since otherwise it would name this header.
  explicit ServicePipeError(const std::string& code, std::source_location where = std::source_location::current())
      : RuntimeError(code, where), code_(code) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

class PipeTimeoutError : public ServicePipeError {
 public:
  explicit PipeTimeoutError(std::source_location where = std::source_location::current())
      : ServicePipeError("timeout", where) {}
};

class PipeMoreDataError : public ServicePipeError {
 public:
  explicit PipeMoreDataError(std::source_location where = std::source_location::current())
      : ServicePipeError("more_data", where) {}
};

class ActionBusyError : public ServicePipeError {
 public:
  explicit ActionBusyError(std::source_location where = std::source_location::current())
      : ServicePipeError("busy", where) {}
};

class ActionRateLimitedError : public ServicePipeError {
 public:
  explicit ActionRateLimitedError(std::source_location where = std::source_location::current())
      : ServicePipeError("rate_limited", where) {}
};

}  // namespace quorvan
