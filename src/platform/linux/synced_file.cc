/*
 * Writes a file through one descriptor and makes its content durable before it is put in place.
 * Data goes through write, then finish syncs and closes; publish_file can then rename the result
 * over its target. An object destroyed without finish just closes the descriptor, leaving the
 * partial file for the caller to remove. After finish or abandon the descriptor is -1, and further
 * writes throw EBADF.
 */
#include "platform/synced_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvan {
namespace {

constexpr std::uint64_t WRITE_BACK_STEP_BYTES = 1024 * 1024;

[[noreturn]] void fail(const std::string& what, int code) {
  throw OsError(what + ": " + std::strerror(code), code);
}

}  // namespace

SyncedFileWriter::SyncedFileWriter(const std::filesystem::path& path, std::filesystem::perms permissions,
                                   bool exclusive) {
  // With O_EXCL an existing file is an error; otherwise its old content is dropped at once.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC) | O_CLOEXEC | O_NOFOLLOW,
               static_cast<mode_t>(permissions));
  if (fd_ < 0) fail("cannot create " + path.filename().string(), errno);
}

SyncedFileWriter::~SyncedFileWriter() { abandon(); }

void SyncedFileWriter::write(std::string_view data) {
  if (fd_ < 0) throw OsError("file is closed", EBADF);
  while (!data.empty()) {
    ssize_t written = ::write(fd_, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("write failed", errno);
    }
    // The kernel may take only part: if 4 of 10 bytes are written, the loop goes on with the other
    // 6.
    data.remove_prefix(static_cast<std::size_t>(written));
    written_ += static_cast<std::uint64_t>(written);
  }
  // Starts write-back of each full megabyte without waiting for it; fsync in finish() still
  // decides durability, this only spreads the disk work over the transfer.
  if (written_ - queued_ >= WRITE_BACK_STEP_BYTES) {
    ::sync_file_range(fd_, static_cast<off_t>(queued_), static_cast<off_t>(written_ - queued_), SYNC_FILE_RANGE_WRITE);
    // Everything written so far was queued, not just whole megabytes: after two 700 KiB writes the
    // first queues nothing and the second queues all 1400 KiB.
    queued_ = written_;
  }
}

void SyncedFileWriter::finish() {
  if (fd_ < 0) throw OsError("file is closed", EBADF);
  if (::fsync(fd_) != 0) fail("fsync failed", errno);
  int fd = fd_;
  // Cleared before close, so the destructor cannot close the same number again after a failure,
  // when it may already belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) fail("close failed", errno);
}

void SyncedFileWriter::abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void publish_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("rename failed", errno);
  std::filesystem::path directory = to.parent_path().empty() ? "." : to.parent_path();
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void remove_file_quietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace quorvan
