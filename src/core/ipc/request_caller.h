#pragma once

#include <cstdint>
#include <optional>

namespace quorvan {

// The account whose request this thread is serving, set by the service's dispatcher for the
// length of one request; none anywhere else (the service loop's scheduled jobs, for one).
std::optional<std::int64_t> current_request_caller();

class RequestCallerScope {
 public:
  explicit RequestCallerScope(std::int64_t account);
  ~RequestCallerScope();
  RequestCallerScope(const RequestCallerScope&) = delete;
  RequestCallerScope& operator=(const RequestCallerScope&) = delete;

 private:
  std::optional<std::int64_t> previous_;
};

}  // namespace quorvan
