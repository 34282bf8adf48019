#pragma once

#include <gtest/gtest.h>

#include "../../tools/ricoh-wim-simulator/ricoh_wim_simulator.h"
#include "support/captured_log.h"
#include "support/private_network.h"

namespace quorvan {

inline constexpr const char* RICOH_ADDRESS = "192.168.77.10";

}  // namespace quorvan

// Enters a private network with the device address and starts a simulator on port 80 in it.
#define QUORVAN_START_RICOH(simulator, options)                         \
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");                  \
  ::quorvan::sim::RicohWimSimulator simulator(options);                 \
  simulator.start(::quorvan::RICOH_ADDRESS, 80)
