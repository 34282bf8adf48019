#pragma once

#include "platform/file_status.h"

namespace quorvan {

// The number a child process is given an OpenedFile as.
inline constexpr int PASSED_FILE_DESCRIPTOR = 3;

// An OpenedFile held as a descriptor (close-on-exec, above PASSED_FILE_DESCRIPTOR).
class LinuxOpenedFile : public OpenedFile {
 public:
  explicit LinuxOpenedFile(int fd) : fd_(fd) {}
  ~LinuxOpenedFile() override;
  LinuxOpenedFile(const LinuxOpenedFile&) = delete;
  LinuxOpenedFile& operator=(const LinuxOpenedFile&) = delete;

  FileStatus status() const override;
  int descriptor() const { return fd_; }

 private:
  int fd_;
};

}  // namespace quorvan
