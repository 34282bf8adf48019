/*
 * Drops the program name: {"tool", "-v"} gives {"-v"}, and argc 0 gives an empty list.
 */
#include "platform/process_arguments.h"

namespace quorvan {

std::vector<std::string> process_arguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace quorvan
