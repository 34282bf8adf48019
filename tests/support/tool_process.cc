/*
 * Runs an external program: spawn_with_output starts it and returns its pid, which is then given
 * to wait_exit once to reap the child and learn how it ended.
 */
#include "support/tool_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvan {

pid_t spawn_with_output(std::vector<std::string> args, const std::string& output) {
  if (args.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // These pointers refer into args, which must stay unchanged until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  // posix_spawn does not search PATH, so args[0] has to be a path to the program.
  int failed = posix_spawn(&child, args.front().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : child;
}

int wait_exit(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) < 0) return -1;
  // A child killed by SIGKILL (9) yields 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quorvan
