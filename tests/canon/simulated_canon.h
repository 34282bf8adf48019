#pragma once

#include <gtest/gtest.h>

#include "../../tools/canon-remote-ui-simulator/canon_remote_ui_simulator.h"
#include "support/captured_log.h"
#include "support/private_network.h"

namespace quorvan {

inline constexpr const char* CANON_ADDRESS = "192.168.77.10";

}  // namespace quorvan

// Enters a private network holding the device address (nothing leaves the machine).
#define QUORVAN_CANON_NETWORK() QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24")
