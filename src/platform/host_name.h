#pragma once

#include <string>

namespace quorvan {

// This computer's host name; empty when it cannot be read.
std::string host_name();

}  // namespace quorvan
