/*
 * Sets or removes one environment variable through the platform's own C library call.
 */
#include "support/environment_variable.h"

#include <cstdlib>

namespace quorvan {

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  // The 1 makes setenv replace an existing value.
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
#endif
}

}  // namespace quorvan
