/*
 * Appends lifecycle events as single lines to a log file chosen by an environment variable, and
 * renders raw bytes as printable text fit for such a line. The file is opened and closed for every
 * event, so no descriptor is kept between calls.
 */
#include "desktop/instance_debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/deadline.h"

namespace quorvan {

void debug_instance_event(std::string_view event) noexcept {
  const char* path = std::getenv(INSTANCE_DEBUG_LOG_VARIABLE);
  if (!path || !*path) return;
  static std::mutex write_lock;
  try {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "%.6f pid=%ld tid=%ld ", monotonic_seconds(),
                  static_cast<long>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
    std::string line = prefix;
    line.append(event);
    line.push_back('\n');
    std::lock_guard guard(write_lock);
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return;
    struct stat info {};
    // The size is tested before the write and the line goes out whole, so a file of 8191 bytes
    // still takes one more line and ends above the limit.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size < static_cast<off_t>(INSTANCE_DEBUG_LOG_LIMIT)) {
      [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
    }
    ::close(fd);
  } catch (...) {
  }
}

std::string byte_string_literal(std::string_view bytes) {
  std::string out = "b'";
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          // Room for a backslash, x, two hex digits and the terminator: byte 0x1b becomes \x1b.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace quorvan
