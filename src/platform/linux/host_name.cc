/*
 * Reads the machine's host name; a failure gives an empty string.
 */
#include "platform/host_name.h"

#include <unistd.h>

namespace quorvan {

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace quorvan
