#pragma once

// How this system runs the program's provisioning scripts: which interpreter, how the checked
// script reaches it, and the environment a script starts with.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/provisioning/system_tools.h"

namespace quorvan {

struct ScriptInterpreter {
  SystemTool tool;                      // found below the system directory
  std::string_view resource_directory;  // the scripts' directory in the resource root
  std::string_view file_extension;      // of every script file
  // True: the interpreter is given the held, checked file itself (passed_file_path()). False: it is
  // given the checked path, and the held file, opened without write or delete sharing, keeps that
  // path's file from being changed, renamed or replaced until the run is over.
  bool passes_open_file;
};

const ScriptInterpreter& script_interpreter();

// The interpreter's arguments for a script named `script` (the passed file's path or the script's
// checked path).
std::vector<std::string> script_interpreter_arguments(const std::string& script);

// The environment every script starts with; a run may add the names it is allowed to.
std::vector<std::pair<std::string, std::string>> script_base_environment();

}  // namespace quorvan
