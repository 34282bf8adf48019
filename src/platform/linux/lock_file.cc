/*
 * Takes and probes an exclusive flock on a file without waiting. The lock belongs to the open
 * descriptor, so the returned object holds it until its destructor closes that descriptor, and the
 * file itself stays on disk. Holding and probing both go through take.
 */
#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "utils/errors.h"

namespace quorvan {
namespace {

class LinuxHeldLockFile final : public HeldLockFile {
 public:
  explicit LinuxHeldLockFile(int fd) : fd_(fd) {}
  ~LinuxHeldLockFile() override { ::close(fd_); }

 private:
  int fd_;
};

// True when the lock was taken; false when someone else holds it.
bool take(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    // Another open of the same file holds the lock, even one within this process.
    if (errno == EWOULDBLOCK) return false;
    throw OsError("cannot lock", errno);
  }
}

}  // namespace

std::unique_ptr<HeldLockFile> try_hold_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) throw OsError("cannot open " + path.string(), errno);
  try {
    if (!take(fd)) {
      ::close(fd);
      return nullptr;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return std::make_unique<LinuxHeldLockFile>(fd);
}

bool lock_file_is_held(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // The probe never creates the file; with no file there is no holder.
    if (errno == ENOENT) return false;
    throw OsError("cannot open " + path.string(), errno);
  }
  bool held = false;
  try {
    held = !take(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);  // closing releases a lock taken here
  return held;
}

}  // namespace quorvan
