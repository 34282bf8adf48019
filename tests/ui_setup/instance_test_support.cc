/*
 * Runs a check in a forked child that has switched to another user, and passes the outcome back as
 * the child's exit status.
 */
#include "instance_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

namespace quorvan {

int run_as_other_user(const std::function<bool()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid() the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace quorvan
