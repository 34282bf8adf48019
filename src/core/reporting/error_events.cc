/*
 * Builds JSON error events for failures and log lines, and reduces log line events to their
 * origin. The builders start from base_event; those taking an exception pass it through
 * failure_chain and exception_values, which record type, OS error number and source frame but put
 * a fixed text where the exception's own message would stand. log_line_event does carry the logged
 * message, and sanitize_event drops it again when the hint names the log line's origin. No mutable
 * state is shared between calls.
 */
#include "core/reporting/error_events.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <system_error>
#include <typeinfo>

#include "platform/system_crypto.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

constexpr std::string_view PLATFORM = "native";
constexpr std::string_view SERVICE_FAILURE_TEXT = "Service operation failed (details omitted)";
constexpr std::string_view UNHANDLED_FAILURE_TEXT = "Unhandled failure (details omitted)";
// Bounds the walk in failure_chain. The walk begins at the outermost failure, so a longer chain
// loses its innermost links.
constexpr std::size_t MAX_CHAIN = 32;

std::string base_name(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The C++ runtime knows this type only while an exception is being handled, so describe must be
// called from inside a catch block. It also names thrown values that do not derive from
// std::exception.
std::string current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? failure_type_name(*type) : "unknown";
}

// The link of the failure being handled by the caller's catch block.
FailureLink describe(const std::exception* failure) {
  FailureLink link;
  link.type = current_exception_type();
  if (!failure) return link;
  if (auto os = dynamic_cast<const OsError*>(failure)) link.os_error = os->code();
  else if (auto system = dynamic_cast<const std::system_error*>(failure)) link.os_error = system->code().value();
  if (auto value = dynamic_cast<const ValueError*>(failure)) link.frame = frame_of(value->where());
  else if (auto runtime = dynamic_cast<const RuntimeError*>(failure)) link.frame = frame_of(runtime->where());
  return link;
}

Json base_event(const EventBase& base) {
  Json event = Json::object();
  event["event_id"] = base.event_id;
  event["timestamp"] = base.timestamp;
  event["platform"] = PLATFORM;
  event["level"] = base.level;
  if (base.release) event["release"] = *base.release;
  event["environment"] = base.environment;
  event["server_name"] = base.server_name;
  return event;
}

Json empty_breadcrumbs() { return Json{{"values", Json::array()}}; }

// Keeps the order of failure_chain, innermost cause first. what() is never read; a link with OS
// error 13 yields the fixed text followed by "; OS error 13". The stack trace holds at most one
// frame, the place recorded in the exception.
Json exception_values(std::exception_ptr failure, std::string_view fixed_text) {
  Json values = Json::array();
  for (const FailureLink& link : failure_chain(failure)) {
    Json value = Json::object();
    value["type"] = link.type;
    std::string text(fixed_text);
    if (link.os_error) text += "; OS error " + std::to_string(*link.os_error);
    value["value"] = text;
    if (link.frame) {
      Json frame = Json::object();
      frame["filename"] = link.frame->file;
      frame["function"] = link.frame->function;
      frame["lineno"] = link.frame->line;
      value["stacktrace"] = Json{{"frames", Json::array({frame})}};
    }
    values.push_back(std::move(value));
  }
  return values;
}

std::string location_text(const FailureFrame& frame) {
  return frame.file + ":" + frame.function + ":" + std::to_string(frame.line);
}

}  // namespace

std::string failure_type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If demangling
  // fails, the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // std::throw_with_nested throws this libstdc++ wrapper around the original type. Removing it
  // turns std::_Nested_exception<std::runtime_error> into std::runtime_error.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  if (name.starts_with(wrapper) && name.ends_with(">"))
    name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  return name;
}

// Returns the text between the last space and the first parenthesis, both counted only outside
// angle brackets. "std::map<int, int> app::load(int)" gives "app::load": the space after the comma
// is skipped because the depth is 1 there.
std::string bare_function_name(std::string_view signature) {
  int angle = 0;
  std::size_t name_start = 0;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    char c = signature[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (angle == 0 && c == ' ') name_start = i + 1;
    else if (angle == 0 && c == '(') return std::string(signature.substr(name_start, i - name_start));
  }
  return std::string(signature.substr(name_start));
}

FailureFrame frame_of(const std::source_location& where) {
  return FailureFrame{base_name(where.file_name()), bare_function_name(where.function_name()), where.line()};
}

std::vector<FailureLink> failure_chain(std::exception_ptr failure) {
  std::vector<FailureLink> outermost_first;
  std::set<const void*> seen;
  // Each pass rethrows one link to learn its type and find its cause. An exception that wraps none
  // leaves next null, which ends the loop.
  while (failure && outermost_first.size() < MAX_CHAIN) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      // An object met before means the chain loops back on itself, so the walk stops instead of
      // repeating links up to the limit.
      if (!seen.insert(&error).second) break;
      outermost_first.push_back(describe(&error));
      if (auto nested = dynamic_cast<const std::nested_exception*>(&error)) next = nested->nested_ptr();
    } catch (const std::nested_exception& nested) {
      if (!seen.insert(&nested).second) break;
      outermost_first.push_back(describe(nullptr));
      next = nested.nested_ptr();
    } catch (...) {
      outermost_first.push_back(describe(nullptr));
    }
    failure = next;
  }
  // Reversed so that the root cause comes first and the failure that was finally caught comes
  // last. Callers rely on this when they use back().
  return {outermost_first.rbegin(), outermost_first.rend()};
}

std::string new_event_id() {
  unsigned char bytes[16];
  if (!random_bytes(bytes, sizeof bytes)) {
    // Event ids only need to be unique, not secret.
    auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // Takes the top byte because the low bits of such a multiplicative generator repeat after
      // short periods.
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  // Sets the version 4 and variant bits of a random UUID: byte 6 0xAB becomes 0x4B, byte 8 0xFF
  // becomes 0xBF. The id is written as 32 lowercase hex digits without hyphens.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

std::string event_timestamp_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two parts belong together. The
  // fraction is padded to six digits: 42 microseconds print as .000042Z.
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%06lldZ", text, static_cast<long long>(micros));
  return out;
}

Json scan_setup_failure_event(const EventBase& base, std::string_view stage, long os_error) {
  std::string code = std::to_string(os_error);
  Json event = base_event(base);
  event["message"] = "Scan setup failed at " + std::string(stage) + "; Windows error " + code;
  // Built from stage and code alone, so repeated failures of the same kind share a fingerprint
  // whatever their time or event id.
  event["fingerprint"] = Json::array({"scan-setup", stage, code});
  event["tags"] = Json{{"scan.stage", stage}, {"scan.os_error", code}};
  event["breadcrumbs"] = empty_breadcrumbs();
  return event;
}

Json service_failure_event(const EventBase& base, std::exception_ptr failure, std::string_view action,
                           std::string_view stage, std::string_view request_id) {
  Json event = base_event(base);
  event["exception"] = Json{{"values", exception_values(failure, SERVICE_FAILURE_TEXT)}};
  event["tags"] = Json{{"service.action", action}, {"service.stage", stage}};
  event["contexts"] = Json{{"service_request", Json{{"request_id", request_id}}}};
  event["breadcrumbs"] = empty_breadcrumbs();
  return event;
}

Json unhandled_failure_event(const EventBase& base, std::exception_ptr failure) {
  Json event = base_event(base);
  Json values = exception_values(failure, UNHANDLED_FAILURE_TEXT);
  // The last value is the outermost failure, the one nobody handled. A null exception pointer
  // gives an empty list, on which back() must not be called.
  if (!values.empty()) values.back()["mechanism"] = Json{{"type", "unhandled"}, {"handled", false}};
  event["exception"] = Json{{"values", std::move(values)}};
  event["breadcrumbs"] = empty_breadcrumbs();
  return event;
}

Json log_line_event(const EventBase& base, std::string_view channel, std::string_view message) {
  Json event = base_event(base);
  event["logger"] = channel;
  event["logentry"] = Json{{"message", message}};
  return event;
}

Json sanitize_event(const Json& event, const EventHint& hint) {
  if (!hint.log_line) {
    Json out = event;
    // Scan setup events are recognised by their scan.stage tag and have their breadcrumbs emptied
    // again, in case some were added after the event was built.
    if (out.contains("tags") && out["tags"].is_object() && out["tags"].contains("scan.stage"))
      out["breadcrumbs"] = empty_breadcrumbs();
    return out;
  }
  const LogLineOrigin& origin = *hint.log_line;
  Json out = Json::object();
  // Copies by a list of permitted members rather than deleting unwanted ones, so the logged text,
  // the logger name and later additions to the event stay out unless they are named here.
  for (const char* member : {"event_id", "timestamp", "platform", "level", "release", "environment", "server_name"})
    if (event.contains(member)) out[member] = event[member];
  std::string location = location_text(origin.location);
  out["message"] = "Application failure at " + location;
  out["fingerprint"] = Json::array({"logged-failure", location});
  Json failure = Json::object();
  failure["file"] = origin.location.file;
  failure["function"] = origin.location.function;
  failure["line"] = origin.location.line;
  if (origin.failure) {
    std::vector<FailureLink> chain = failure_chain(origin.failure);
    if (!chain.empty()) {
      // Only the outermost failure is reported; its causes are left out, and so is an OS error
      // number that only a cause carries.
      failure["error_type"] = chain.back().type;
      if (chain.back().os_error) failure["os_error"] = *chain.back().os_error;
    }
  }
  out["contexts"] = Json{{"failure", std::move(failure)}};
  return out;
}

}  // namespace quorvan
