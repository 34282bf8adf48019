#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quorvan {

inline constexpr const char* DAEMON_START_TOKEN_NAME = "service.start";

// The note `service start` leaves in the root-only runtime directory for the one daemon it
// launches: that daemon's process id. The daemon takes it (reads and removes it) as it connects;
// a process started any other way finds none for itself and is not the service.

// Writes the token for `daemon_pid` at `path` (the runtime directory's token path), readable by
// its owner only and never over an existing file. Uses only async-signal-safe calls, so it runs
// between fork and exec. False when it could not be written.
bool write_daemon_start_token(const char* path, pid_t daemon_pid) noexcept;

// Takes the token in `runtime_directory` for this process: it must be a regular file of this
// process's user with no access for others and one link, in a directory of this user that
// nobody else may write to, and name this process. The token is removed whenever it can be. ""
// when this process is the daemon `service start` launched, else why not.
std::string take_daemon_start_token(const std::filesystem::path& runtime_directory);

}  // namespace quorvan
