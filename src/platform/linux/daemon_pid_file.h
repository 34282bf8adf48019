#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvan {

inline constexpr const char* DAEMON_PID_FILE_NAME = "service.pid";

// The daemon's pid file: "<pid> <state>\n", state one of "starting", "running", "stopping". The
// daemon holds an exclusive lock on it for its whole life and removes it before it ends, so a
// file nobody holds locked is stale and means stopped.
class DaemonPidFile {
 public:
  // Creates or takes over the pid file in `runtime_directory` (created 0755 when missing; it must
  // be this user's own and closed to others) and locks it. Throws ServiceControlError
  // SERVICE_ERROR_ALREADY_RUNNING when a live daemon holds it, SERVICE_ERROR_ACCESS_DENIED when the
  // directory or file is not safe, SERVICE_ERROR_REQUEST_FAILED otherwise.
  explicit DaemonPidFile(const std::filesystem::path& runtime_directory);
  ~DaemonPidFile();
  DaemonPidFile(const DaemonPidFile&) = delete;
  DaemonPidFile& operator=(const DaemonPidFile&) = delete;

  // Rewrites the state word in place. Never throws.
  void set_state(std::uint32_t raw_state) noexcept;
  // Removes the file and releases the lock. Idempotent.
  void release() noexcept;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  int lock_fd_ = -1;  // the root-only instance lock, held for the daemon's life
};

// What a reader sees in the pid file.
struct DaemonStatus {
  std::uint32_t raw_state = 0;  // RAW_SERVICE_* value
  std::int64_t pid = 0;         // the daemon's pid while one holds the file
};

// Reads the pid file in `runtime_directory`: stopped when there is none or it is stale. Throws
// ServiceControlError SERVICE_ERROR_REQUEST_FAILED when it cannot be read or is malformed.
DaemonStatus read_daemon_status(const std::filesystem::path& runtime_directory);

}  // namespace quorvan
