#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/reporting/error_reporting.h"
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
  int exit_code;
  try {
    exit_code = quorvan::run_main(arguments);
  } catch (...) {
    return quorvan::finish_unhandled_failure(std::current_exception());
  }
  // Events a mode queued get a short, bounded chance to leave before the process ends.
  quorvan::flush_error_reporting(2.0);
  return exit_code;
}
