/*
 * Deletes obsolete tray entries from a user's autostart directory. For a fixed list of names it
 * reads the desktop file under a size cap, takes the Exec value of the main group, splits that
 * into arguments and compares the result with the legacy executable path. Every stage answers
 * nullopt when in doubt, and nullopt leaves the file in place, so an entry is unlinked only when
 * its whole command was understood. The functions share no state; each works on the text the
 * previous one returned.
 */
#include "desktop/tray_autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/runtime_paths.h"
#include "core/unicode_text.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The entry's text: a regular file (links are not followed) of at most the cap, valid UTF-8
// without zero bytes; nullopt otherwise.
std::optional<std::string> read_entry_text(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, so the type check
  // below gets to reject it. O_NOFOLLOW covers the last path component only; links in the
  // directories above are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  // Checked on the open descriptor, so the answer concerns the file that is read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > MAX_AUTOSTART_ENTRY_BYTES) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // The file can grow after fstat, so the cap is applied again to what was really read.
    if (content.size() > MAX_AUTOSTART_ENTRY_BYTES) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  if (content.find('\0') != std::string::npos || !is_valid_utf8(content)) return std::nullopt;
  return content;
}

}  // namespace

std::optional<std::vector<std::string>> split_strict_command(std::string_view text) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) return arguments;
    // For example, "/opt/a b" tray with the quotes as shown gives the two arguments /opt/a b and
    // tray, while a bare pair of quotes gives one empty argument.
    if (text[i] == '"') {
      std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      if (close + 1 < text.size() && !is_blank(text[close + 1])) return std::nullopt;
      arguments.emplace_back(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      std::size_t end = i;
      while (end < text.size() && !is_blank(text[end])) {
        if (text[end] == '"') return std::nullopt;
        ++end;
      }
      arguments.emplace_back(text.substr(i, end - i));
      i = end;
    }
  }
}

std::optional<std::string> desktop_entry_command(std::string_view content) {
  bool in_entry = false;
  bool seen_entry = false;
  std::optional<std::string> command;
  std::size_t start = 0;
  // The bound includes content.size() so that a last line without a line feed is handled like the
  // others. For "Exec=a", end is 6 and start becomes 7, which ends the loop.
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = trimmed(content.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches in_entry off, so the Exec keys of action groups are not
      // taken for the main command.
      in_entry = line == "[Desktop Entry]";
      // A second [Desktop Entry] group makes the file ambiguous.
      if (in_entry && seen_entry) return std::nullopt;
      seen_entry = seen_entry || in_entry;
      continue;
    }
    if (!in_entry) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trimmed(line.substr(0, equals)) != "Exec") continue;
    if (command) return std::nullopt;
    // An empty value is returned as an empty string, not nullopt. It splits into zero arguments,
    // so the removal below keeps that entry.
    command = std::string(trimmed(line.substr(equals + 1)));
  }
  return command;
}

fs::path user_autostart_directory() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  // This function is a default argument of the removal, so the exception leaves that call before
  // any entry is touched.
  if (!home || home[0] != '/') throw RuntimePathError("HOME is unavailable.");
  return fs::path(home) / ".config" / "autostart";
}

fs::path legacy_tray_executable() { return machine_state_root() / EXECUTABLE_NAME; }

std::vector<std::string> remove_legacy_current_user_startup_values(const fs::path& autostart_directory,
                                                                   const fs::path& legacy_executable) {
  std::vector<std::string> removed;
  // Normalising is purely textual: /a/./b equals /a/b, but links are not resolved and the
  // executable need not exist any more.
  const fs::path legacy = legacy_executable.lexically_normal();
  for (const char* name : LEGACY_RUN_VALUES) {
    fs::path entry = autostart_directory / (std::string(name) + ".desktop");
    auto content = read_entry_text(entry);
    if (!content) continue;
    auto command = desktop_entry_command(*content);
    if (!command) continue;
    auto arguments = split_strict_command(*command);
    // One extra word is enough to keep an entry, even a field code such as %U after the path.
    if (!arguments || arguments->size() != 1 || fs::path((*arguments)[0]).lexically_normal() != legacy) continue;
    if (::unlink(entry.c_str()) != 0) {
      logger().warning("Could not remove obsolete tray startup value.");
      continue;
    }
    removed.emplace_back(name);
  }
  return removed;
}

}  // namespace quorvan
