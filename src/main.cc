#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "entry_point.h"

int main(int argc, char** argv) {
  // A process started without standard error gets the null device there, so that later
  // warnings cannot fail.
  if (::fcntl(STDERR_FILENO, F_GETFD) < 0) {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0 && null_fd != STDERR_FILENO) {
      ::dup2(null_fd, STDERR_FILENO);
      ::close(null_fd);
    }
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return quorvan::run_main(arguments);
}
