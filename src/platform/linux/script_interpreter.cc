/*
 * Supplies the interpreter description, arguments and base environment for running a script on
 * Linux.
 */
#include "platform/script_interpreter.h"

namespace quorvan {

const ScriptInterpreter& script_interpreter() {
  static const ScriptInterpreter bash{SystemTool::SHELL, "linux", ".sh", true};
  return bash;
}

// The script must come last: bash takes its options before the file name.
std::vector<std::string> script_interpreter_arguments(const std::string& script) {
  return {"--noprofile", "--norc", script};
}

std::vector<std::pair<std::string, std::string>> script_base_environment() {
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
}

}  // namespace quorvan
