#pragma once

#include <string>

namespace quorvan {

// A new time-based (version 1) UUID from the system, as lower-case 8-4-4-4-12 text.
std::string new_time_based_uuid_text();

}  // namespace quorvan
