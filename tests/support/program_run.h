#pragma once

#include <string>
#include <vector>

namespace quorvan {

struct ProgramOutcome {
  int exit_code = -1;  // -1: not started, or ended by a signal
  std::string out;
  std::string err;
};

// Runs a built program with `arguments` (no shell in between) and waits for it, capturing both
// output streams byte for byte.
ProgramOutcome run_program(const std::string& executable, const std::vector<std::string>& arguments);

// The name of a built program in this build ("name", or "name.exe" on Windows).
std::string program_file_name(const std::string& name);

}  // namespace quorvan
