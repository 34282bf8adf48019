#pragma once

#include <string>

#include "support/private_network.h"
#include "support/snmpd_agent.h"

// Enters a private network where every address of 192.168.77.0/24 is local, or skips.
#define QUORVAN_REQUIRE_SNMP_TEST_NETWORK()                                               \
  do {                                                                                    \
    QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");                                  \
    std::string quorvan_range_why = ::quorvan::make_range_local("192.168.77.0/24");        \
    if (!quorvan_range_why.empty()) {                                                     \
      if (::quorvan::running_in_ci()) FAIL() << quorvan_range_why;                        \
      GTEST_SKIP() << quorvan_range_why;                                                  \
    }                                                                                     \
  } while (0)

// Fails (CI) or skips when a fixture step reported why it could not run.
#define QUORVAN_REQUIRE_FIXTURE(why_expression)                                           \
  do {                                                                                    \
    std::string quorvan_fixture_why = (why_expression);                                   \
    if (!quorvan_fixture_why.empty()) {                                                   \
      if (::quorvan::running_in_ci()) FAIL() << quorvan_fixture_why;                      \
      GTEST_SKIP() << quorvan_fixture_why;                                                \
    }                                                                                     \
  } while (0)
