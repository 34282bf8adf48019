#pragma once

// Bounded HTTP for devices and the machine center, on libcurl.
//
// Every exchange is bounded three ways: a socket timeout (connect and idle read) cut by the
// caller to its Deadline, a hard deadline (the transfer runs on a hard-deadline worker, so the
// caller never waits more than 25 ms past its Deadline, see core/hard_deadline.h), and a byte
// cap on the body counted after gzip/deflate decoding. Redirects are never followed; a caller
// that wants to follow one asks same_origin_redirect_url first.
//
// Failures, by family:
//   TimeoutError            the Deadline ran out (message HARD_DEADLINE_TIMEOUT_MESSAGE) or no
//                           worker slot was free (HARD_DEADLINE_CAPACITY_MESSAGE)
//   BoundedHttpError        the response broke a limit (size, Content-Length)
//   HttpSocketTimeoutError  the client's socket timeout (connect or read) expired
//   HttpConnectionError     no connection, connection reset or closed early, TLS failure
//   HttpCertificateError    the server's certificate failed verification (a connection error)
//   HttpClientError         any other client failure (base of the two above; bad URL, broken
//                           framing or content encoding)
//   ValueError              a contract violation by the caller (maximum_bytes < 1)
// Errors thrown by the caller's stream handlers reach the caller unchanged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/hard_deadline.h"
#include "utils/errors.h"

namespace quorvan {

// Size of each body piece handed on by a streaming read.
inline constexpr std::size_t DEVICE_HTTP_CHUNK_BYTES = 65536;
// Default cap on a device response body.
inline constexpr std::uint64_t MAX_DEVICE_TEXT_BYTES = 1048576;

inline constexpr const char* HTTP_SIZE_EXCEEDED_MESSAGE = "Device response exceeded the permitted size.";
inline constexpr const char* HTTP_INVALID_LENGTH_MESSAGE = "Device response has an invalid Content-Length.";

// A response that cannot be consumed within its limits.
class BoundedHttpError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A failure of the HTTP client itself (transport, framing, URL).
class HttpClientError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The connection could not be made or broke (refused, unreachable, reset, closed early, TLS).
class HttpConnectionError : public HttpClientError {
 public:
  using HttpClientError::HttpClientError;
};

// The server's TLS certificate could not be verified.
class HttpCertificateError : public HttpConnectionError {
 public:
  using HttpConnectionError::HttpConnectionError;
};

// The client's own socket timeout expired while connecting or waiting for data.
class HttpSocketTimeoutError : public HttpClientError {
 public:
  using HttpClientError::HttpClientError;
};

// Ordered name/value pairs: query parameters, form fields, header lines.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

// One file part of a multipart/form-data upload, streamed from disk.
struct HttpFilePart {
  std::string field;
  std::string filename;
  std::filesystem::path path;
  std::string content_type = "application/octet-stream";
};

struct HttpMultipart {
  HttpFields fields;               // text parts, in order, before the files
  std::vector<HttpFilePart> files;
};

// One request. Exactly one of form, body and multipart may be set (none for a bodiless request).
struct HttpRequest {
  std::string method = "GET";
  std::string url;                         // absolute http:// or https:// URL
  HttpFields query;                        // appended to url, form-encoded, in order
  HttpFields headers;                      // sent in this order (after Host); a header given
                                           // here replaces the client's own of that name
  std::vector<std::string> omitted_headers;  // the client's own headers not to send at all
                                           // (for example Content-Type with a raw body)
  std::optional<HttpFields> form;          // application/x-www-form-urlencoded body, UTF-8
  std::optional<std::string> body;         // raw body; give its Content-Type in headers
  std::optional<HttpMultipart> multipart;  // multipart/form-data body
};

// Socket timeouts in seconds: connect = time to establish the connection, read = longest
// silence while the exchange is under way.
struct HttpTimeout {
  HttpTimeout(double both) : connect(both), read(both) {}  // NOLINT: one figure for both
  HttpTimeout(double connect, double read) : connect(connect), read(read) {}
  double connect;
  double read;
};

struct HttpResponse {
  long status = 0;
  std::string url;      // the URL requested, query included (redirects are never followed)
  HttpFields headers;   // header lines of the final response, in order (1xx responses dropped)
  std::string body;     // the decoded body (empty for streamed requests)

  // The header's value, case-insensitive; repeated headers joined with ", "; nullopt if absent.
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8 text, decoded by the charset of Content-Type (see decode_http_text).
  std::string text() const;
};

// Keeps cookies from one request to the next and carries the TLS settings. Owned by one
// workflow; copies share the same cookie jar. Safe to use from the hard-deadline workers.
class HttpSession {
 public:
  // verify_tls off is for devices with self-made certificates only. ca_bundle: a PEM file that
  // replaces the system trust store when not empty.
  explicit HttpSession(bool verify_tls = true, std::filesystem::path ca_bundle = {});

  bool verify_tls() const;
  // Switches certificate verification for later requests (for a device that turned out to use
  // a self-made certificate).
  void set_verify_tls(bool verify);
  // Forgets the cookies; requests afterwards fail with HttpClientError "HTTP session is closed.".
  void close();
  bool closed() const;
  // Cookies currently held, as "name=value" (for diagnostics and tests; never log them).
  std::vector<std::string> cookie_pairs() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Callbacks of a streaming request. Both run on the hard-deadline worker, never after
// bounded_stream has returned or thrown; keep each call short (the caller waits for one that is
// under way when the deadline expires). Either may throw to stop the transfer; the error then
// reaches the caller unchanged.
struct HttpStreamHandlers {
  // Once status and headers are known, before the Content-Length check and any body byte.
  std::function<void(const HttpResponse& head)> on_head;
  // Each non-empty body piece, at most DEVICE_HTTP_CHUNK_BYTES, in order.
  std::function<void(std::string_view piece)> on_body;
};

// Performs one request on the session and returns the response with the whole body read into
// memory and the connection closed.
//   timeout        the client's socket timeouts for this request (already cut to the deadline
//                  by callers that have one)
//   deadline       hard bound for the whole exchange; nullopt runs it on the calling thread
//   maximum_bytes  cap on the body after content decoding; < 1 throws ValueError
//                  "maximum_bytes must be positive"
// A Content-Length header must be a decimal integer (else BoundedHttpError
// HTTP_INVALID_LENGTH_MESSAGE; an empty or negative one too, since the response cannot be
// framed with it) no larger than the cap (else
// HTTP_SIZE_EXCEEDED_MESSAGE, before any body is read); a body that grows past the cap fails
// with HTTP_SIZE_EXCEEDED_MESSAGE as soon as it does.
HttpResponse bounded_request(HttpSession& session, const HttpRequest& request, HttpTimeout timeout,
                             const std::optional<Deadline>& deadline,
                             std::uint64_t maximum_bytes = MAX_DEVICE_TEXT_BYTES);

// As bounded_request, but hands the body to `handlers` piece by piece instead of keeping it;
// the returned response has an empty body. Use it for files (downloads to disk with a cap).
HttpResponse bounded_stream(HttpSession& session, const HttpRequest& request, HttpTimeout timeout,
                            const std::optional<Deadline>& deadline, std::uint64_t maximum_bytes,
                            const HttpStreamHandlers& handlers);

// The absolute URL a redirect response (status 300-399) points to, when its Location (trimmed,
// resolved against response.url) stays on exactly `origin`: same scheme and host (any case) and
// same port (80/443 when omitted). Nothing for other statuses, a missing or blank Location, a
// user name or password on either side, an origin that is not http or https, or a bad port.
std::optional<std::string> same_origin_redirect_url(const HttpResponse& response, std::string_view origin);

// Short name of an error's kind for messages such as "failed (TimeoutError)": TimeoutError,
// BoundedHttpError, SocketTimeout, ConnectionError, HttpClientError, ValueError, RuntimeError,
// or Error for anything else.
std::string http_error_kind(const std::exception& error);

// application/x-www-form-urlencoded: unreserved bytes kept, space as "+", the rest as %XX.
std::string form_urlencode(const HttpFields& fields);
// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (a slash too).
std::string percent_encode(std::string_view text);

}  // namespace quorvan
