/*
 * Sends real SNMP requests over UDP to an agent whose address comes from an environment variable,
 * and checks the decoded values. A second test checks that requests without a usable answer return
 * nothing within a bounded time. Both tests run the guard macro first and then poll with
 * first_answer, so their later single requests meet an agent that is already answering.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/snmp/snmp_client.h"

namespace quorvan {
namespace {

// The snmpd that tools/windows-deps/run-wine-tests.sh starts in the run's private network.
std::string agent_address() {
  const char* address = std::getenv("QUORVAN_WINE_SNMPD");
  return address ? address : "";
}

// Has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, so inside a
// helper they would not end the test.
#define QUORVAN_REQUIRE_WINE_SNMPD()                                                     \
  do {                                                                                   \
    if (agent_address().empty()) {                                                       \
      if (std::getenv("CI")) FAIL() << "no snmpd: run through run-wine-tests.sh";        \
      GTEST_SKIP() << "no snmpd: run through run-wine-tests.sh";                         \
    }                                                                                    \
  } while (0)

// The agent may still be starting when the first test runs.
std::optional<SnmpValue> first_answer(const std::string& oid) {
  // No sleep is needed between attempts, as each may wait 0.2 s itself: 50 silent attempts take
  // about 10 s.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto value = snmp_get(agent_address(), oid, 0.2)) return value;
  }
  return std::nullopt;
}

TEST(SnmpClientWindows, ReadsTheAgentThroughWinsock) {
  QUORVAN_REQUIRE_WINE_SNMPD();
  auto description = first_answer("1.3.6.1.2.1.1.1.0");
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->as_text(), "Quorvan Wine test agent");

  auto counter = snmp_get(agent_address(), "1.3.6.1.2.1.43.10.2.1.4.1.1", 2.0);
  ASSERT_TRUE(counter.has_value());
  EXPECT_EQ(counter->as_counter(), 345u);

  auto next = snmp_get_next(agent_address(), "1.3.6.1.2.1.43.10.2.1.4.1.1", 2.0);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->oid, "1.3.6.1.2.1.43.10.2.1.4.1.2");
  EXPECT_EQ(next->value.as_signed(), 77);

  // Asks for the column without an instance, so the first two results are instances 1.1 and 1.2.
  auto bulk = snmp_get_bulk(agent_address(), {"1.3.6.1.2.1.43.10.2.1.4.1"}, 2.0);
  ASSERT_TRUE(bulk.has_value());
  ASSERT_GE(bulk->size(), 2u);
  EXPECT_EQ((*bulk)[0].value.as_counter(), 345u);
  EXPECT_EQ((*bulk)[1].value.as_signed(), 77);
}

TEST(SnmpClientWindows, NoAnswerIsNothing) {
  QUORVAN_REQUIRE_WINE_SNMPD();
  // Without this proof that the agent answers, the cases below would also pass with no agent at
  // all.
  ASSERT_TRUE(first_answer("1.3.6.1.2.1.1.1.0").has_value());
  struct Case {
    const char* name;
    std::string address;
    std::uint16_t port;
    double timeout;
  } cases[] = {
      {"closed port", agent_address(), 1161, 2.0},
      {"wrong community is ignored by the agent", "", 0, 0.5},
      {"not an IPv4 address", "printer.local", SNMP_PORT, 0.5},
      {"zero timeout", "192.168.77.11", SNMP_PORT, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    // An empty address marks the case that needs a well-formed request with another community; the
    // others send one raw byte.
    if (c.address.empty()) {
      EXPECT_FALSE(snmp_get(agent_address(), "1.3.6.1.2.1.1.1.0", c.timeout, "private").has_value());
    } else {
      EXPECT_FALSE(udp_exchange(c.address, c.port, "x", c.timeout, 100).has_value());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace quorvan
