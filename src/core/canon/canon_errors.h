#pragma once

// Failures of Canon Remote UI requests. Both belong to the HTTP client's request-error family,
// so handlers that catch request errors catch them too.

#include "core/device/bounded_http.h"

namespace quorvan {

inline constexpr const char* CANON_TIMEOUT_MESSAGE = "Canon Remote UI operation timed out.";

// A request URL outside the permitted or pinned origin.
class CanonOriginError : public HttpClientError {
 public:
  using HttpClientError::HttpClientError;
};

// A response whose Content-Length is invalid or whose body is larger than its cap.
class CanonResponseTooLarge : public HttpClientError {
 public:
  using HttpClientError::HttpClientError;
};

}  // namespace quorvan
