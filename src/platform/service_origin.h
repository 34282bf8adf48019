#pragma once

#include <string>

#include "platform/service_manager.h"

namespace quorvan {

// Whether this process is the service as its manager started it: under systemd the unit's main
// process, in the daemon form the one process `service start` launched (it takes the start token
// left for it, so only the first call can say yes). "" when it is, else why not.
std::string why_not_started_by_service_manager(const ProductServiceLayout& product);

}  // namespace quorvan
