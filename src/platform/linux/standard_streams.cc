/*
 * Points a closed standard error at /dev/null, so a file opened later cannot get descriptor 2 and
 * receive error output.
 */
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

namespace quorvan {

void bind_missing_standard_error() {
  if (::fcntl(STDERR_FILENO, F_GETFD) >= 0) return;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0 && null_fd != STDERR_FILENO) {
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
  }
}

void keep_standard_output_bytes() {}

}  // namespace quorvan
