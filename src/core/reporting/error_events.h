#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/strict_json.h"

namespace quorvan {

// One stack location of a failure: file base name, function name, line.
struct FailureFrame {
  std::string file;
  std::string function;
  unsigned line = 0;
};

// What an error event may say about one failure: its type, its operating-system code and where
// it was raised. Never its message text.
struct FailureLink {
  std::string type;
  std::optional<long> os_error;
  std::optional<FailureFrame> frame;
};

// The failure chain from std::throw_with_nested / std::nested_exception, innermost cause first
// and `failure` itself last. Stops at a failure already seen. Empty for a null pointer.
std::vector<FailureLink> failure_chain(std::exception_ptr failure);

// The demangled type name, without the std::_Nested_exception wrapper that
// std::throw_with_nested adds.
std::string failure_type_name(const std::type_info& type);
// "void ns::Type::run(int) const" -> "ns::Type::run".
std::string bare_function_name(std::string_view signature);
// The frame of a source location: base name of the file, bare function name, line.
FailureFrame frame_of(const std::source_location& where);

// Where a log line came from, and the failure it carried (if any).
struct LogLineOrigin {
  FailureFrame location;
  std::exception_ptr failure;
};

// What the sanitiser knows about an event beyond its members.
struct EventHint {
  std::optional<LogLineOrigin> log_line;
};

// The members every event starts with; filled by the reporting client.
struct EventBase {
  std::string event_id;     // 32 lower-case hexadecimal digits
  std::string timestamp;    // RFC 3339, UTC
  std::string level;        // "warning", "error", "fatal"
  std::optional<std::string> release;
  std::string environment;
  std::string server_name;
};

// A fresh random event id (32 lower-case hexadecimal digits).
std::string new_event_id();
// RFC 3339 UTC text with microseconds of the present time.
std::string event_timestamp_now();

// A scan setup failure: message "Scan setup failed at {stage}; Windows error {code}",
// fingerprint, tags "scan.stage" / "scan.os_error", no breadcrumbs.
Json scan_setup_failure_event(const EventBase& base, std::string_view stage, long os_error);

// A service failure: the exception chain (types, codes, frames, fixed value text), tags
// "service.action" / "service.stage", context "service_request", no breadcrumbs.
Json service_failure_event(const EventBase& base, std::exception_ptr failure, std::string_view action,
                           std::string_view stage, std::string_view request_id);

// A failure that escaped to the top of a thread or the process: the same chain with the value
// text "Unhandled failure (details omitted)", the outermost marked unhandled.
Json unhandled_failure_event(const EventBase& base, std::exception_ptr failure);

// The event a log line produces before sanitising: it still holds the line's text.
Json log_line_event(const EventBase& base, std::string_view channel, std::string_view message);

// The before-send hook. An event from a log line becomes a new event holding only its id,
// time, platform, level, release, environment and server name, the message
// "Application failure at {file}:{function}:{line}", that location as fingerprint and the
// "failure" context (with the carried failure's type and OS code). Any other event passes as it
// is, except that a scan setup event loses its breadcrumbs.
Json sanitize_event(const Json& event, const EventHint& hint);

}  // namespace quorvan
