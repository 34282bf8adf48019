#pragma once

// A log handler that appends lines to a file and rotates it by size: when a line would take a
// non-empty file past its limit, "{file}.{n}" moves to "{file}.{n+1}" (the oldest is dropped),
// the file becomes "{file}.1", and a new file is started. The file is opened on the first line
// and created owner-only; the directory is created when missing. Write errors are ignored.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "utils/log.h"

namespace quorvan {

class RotatingFileLogHandler : public LogHandler {
 public:
  using Formatter = std::function<std::string(const LogRecord&)>;

  RotatingFileLogHandler(std::filesystem::path path, std::uint64_t max_bytes, int backups, Formatter format);
  ~RotatingFileLogHandler() override;
  void handle(const LogRecord& record) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  bool open_file();
  void rotate();

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  int backups_;
  Formatter format_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace quorvan
