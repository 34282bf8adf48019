#pragma once

// Lifecycle debug log of the desktop processes. Enabled only when QUORVAN_ONEDIR_DEBUG_LOG names
// a file; each event appends "{t} pid={pid} tid={thread} {event}" with t the monotonic clock in
// seconds (six decimals). The file stops growing at 8192 bytes; write errors are ignored.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvan {

inline constexpr const char* INSTANCE_DEBUG_LOG_VARIABLE = "QUORVAN_ONEDIR_DEBUG_LOG";
inline constexpr std::size_t INSTANCE_DEBUG_LOG_LIMIT = 8192;

// Records one event when the log is enabled. Never throws.
void debug_instance_event(std::string_view event) noexcept;

// Bytes shown as a byte-string literal: b'focus', with quotes, backslashes and non-printable
// bytes escaped so a request can never forge a log line.
std::string byte_string_literal(std::string_view bytes);

}  // namespace quorvan
