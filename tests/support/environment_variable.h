#pragma once

#include <optional>
#include <string>

namespace quorvan {

// Sets a variable of this process's environment, as the C library's getenv sees it; nullopt
// removes it. (On Windows an empty value removes it as well.)
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

}  // namespace quorvan
