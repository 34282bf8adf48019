#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvan {

// Moves the calling thread (and every thread or child it starts later) into a fresh network
// namespace whose loopback is up and carries `addresses` (CIDR, for example "192.168.77.10/24"),
// so simulators can listen on private addresses and nothing leaves the machine. Uses a user
// namespace when not root. Returns "" on success, else why it could not.
std::string enter_private_network(const std::vector<std::string>& addresses);

// True when CI=true: tests that need privileges must then fail instead of skipping.
bool running_in_ci();

}  // namespace quorvan

// Enters a private network with the given addresses or skips the test (fails under CI).
#define QUORVAN_REQUIRE_PRIVATE_NETWORK(...)                                              \
  do {                                                                                    \
    std::string quorvan_why = ::quorvan::enter_private_network({__VA_ARGS__});            \
    if (!quorvan_why.empty()) {                                                           \
      if (::quorvan::running_in_ci()) FAIL() << "private network unavailable: " << quorvan_why; \
      GTEST_SKIP() << "private network unavailable: " << quorvan_why;                    \
    }                                                                                     \
  } while (0)
