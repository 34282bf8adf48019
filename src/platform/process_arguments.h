#pragma once

#include <string>
#include <vector>

namespace quorvan {

// The process's command-line arguments after the program path, as UTF-8 text.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace quorvan
