#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvan {

// Starts args[0] with args, standard output written to the file at `output` and standard error
// discarded. Returns the child's pid, or -1 when it could not be started.
pid_t spawn_with_output(std::vector<std::string> args, const std::string& output);

// Waits for the child and returns its exit code, 128 + signal when a signal ended it, -1 on error.
int wait_exit(pid_t child);

}  // namespace quorvan
