#pragma once

// Small helpers shared by the instance coordinator tests.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/private_network.h"

namespace quorvan {

// Polls `condition` every 5 ms for up to `seconds`.
inline bool eventually(const std::function<bool()>& condition, double seconds = 3.0) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Runs `body` in a child process under uid/gid 65534; its exit status (0 = body returned true).
int run_as_other_user(const std::function<bool()>& body);

}  // namespace quorvan

// Skips (or fails under CI) unless the test can switch to another user.
#define QUORVAN_REQUIRE_ROOT()                                                        \
  do {                                                                                \
    if (::geteuid() != 0) {                                                           \
      if (::quorvan::running_in_ci()) FAIL() << "root is needed to act as another user"; \
      GTEST_SKIP() << "root is needed to act as another user";                       \
    }                                                                                 \
  } while (0)
