#pragma once

#include <string_view>

namespace quorvan {

// Names the calling thread for debuggers and process listings (shortened where the operating
// system limits the length). Failures are ignored.
void set_current_thread_name(std::string_view name);

}  // namespace quorvan
