/*
 * Checks how printer counters are read over SNMP, using real datagrams inside a private test
 * network. The agents are either net-snmp daemons with overridden objects or scripted fakes that
 * build each reply by hand, which allows malformed answers. Tests call read_printer_counters for
 * the merged result or read_ricoh_counter_rows for the vendor table alone. Besides the values,
 * they compare request counts and elapsed time, because these show which sources were asked and
 * how long silence was waited out. Each test first requires the network and its fixture, and only
 * then sends.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "core/timeout_error.h"
#include "core/snmp/snmp_client.h"
#include "core/snmp/snmp_counters.h"
#include "fake_snmp_agent.h"
#include "snmp_reply_builder.h"
#include "snmp_test_network.h"

namespace quorvan {
namespace {

const std::string AGENT = "192.168.77.20";
// No agent is started here; the tests that use it drop its packets, so requests time out instead
// of being refused at once.
const std::string SILENT = "192.168.77.99";
const std::string NAME_COLUMN = RICOH_COUNTER_NAME_OID;
const std::string VALUE_COLUMN = RICOH_COUNTER_VALUE_OID;

double seconds_since(double start) { return monotonic_seconds() - start; }

TEST(CounterReading, StandardTotalAndSerialOnly) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  SnmpdAgent agent(AGENT, {"override .1.3.6.1.2.1.43.10.2.1.4.1.1 counter 345",
                           "override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str \"ABC123\""});
  QUORVAN_REQUIRE_FIXTURE(agent.start());
  Json reading = read_printer_counters(AGENT);
  EXPECT_EQ(reading, (Json{{"total_pages", 345}, {"machine_serial", "ABC123"}}));
  // Total, serial and one bulk round that finds no table: the Pantum objects are never asked.
  EXPECT_EQ(agent.requests_received(), 3u);
}

// Only the second index exists, so the total has to come from the retry. The agent sets no serial,
// and the expected object shows that a missing value leaves its key out instead of giving an empty
// one.
TEST(CounterReading, SecondMarkerServesWhenTheFirstIsMissing) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  SnmpdAgent agent(AGENT, {"override .1.3.6.1.2.1.43.10.2.1.4.1.2 integer 77"});
  QUORVAN_REQUIRE_FIXTURE(agent.start());
  EXPECT_EQ(read_printer_counters(AGENT), (Json{{"total_pages", 77}}));
}

// A meter is the sum of two objects: 100 + 20 gives the total of 120 and 7 + 8 gives 15 for black
// and white. The value 5 has no partner, so no colour total appears, not even a partial one. The
// objects also mix counter, unsigned and signed types, and all of them are accepted.
TEST(CounterReading, PantumMetersNeedBothParts) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  SnmpdAgent agent(AGENT, {"override .1.3.6.1.4.1.40093.10.3.1.2 counter 100",
                           "override .1.3.6.1.4.1.40093.10.3.3.1 counter 20",
                           "override .1.3.6.1.4.1.40093.10.3.3.2 counter 5",
                           "override .1.3.6.1.4.1.40093.10.3.1.4 uinteger 7",
                           "override .1.3.6.1.4.1.40093.10.3.3.3 integer 8",
                           "override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str \"CM230-9\""});
  QUORVAN_REQUIRE_FIXTURE(agent.start());
  // The request count below leaves no room for a bulk request, so the other vendor's table is not
  // tried once these meters have given a result.
  Json reading = read_printer_counters(AGENT, 1.0);
  EXPECT_EQ(reading, (Json{{"machine_serial", "CM230-9"}, {"black_white_total", 15},
                           {"total_pages", 120}}));
  // Two totals, the serial, six first-pass GETs and one second-pass GET for the missing part.
  EXPECT_EQ(agent.requests_received(), 10u);
}

TEST(CounterReading, RicohTableReplacesTheStandardTotal) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  // Two rows could supply the colour total. The exact machine row with 130 wins over the print row
  // with 120, and the table's 500 replaces the 345 of the standard object.
  auto lines = SnmpdAgent::ricoh_counter_table({{"Counter: Machine Total", 500},
                                                {"Total Prints: Full Color", 120},
                                                {"Counter: Machine: Color", 130},
                                                {"Counter: Machine: B&W", 370}});
  lines.push_back("override .1.3.6.1.2.1.43.10.2.1.4.1.1 counter 345");
  SnmpdAgent agent(AGENT, lines);
  QUORVAN_REQUIRE_FIXTURE(agent.start());
  EXPECT_EQ(read_printer_counters(AGENT), (Json{{"total_pages", 500}, {"black_white_total", 370},
                                                {"color_total", 130}}));
}

// Our GETBULK walk of a 64-row table reads what net-snmp's own snmpbulkwalk reads.
TEST(CounterReading, BulkWalkMatchesSnmpbulkwalk) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  std::vector<std::pair<std::string, long>> rows;
  // Each row gets its own value, 1007 for the first and 64007 for the last, so a name paired with
  // a neighbour's value shows up in the comparison.
  for (int i = 1; i <= 64; ++i) rows.push_back({"Counter: Meter " + std::to_string(i), i * 1000 + 7});
  SnmpdAgent agent(AGENT, SnmpdAgent::ricoh_counter_table(rows));
  QUORVAN_REQUIRE_FIXTURE(agent.start());
  if (::access("/usr/bin/snmpbulkwalk", X_OK) != 0)
    QUORVAN_REQUIRE_FIXTURE(std::string("snmpbulkwalk is not installed (Debian package snmp)"));

  // Runs before the external tool, because that tool asks the same agent and its packets would be
  // added to the request count.
  auto ours = read_ricoh_counter_rows(AGENT, 3.0, "public", std::nullopt);
  // Four rounds of 16 repetitions over both columns.
  EXPECT_EQ(agent.requests_received(), 4u);

  std::vector<std::pair<std::string, std::string>> theirs;  // name, value
  std::map<std::string, std::string> names;
  // The name column has to come first: its pass fills names by row index, and the value pass looks
  // each name up there to build the pairs.
  for (const std::string& column : {NAME_COLUMN, VALUE_COLUMN}) {
    // Empty MIB settings with -On keep the OIDs numeric, -Oq leaves out the equals sign and the
    // type, and -Cr16 asks for 16 repetitions. Each output line is then an OID, a space and the
    // value.
    std::string command = "MIBS= MIBDIRS=/nonexistent /usr/bin/snmpbulkwalk -v2c -c public -On -Oq -Cr16 " +
                          AGENT + " " + column + " 2>/dev/null";
    // pclose is the deleter, so each child is closed and reaped at the end of its pass, also when
    // an assertion returns early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
      std::istringstream in(line);
      std::string oid, value;
      in >> oid;
      // Takes the rest of the line, since a name such as "Counter: Meter 1" contains spaces and
      // would be cut by >>.
      std::getline(in >> std::ws, value);
      // Strings are printed in double quotes and numbers are not, so the quotes are removed only
      // where they are present.
      if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
      // The printed OID starts with a dot that the column constant lacks, and another dot precedes
      // the row index; the 2 skips both.
      std::string index = oid.substr(column.size() + 2);
      if (column == NAME_COLUMN)
        names[index] = value;
      else
        theirs.push_back({names[index], value});
    }
  }
  ASSERT_EQ(theirs.size(), 64u);
  // Checked before the loop, which uses one index for both vectors.
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].name.as_text(), theirs[i].first) << i;
    EXPECT_EQ(std::to_string(*ours[i].value.as_counter()), theirs[i].second) << i;
  }
}

// Silence is not an error here: without a deadline the reader waits out each window and returns an
// empty object.
TEST(CounterReading, SilentAgentCostsOnlyTheTimeWindows) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  QUORVAN_REQUIRE_FIXTURE(drop_packets_to(SILENT));
  double start = monotonic_seconds();
  Json reading = read_printer_counters(SILENT, 1.0);
  // The windows add up to 1.5 + 1 + 1 = 3.5 s. The lower limit sits 0.1 s below that sum, and the
  // upper one leaves 0.7 s for overhead, less than one more window would take.
  double elapsed = seconds_since(start);
  EXPECT_EQ(reading, Json::object());
  // Standard objects 3 x 0.5 s, then a Pantum window and a Ricoh window of 1 s each.
  EXPECT_GT(elapsed, 3.4);
  EXPECT_LT(elapsed, 4.2);
}

// With a deadline, silence ends in a TimeoutError instead of an empty result. At 0.5 s for each
// standard object, a budget of 0.8 s runs out during the second wait and 1.7 s runs out 0.2 s
// after the third.
TEST(CounterReading, SpentDeadlineFailsBeforeAStandardRequest) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  QUORVAN_REQUIRE_FIXTURE(drop_packets_to(SILENT));
  struct Case {
    const char* name;
    double budget;
  } cases[] = {{"already spent", 0.0}, {"spent after the totals", 0.8}, {"spent in pantum", 1.7}};
  for (const auto& c : cases) {
    Deadline deadline = Deadline::after(c.budget);
    double start = monotonic_seconds();
    try {
      read_printer_counters(SILENT, 2.0, "public", deadline);
      // Reached only when the call returns normally. It records a failure without leaving the
      // loop, so the remaining budgets are still tried.
      ADD_FAILURE() << c.name << ": no timeout";
    } catch (const TimeoutError& error) {
      EXPECT_STREQ(error.what(), "Printer counter operation timed out.") << c.name;
    }
    double elapsed = seconds_since(start);
    // The two limits show that waits are cut to the remaining budget: the call does not give up
    // early, and the 2.0 s timeout does not carry it far past the deadline.
    EXPECT_GE(elapsed, c.budget - 0.01) << c.name;
    EXPECT_LT(elapsed, c.budget + 0.3) << c.name;
  }
}

// An agent that refuses to answer GETBULK properly: after three refused attempts the row walk
// reads the table with GETNEXT and GET.
TEST(CounterReading, RefusedBulkRepliesFallBackToTheWalk) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  // Each variant spoils one property of the bulk reply and keeps the rest matching the request, so
  // a refusal can be traced to that property alone.
  struct Variant {
    const char* name;
    std::function<std::string(const test::ParsedRequest&)> bulk_reply;
  } variants[] = {
      {"another request id",
       [](const test::ParsedRequest& r) {
         return test::make_reply(1, "public", r.request_id + 1, 0, {{NAME_COLUMN + ".1", BER_OCTET_STRING, "x"}});
       }},
      {"error status",
       [](const test::ParsedRequest& r) {
         return test::make_reply(1, "public", r.request_id, 5, {{NAME_COLUMN + ".1", BER_OCTET_STRING, "x"}});
       }},
      {"version 0",
       [](const test::ParsedRequest& r) {
         return test::make_reply(0, "public", r.request_id, 0, {{NAME_COLUMN + ".1", BER_OCTET_STRING, "x"}});
       }},
      {"another community",
       [](const test::ParsedRequest& r) {
         return test::make_reply(1, "private", r.request_id, 0, {{NAME_COLUMN + ".1", BER_OCTET_STRING, "x"}});
       }},
      {"trailing bytes",
       [](const test::ParsedRequest& r) {
         return test::make_reply(1, "public", r.request_id, 0, {{NAME_COLUMN + ".1", BER_OCTET_STRING, "x"}}) + "!";
       }},
      {"empty binding list",
       [](const test::ParsedRequest& r) { return test::make_reply(1, "public", r.request_id, 0, {}); }},
  };
  // Integer contents are raw big-endian bytes: 02 58 is 2 * 256 + 88 = 600, and 64 is 100. These
  // are the totals expected at the end.
  const std::map<std::string, std::pair<std::uint8_t, std::string>> table = {
      {NAME_COLUMN + ".1", {BER_OCTET_STRING, "Counter: Machine Total"}},
      {NAME_COLUMN + ".2", {BER_OCTET_STRING, "Counter: Machine: Color"}},
      {VALUE_COLUMN + ".1", {BER_INTEGER, std::string("\x02\x58", 2)}},
      {VALUE_COLUMN + ".2", {BER_COUNTER32, std::string("\x64", 1)}},
  };
  std::string address = "192.168.77.30";
  for (const auto& variant : variants) {
    // Declared inside the loop so each variant starts at zero, and before the agent so it outlives
    // the handler that refers to it. The agent also ends with each pass, which frees the address
    // for the next one.
    int bulk_requests = 0;
    test::FakeSnmpAgent agent(address, [&](const std::string& datagram) -> std::optional<std::string> {
      auto request = test::parse_request(datagram);
      if (!request || request->oids.empty()) return std::nullopt;
      if (request->pdu_tag == PDU_GET_BULK) {
        ++bulk_requests;
        return variant.bulk_reply(*request);
      }
      const std::string& oid = request->oids[0];
      // Only the name column can be walked. Asking for the column gives row 1, row 1 gives row 2,
      // and row 2 gives the binding outside the table that ends the walk. The values are then
      // fetched with GET. These replies carry version 0, unlike a valid bulk reply with version 1.
      if (request->pdu_tag == PDU_GET_NEXT) {
        // Next OID in the table (ordered as numbers), else a binding outside it.
        for (const auto& [candidate, value] : table)
          if (oid_greater(candidate, oid) && candidate.rfind(oid.substr(0, NAME_COLUMN.size()), 0) == 0 &&
              (oid.size() <= NAME_COLUMN.size() || candidate.substr(0, NAME_COLUMN.size()) == NAME_COLUMN))
            return test::make_reply(0, "public", request->request_id, 0, {{candidate, value.first, value.second}});
        return test::make_reply(0, "public", request->request_id, 0, {{"1.3.6.1.4.1.368", BER_INTEGER, "\x01"}});
      }
      auto found = table.find(oid);
      if (found == table.end()) return test::make_reply(0, "public", request->request_id, 0, {{oid, 0x80, ""}});
      return test::make_reply(0, "public", request->request_id, 0, {{oid, found->second.first, found->second.second}});
    });
    ASSERT_TRUE(agent.listening());
    auto rows = read_ricoh_counter_rows(address, 2.0, "public", std::nullopt);
    // The count is the same for each kind of bad reply, so none of them is accepted early or
    // retried longer than the others.
    EXPECT_EQ(bulk_requests, 3) << variant.name;
    EXPECT_EQ(counter_rows_to_totals(rows),
              (std::map<std::string, std::uint64_t>{{"total_pages", 600}, {"color_total", 100}}))
        << variant.name;
  }
}

TEST(CounterReading, BulkReplyLeavingTheTableKeepsTheRowsSoFar) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  std::string address = "192.168.77.31";
  int bulk_requests = 0;
  // Anything but a bulk request goes unanswered, so the row found below cannot have come from the
  // GETNEXT walk.
  test::FakeSnmpAgent agent(address, [&](const std::string& datagram) -> std::optional<std::string> {
    auto request = test::parse_request(datagram);
    if (!request || request->pdu_tag != PDU_GET_BULK) return std::nullopt;
    ++bulk_requests;
    // Bindings alternate between name and value. The first pair is row 1 with 0x2A = 42. The
    // second pair has a value OID where a name belongs, so reading stops there, with no further
    // round and with row 1 kept.
    return test::make_reply(1, "public", request->request_id, 0,
                            {{NAME_COLUMN + ".1", BER_OCTET_STRING, "Counter: Machine Total"},
                             {VALUE_COLUMN + ".1", BER_INTEGER, "\x2A"},
                             {VALUE_COLUMN + ".1", BER_INTEGER, "\x01"},  // leaves the names
                             {"1.3.6.1.4.1.367.3.2.1.2.19.5.1.10.1", BER_INTEGER, "\x01"}});
  });
  ASSERT_TRUE(agent.listening());
  auto rows = read_ricoh_counter_rows(address, 2.0, "public", std::nullopt);
  EXPECT_EQ(bulk_requests, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name.as_text(), "Counter: Machine Total");
  EXPECT_EQ(rows[0].value.as_counter(), 42u);
}

TEST(CounterReading, NonAsciiCommunityLosesOnlyTheTable) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  std::string address = "192.168.77.32";
  test::FakeSnmpAgent agent(address, [&](const std::string& datagram) -> std::optional<std::string> {
    auto request = test::parse_request(datagram);
    if (!request || request->pdu_tag != PDU_GET) return std::nullopt;
    if (request->community != "pub") return std::nullopt;  // the non-ASCII byte is dropped
    // The same counter answers each GET, the one for the serial included. The expected object has
    // no serial, so a numeric answer is not taken as one.
    return test::make_reply(0, "pub", request->request_id, 0,
                            {{request->oids[0], BER_COUNTER32, "\x05"}});
  });
  ASSERT_TRUE(agent.listening());
  EXPECT_EQ(read_printer_counters(address, 1.0, "pub\xC3\xA9"), (Json{{"total_pages", 5}}));
}

}  // namespace
}  // namespace quorvan
