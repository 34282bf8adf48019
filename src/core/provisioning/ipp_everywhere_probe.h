#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/deadline.h"

namespace quorvan {

// What an IPP Everywhere probe found. `canonical_uri` is set only when supported; result_code is
// "ok", "driver_required", "invalid_request" or "timeout".
struct IppCapability {
  bool supported = false;
  std::string canonical_uri;
  std::string result_code;
};

inline constexpr std::uint16_t IPP_PORT = 631;
inline constexpr std::string_view IPP_RESOURCE = "/ipp/print";
inline constexpr std::size_t MAX_IPP_REQUEST_BYTES = 4096;
inline constexpr std::size_t MAX_IPP_RESPONSE_BYTES = 65536;
inline constexpr double IPP_SOCKET_TIMEOUT_SECONDS = 3.0;
inline constexpr double IPP_PROBE_SECONDS = 8.0;
inline constexpr double IPP_POLL_SECONDS = 0.05;
inline constexpr double IPP_ABANDON_WAIT_SECONDS = 0.5;

// "ipp://" + address + ":631/ipp/print".
std::string canonical_ipp_uri(std::string_view address);

// The Get-Printer-Attributes request for a printer URI, byte for byte.
std::string build_get_printer_attributes_request(std::string_view printer_uri);

// Attribute values by name, each as (value tag, value bytes), in order, over all groups.
using IppAttributes = std::map<std::string, std::vector<std::pair<std::uint8_t, std::string>>>;

// Parses an IPP response: 10 to 65536 bytes, version 1.1, 2.0 or 2.1, status at most 0x00FF,
// request id 1, well-formed attribute groups, the end tag as the last byte. nullopt otherwise.
std::optional<IppAttributes> parse_ipp_response(std::string_view body);

// True when the attributes show a complete IPP Everywhere printer at `canonical_uri`.
bool passes_ipp_everywhere_test(const IppAttributes& attributes, std::string_view canonical_uri);

// The head of an HTTP/1.1 response.
struct HttpResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed
  std::optional<std::string> header(std::string_view lower_name) const;
};

// Parses a status line and headers (without the blank line); nullopt when malformed.
std::optional<HttpResponseHead> parse_http_response_head(std::string_view head);

// Reads a response to the probe from `read` (which appends what arrives and returns the number
// of bytes added, 0 at the end of the stream): a head of at most 16 KiB that parses, status 200
// without Location, Content-Type application/ipp, and a body framed by Content-Length, chunks or
// the end of the stream, at most MAX_IPP_RESPONSE_BYTES. The body, or nullopt when anything
// fails.
std::optional<std::string> read_ipp_http_payload(const std::function<std::size_t(std::string&)>& read);

// Asks the device at a private IPv4 address whether it implements IPP Everywhere, within the
// earlier of the deadline and 8 seconds. A probe that runs out of time is abandoned: its
// connection is aborted and its result, should one still arrive, is never used.
IppCapability probe_ipp_everywhere(std::string_view printer_host, const Deadline& deadline);

}  // namespace quorvan
