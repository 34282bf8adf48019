/*
 * Checks how SNMP table rows become a Ricoh printer's toner levels and faults, and how the whole
 * read behaves against a device. The parser tests pass hand-made rows, keyed by column number,
 * straight to parse_toner and parse_alerts. The address and argument tests need no network. The
 * last three run read_ricoh_health in the private test network and show that either half of the
 * record can be missing while the other is still returned.
 */
#include "core/snmp/printer_health.h"

#include <gtest/gtest.h>

#include "core/timeout_error.h"
#include "fake_snmp_agent.h"
#include "snmp_reply_builder.h"
#include "snmp_test_network.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

SnmpValue n(std::int64_t value) { return SnmpValue::number(value); }
SnmpValue t(const std::string& value) { return SnmpValue::text(value); }

// One supplies row: class, description, unit, maximum, level.
std::pair<std::string, std::map<int, SnmpValue>> supply(const std::string& index, SnmpValue supply_class,
                                                        SnmpValue description, SnmpValue unit,
                                                        SnmpValue maximum, SnmpValue level) {
  return {index, {{4, supply_class}, {6, description}, {7, unit}, {8, maximum}, {9, level}}};
}

TEST(ParseToner, ReadsEachColourOnce) {
  using Levels = std::vector<std::pair<std::string, int>>;
  // The result is level over maximum in percent: 150 of 300 is 50 and 10 of 50 is 20. Halves go to
  // the even neighbour, so 5 of 200 (2.5) gives 2 while 7 of 200 (3.5) gives 4. Unusable rows are
  // left out without an error. Levels is a vector, so the order of the colours is compared too.
  struct Case {
    const char* name;
    TableRows rows;
    Levels expected;
  } cases[] = {
      {"percent unit with maximum 100", {supply("1.1", n(3), t("Black Toner"), n(19), n(100), n(37))}, {{"black", 37}}},
      {"other unit scales", {supply("1.1", n(3), t("Black Toner"), n(13), n(300), n(150))}, {{"black", 50}}},
      {"ties round to even", {supply("1.1", n(3), t("Black Toner"), n(13), n(200), n(5))}, {{"black", 2}}},
      {"ties round to even upwards", {supply("1.1", n(3), t("Cyan Toner"), n(13), n(200), n(7))}, {{"cyan", 4}}},
      {"percent unit with another maximum scales", {supply("1.1", n(3), t("toner yellow"), n(19), n(50), n(10))}, {{"yellow", 20}}},
      {"waste toner ignored", {supply("1.1", n(3), t("Waste Toner Black"), n(19), n(100), n(5))}, {}},
      {"no colour word", {supply("1.1", n(3), t("Toner"), n(19), n(100), n(5))}, {}},
      {"two colour words", {supply("1.1", n(3), t("Cyan Magenta Toner"), n(19), n(100), n(5))}, {}},
      {"colour only inside a word", {supply("1.1", n(3), t("Blackish Toner"), n(19), n(100), n(5))}, {}},
      {"class 4 ignored", {supply("1.1", n(4), t("Black Toner"), n(19), n(100), n(5))}, {}},
      {"unit 1 or 2 ignored",
       {supply("1.1", n(3), t("Black Toner"), n(1), n(100), n(5)), supply("1.2", n(3), t("Cyan Toner"), n(2), n(100), n(5))},
       {}},
      {"level beyond maximum or unknown",
       {supply("1.1", n(3), t("Black Toner"), n(19), n(100), n(101)), supply("1.2", n(3), t("Cyan Toner"), n(19), n(100), n(-3))},
       {}},
      {"zero maximum", {supply("1.1", n(3), t("Black Toner"), n(19), n(0), n(0))}, {}},
      {"description not text", {supply("1.1", n(3), n(5), n(19), n(100), n(5))}, {}},
      {"first supply of a colour wins",
       {supply("1.1", n(3), t("MAGENTA toner"), n(19), n(100), n(80)), supply("1.2", n(3), t("Magenta Toner"), n(19), n(100), n(10)),
        supply("1.3", n(3), t("Black Toner"), n(19), n(100), n(0))},
       {{"magenta", 80}, {"black", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_toner(c.rows), c.expected) << c.name;
}

TEST(ParseAlerts, KeepsCurrentFaults) {
  // Builds a row with severity in column 2, location in 6 and description in 8. The fault code
  // joins location and row index with dashes, so location 3 and index 1.7 give RICOH-3-1-7.
  auto alert = [](const std::string& index, SnmpValue severity, SnmpValue location, SnmpValue description) {
    return std::pair<std::string, std::map<int, SnmpValue>>{index, {{2, severity}, {6, location}, {8, description}}};
  };
  // Severities 3, 4 and 5 are kept, 1 and 6 dropped. The location must be an integer of zero or
  // more, so the text "1" drops its row. Runs of spaces and tabs in the message shrink to one
  // space, and its ends are trimmed.
  struct Case {
    const char* name;
    TableRows rows;
    Json expected;
  } cases[] = {
      {"code from location and index", {alert("1.7", n(3), n(3), t("  Paper   jam\tin tray 2 "))},
       Json::array({{{"code", "RICOH-3-1-7"}, {"message", "Paper jam in tray 2"}}})},
      {"severities 4 and 5 count, others not",
       {alert("1.1", n(4), n(0), t("A")), alert("1.2", n(5), n(1), t("B")), alert("1.3", n(1), n(1), t("C")),
        alert("1.4", n(6), n(1), t("D"))},
       Json::array({{{"code", "RICOH-0-1-1"}, {"message", "A"}}, {{"code", "RICOH-1-1-2"}, {"message", "B"}}})},
      {"negative location, blank or unprintable text dropped",
       {alert("1.1", n(3), n(-1), t("A")), alert("1.2", n(3), n(1), t("   ")), alert("1.3", n(3), n(1), t("bad\x01text")),
        alert("1.4", n(3), t("1"), t("E"))},
       Json::array()},
      {"message cut to 160 characters", {alert("2.9", n(3), n(5), t(std::string(170, 'x')))},
       Json::array({{{"code", "RICOH-5-2-9"}, {"message", std::string(160, 'x')}}})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_alerts(c.rows), c.expected) << c.name;

  TableRows many;
  // Each of the 20 rows is valid on its own, so the 16 left show a cap on the list and not a
  // filter.
  for (int i = 1; i <= 20; ++i) many.push_back(alert("1." + std::to_string(i), n(3), n(1), t("Fault")));
  EXPECT_EQ(parse_alerts(many).size(), 16u);
}

// The private 172 block ends at second octet 31, so 32 is refused. The broadcast address is
// expected to pass, while loopback, link-local, multicast and unspecified addresses are not. The
// text must be one complete IPv4 address: a missing octet or a trailing space is enough to refuse
// it.
TEST(DeviceAddress, OnlyNonGlobalUnicastAddresses) {
  struct Case {
    const char* ip;
    bool valid;
  } cases[] = {
      {"192.168.1.20", true}, {"10.1.2.3", true},      {"172.16.0.9", true},    {"172.32.0.9", false},
      {"100.64.0.1", true},   {"198.18.0.1", true},    {"192.0.2.7", true},     {"192.0.0.9", false},
      {"8.8.8.8", false},     {"127.0.0.1", false},    {"169.254.1.1", false},  {"0.0.0.0", false},
      {"224.0.0.1", false},   {"255.255.255.255", true}, {"192.168.1", false},  {"::1", false},
      {"", false},            {"192.168.1.20 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_device_address(c.ip), c.valid) << c.ip;
}

TEST(RicohHealth, RefusesBadArgumentsBeforeSending) {
  // The communities are empty, 65 characters long or not ASCII. This test has no network guard, so
  // the calls must fail on their arguments alone.
  struct Case {
    const char* ip;
    std::string community;
    const char* message;
  } cases[] = {
      {"8.8.8.8", "public", "Invalid printer address"},
      {"127.0.0.1", "public", "Invalid printer address"},
      {"printer.local", "public", "Invalid printer address"},
      {"192.168.77.20", "", "Invalid SNMP community"},
      {"192.168.77.20", std::string(65, 'p'), "Invalid SNMP community"},
      {"192.168.77.20", "pub\xC3\xA9", "Invalid SNMP community"},
  };
  for (const auto& c : cases) {
    try {
      read_ricoh_health(c.ip, c.community);
      ADD_FAILURE() << c.ip << " accepted";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.ip;
    }
  }
}

TEST(RicohHealth, ReadsTonerAndAlertsFromSnmpd) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  std::vector<std::string> lines;
  // Adds five snmpd override lines for one supply, one per column. Each OID is the table base,
  // then the column number, then the row index.
  auto add_supply = [&](const std::string& index, int supply_class, const std::string& description, int unit,
                        int maximum, int level) {
    std::string base = ".1.3.6.1.2.1.43.11.1.1.";
    lines.push_back("override " + base + "4." + index + " integer " + std::to_string(supply_class));
    lines.push_back("override " + base + "6." + index + " octet_str \"" + description + "\"");
    lines.push_back("override " + base + "7." + index + " integer " + std::to_string(unit));
    lines.push_back("override " + base + "8." + index + " integer " + std::to_string(maximum));
    lines.push_back("override " + base + "9." + index + " integer " + std::to_string(level));
  };
  add_supply("1.1", 3, "Black Toner", 19, 100, 37);
  add_supply("1.2", 3, "Cyan Toner", 13, 300, 150);
  add_supply("1.3", 4, "Magenta Toner", 19, 100, 90);
  add_supply("1.4", 3, "Waste Toner", 19, 100, 10);
  // Enough rows to need more than one bulk round per column.
  for (int i = 5; i <= 24; ++i) add_supply("1." + std::to_string(i), 3, "Drum Unit", 19, 100, 50);
  // Yellow stands after 24 other rows, so it shows up only if the walk goes on to the last one.
  // Its 5 of 200 is 2.5, which rounds to the even 2.
  add_supply("1.25", 3, "Yellow Toner", 13, 200, 5);
  std::string alert = ".1.3.6.1.2.1.43.18.1.1.";
  lines.push_back("override " + alert + "2.1.7 integer 3");
  lines.push_back("override " + alert + "6.1.7 integer 3");
  lines.push_back("override " + alert + "8.1.7 octet_str \"Paper jam  in tray 2\"");
  lines.push_back("override " + alert + "2.1.8 integer 1");
  lines.push_back("override " + alert + "6.1.8 integer 4");
  lines.push_back("override " + alert + "8.1.8 octet_str \"Energy saver\"");
  SnmpdAgent agent("192.168.77.20", lines);
  QUORVAN_REQUIRE_FIXTURE(agent.start());
  Json health = read_ricoh_health("192.168.77.20", "public", Deadline::after(10));
  EXPECT_EQ(health, (Json{{"toner_percent", {{"black", 37}, {"cyan", 50}, {"yellow", 2}}},
                          {"faults", Json::array({{{"code", "RICOH-3-1-7"}, {"message", "Paper jam in tray 2"}}})}}));
}

TEST(RicohHealth, EmptyAlertTableGivesNoFaults) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  SnmpdAgent agent("192.168.77.20", {"sysDescr RICOH"});
  QUORVAN_REQUIRE_FIXTURE(agent.start());
  // With no toner read, the toner_percent key is left out, while an alert table that was read but
  // is empty still gives an empty faults array.
  EXPECT_EQ(read_ricoh_health("192.168.77.20"), (Json{{"faults", Json::array()}}));
}

TEST(RicohHealth, SilentOrStoppingDeviceIsUnavailable) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  // Dropped packets bring no refusal from the network, so the deadline has to end this read. The
  // limit of 1.2 s below leaves 0.2 s of slack over it.
  QUORVAN_REQUIRE_FIXTURE(drop_packets_to("192.168.77.40"));
  double start = monotonic_seconds();
  try {
    read_ricoh_health("192.168.77.40", "public", Deadline::after(1.0));
    ADD_FAILURE() << "no timeout";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "Ricoh health is unavailable");
  }
  EXPECT_LT(monotonic_seconds() - start, 1.2);

  // A device that answers the supplies walk once, then stops: toner but no faults key.
  int requests = 0;
  // The callback runs on the agent's thread and uses requests by reference. Because requests is
  // declared first, it outlives the agent, whose destructor joins that thread.
  test::FakeSnmpAgent agent("192.168.77.41", [&](const std::string& datagram) -> std::optional<std::string> {
    auto request = test::parse_request(datagram);
    // The count is raised only after a successful parse, so a datagram that cannot be parsed does
    // not use up the one answer.
    if (!request || ++requests > 1) return std::nullopt;
    std::string base = "1.3.6.1.2.1.43.11.1.1.";
    return test::make_reply(1, "public", request->request_id, 0,
                            {{base + "4.1.1", BER_INTEGER, "\x03"},
                             {base + "6.1.1", BER_OCTET_STRING, "Black Toner"},
                             {base + "7.1.1", BER_INTEGER, "\x13"},
                             {base + "8.1.1", BER_INTEGER, "\x64"},
                             {base + "9.1.1", BER_INTEGER, "\x2A"}});
  });
  ASSERT_TRUE(agent.listening());
  // Bytes 0x2A and 0x64 are level 42 of maximum 100, hence 42 percent. The missing faults key
  // tells alerts that could not be read from the empty array of a table without alerts.
  EXPECT_EQ(read_ricoh_health("192.168.77.41", "public", Deadline::after(3.0)),
            (Json{{"toner_percent", {{"black", 42}}}}));
}

}  // namespace
}  // namespace quorvan
