/*
 * Checks printer discovery from text parsing up to a scan of a whole private /24. The first tests
 * cover the pieces: address ranges, brand and model patterns, the fixed SNMP request and the JSON
 * form of a device. The later ones place listeners, SNMP agents and web pages on chosen addresses,
 * then run the scan or a single probe and compare the devices, the log lines and the time taken.
 * Packet filtering makes the remaining addresses silent, since a refused connection would end too
 * quickly to test the timeouts.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/scanner/ip_range.h"
#include "core/scanner/network_scan.h"
#include "core/scanner/printer_identity.h"
#include "fake_snmp_agent.h"
#include "snmp_reply_builder.h"
#include "snmp_test_network.h"
#include "support/scripted_http_server.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

// A TCP port that accepts connections (the kernel completes them; nobody reads).
class TcpListener {
 public:
  // Errors are not thrown but kept for ok(), which a test must check; a socket that could not be
  // opened makes bind fail and ends there as well.
  TcpListener(const std::string& address, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    // Both calls must succeed. With a backlog of 64 the kernel finishes connections although
    // accept is never called, which is enough for a probe that only tests whether the port is
    // open.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 && ::listen(fd_, 64) == 0;
  }
  ~TcpListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A device with only its address set. The defaults stand for "nothing found", so this is the
// expected value wherever a probe identifies no printer.
PrinterDevice unknown(const std::string& ip) {
  PrinterDevice device;
  device.ip = ip;
  return device;
}

// The upper-case tag and the line breaks around the title are deliberate: the reader has to ignore
// case and trim the text. The script captures the title by value, as it runs after this function
// has returned.
ScriptedHttpServer::Script page_with_title(const std::string& title) {
  return [title](ScriptedConnection& connection) {
    std::string body = "<html><head>\n<TITLE>\n  " + title + "\n</TITLE></head><body>x</body></html>";
    connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
}

// Collects the progress lines logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    logger().add_callback([this](const std::string& message, const std::string&) {
      std::lock_guard guard(mutex_);
      lines_.push_back(message);
    });
  }
  // The callback holds this object's address, so it has to go before the members do. The call
  // clears the logger's callbacks as a group, so two captures must not overlap.
  ~LogCapture() { logger().clear_callbacks(); }
  bool contains(const std::string& text) {
    std::lock_guard guard(mutex_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The first and last usable host show the rules. A /22 has 1024 addresses and loses two, leaving
// 1022, while a /31 keeps both. Host bits in a /24 are ignored. A dash range may cross a block:
// .250 to .255 is 6 hosts and .0 to .3 is 4, so 10. Reversed ranges, IPv6 and leading zeros give
// nothing.
TEST(IpRange, ParsesCidrDashAndSingleAddresses) {
  struct Case {
    const char* text;
    std::size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {"192.168.1.10-20", 11, "192.168.1.10", "192.168.1.20"},
      {"192.168.1.20-10", 0, "", ""},
      {"192.168.1.250-192.168.2.3", 10, "192.168.1.250", "192.168.2.3"},
      {" 10.0.0.0/22 ", 1022, "10.0.0.1", "10.0.3.254"},
      {"10.0.0.0/21", 0, "", ""},
      {"10.0.1.77/24", 254, "10.0.1.1", "10.0.1.254"},
      {"10.0.0.6/31", 2, "10.0.0.6", "10.0.0.7"},
      {"10.0.0.6/32", 1, "10.0.0.6", "10.0.0.6"},
      {"10.0.0.0/33", 0, "", ""},
      {"192.168.1.5", 1, "192.168.1.5", "192.168.1.5"},
      {"10.0.0.0-10.0.4.0", 1025, "", ""},
      {"10.0.0.0-10.0.3.255", 1024, "10.0.0.0", "10.0.3.255"},
      {"192.168.1.1-256", 0, "", ""},
      {"fe80::1", 0, "", ""},
      {"::1/128", 0, "", ""},
      {"", 0, "", ""},
      {"192.168.1", 0, "", ""},
      {"192.168.01.1", 0, "", ""},
      {"192.168.1.1 - 9", 9, "192.168.1.1", "192.168.1.9"},
      {"printer.example", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto hosts = parse_ip_range(c.text);
    // The table holds the true size of the range. The one with 1025 addresses is over the limit of
    // 1024 and must come back empty, not shortened; its neighbour with exactly 1024 is accepted.
    std::size_t expected = c.count > 1024 ? 0 : c.count;
    // Stops the test on a wrong size, before front() and back() are compared with ends that would
    // no longer fit.
    ASSERT_EQ(hosts.size(), expected) << c.text;
    if (!hosts.empty()) {
      EXPECT_EQ(hosts.front(), c.first) << c.text;
      EXPECT_EQ(hosts.back(), c.last) << c.text;
    }
  }
}

// Brand and model are looked up separately, so a text can give a brand without a model. When two
// brands appear, the first one in the text does not necessarily win. Sister brands keep their own
// name in brackets behind the parent's.
TEST(PrinterIdentity, BrandAndModelFromText) {
  struct Case {
    const char* text;
    std::optional<std::string> brand;
    std::optional<std::string> model;
  } cases[] = {
      {"RICOH IM C3000 1.00 / RICOH Network Printer C model", "Ricoh", "IM C3000"},
      {"SAVIN MP C3004ex", "Ricoh (Savin)", "MP C3004ex"},
      {"LANIER MP 305+", "Ricoh (Lanier)", "MP 305"},
      {"Lanier LD1", "Ricoh (Lanier)", std::nullopt},
      {"NRG by Nashuatec MP 2554", "Ricoh (Nashuatec)", "MP 2554"},
      {"Canon iR-ADV C5535 /P", "Canon", "ADV C5535"},
      {"HP LaserJet Pro M404dn", "Hp", "Pro M404dn"},
      {"Brother HL-L2350DW series", "Brother", "HL-L2350DW"},
      {"PANTUM CM230ADN", "Pantum", "CM230ADN"},
      {"Canon printer with a ricoh part", "Ricoh", std::nullopt},
      {"Linux gateway 5.10", std::nullopt, std::nullopt},
      {"model X12345678", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brand_from_text(c.text), c.brand) << c.text;
    EXPECT_EQ(model_from_text(c.text), c.model) << c.text;
  }
}

TEST(PrinterIdentity, DescriptionRequestIsTheFixedDatagram) {
  // Compares the complete datagram, so the request id is pinned as well and must not vary from
  // call to call.
  EXPECT_EQ(test::to_hex(description_request()),
            "30 29 02 01 00 04 06 70 75 62 6C 69 63 A0 1C 02 04 68 FA 3B 16 02 01 00 02 01 00 30 0E "
            "30 0C 06 08 2B 06 01 02 01 01 01 00 05 00");
}

TEST(PrinterIdentity, RecordLabelsItsMethod) {
  // The fifth field is written under "mac", yet it holds a label made of brand, model and method.
  // The second device shows that the key is left out when the field has no value.
  PrinterDevice device{"192.168.1.9", "Ricoh", "IM C3000", "SNMP", "Ricoh IM C3000 [SNMP]"};
  EXPECT_EQ(device.to_json(), (Json{{"ip", "192.168.1.9"}, {"brand", "Ricoh"}, {"model", "IM C3000"},
                                    {"method", "SNMP"}, {"mac", "Ricoh IM C3000 [SNMP]"}}));
  PrinterDevice probed = unknown("192.168.1.9");
  EXPECT_EQ(probed.to_json(), (Json{{"ip", "192.168.1.9"}, {"brand", "Unknown"},
                                    {"model", "Unknown Model"}, {"method", "none"}}));
}

// A /24 with printers found by 9100, by SNMP, by both and with a web title, one SNMP host that
// is no printer, and every other address silently dropping packets.
TEST(NetworkScan, FindsThePrintersOfAPrivateRange) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  // Six addresses stay reachable: the five hosts set up below and .10, the test network's own
  // address. The other 248 hosts cost the scan its full waits.
  QUORVAN_REQUIRE_FIXTURE(drop_packets_except(
      "192.168.77.0/24", {"192.168.77.10", "192.168.77.21", "192.168.77.22", "192.168.77.23",
                          "192.168.77.24", "192.168.77.25"}));
  SnmpdAgent ricoh("192.168.77.21", {"sysDescr RICOH IM C3000 1.00 / RICOH Network Printer C model"});
  QUORVAN_REQUIRE_FIXTURE(ricoh.start());
  TcpListener raw_only("192.168.77.22", 9100);
  TcpListener raw_with_page("192.168.77.23", 9100);
  ScriptedHttpServer page("192.168.77.23", 80, page_with_title("Canon imageRUNNER ADVANCE C5535i"));
  TcpListener savin_raw("192.168.77.24", 9100);
  SnmpdAgent savin("192.168.77.24", {"sysDescr SAVIN MP C3004ex"});
  QUORVAN_REQUIRE_FIXTURE(savin.start());
  // Answers SNMP but matches no brand, so it must be missing from the result: a reply alone does
  // not make a printer.
  SnmpdAgent router("192.168.77.25", {"sysDescr Linux gateway 5.10"});
  QUORVAN_REQUIRE_FIXTURE(router.start());
  ASSERT_TRUE(raw_only.ok() && raw_with_page.ok() && savin_raw.ok());

  LogCapture log;
  // 254 hosts in groups of 64 make 4 rounds of 0.6 s, or 2.4 s. The limit below adds 10 percent
  // and 0.3 s, giving 2.94 s. One host after another would take nearly 150 s.
  double start = monotonic_seconds();
  auto found = scan_network_for_printers("192.168.77.0/24", 0.3);
  double elapsed = monotonic_seconds() - start;

  std::vector<PrinterDevice> expected = {
      {"192.168.77.21", "Ricoh", "IM C3000", "SNMP", "Ricoh IM C3000 [SNMP]"},
      {"192.168.77.22", "Unknown", "Unknown Model", "Port 9100", "Unknown Unknown Model [Port 9100]"},
      {"192.168.77.23", "Canon", "C5535i", "Port 9100", "Canon C5535i [Port 9100]"},
      {"192.168.77.24", "Ricoh (Savin)", "MP C3004ex", "SNMP", "Ricoh (Savin) MP C3004ex [SNMP]"},
  };
  // Comparing the vectors also fixes the order, ascending by address. Host .24 answers both ways
  // and is labelled SNMP; .23 has only the open port, so its brand and model come from the web
  // title.
  EXPECT_EQ(found, expected);
  // 254 hosts, 64 at a time, each silent one waiting 0.3 s for 9100 and 0.3 s for SNMP.
  EXPECT_LT(elapsed, 1.1 * 4 * 0.6 + 0.3);
  EXPECT_TRUE(log.contains("[Debug] Scanning custom range: 192.168.77.0/24 (254 hosts)"));
  EXPECT_TRUE(log.contains("Using Port 9100 + SNMP checks (timeout=0.3s per host)\xE2\x80\xA6"));
  EXPECT_TRUE(log.contains("Found 4 printer(s)/copier(s)."));
}

// Both failures end in an empty list and a log line, not an exception. The second half relies on
// there being no default route, so in a shared network this test has to run before the next one,
// which adds a route and leaves it in place.
TEST(NetworkScan, UnreadableRangeOrNoRouteAnswersNothing) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  LogCapture log;
  EXPECT_TRUE(scan_network_for_printers("10.0.0.0/21").empty());
  EXPECT_TRUE(log.contains("Could not parse IP range: '10.0.0.0/21'"));
  // The private network has no default route.
  EXPECT_EQ(get_local_ip(), std::nullopt);
  EXPECT_TRUE(scan_network_for_printers().empty());
  EXPECT_TRUE(log.contains("Error getting local IP: "));
  EXPECT_TRUE(log.contains("Could not determine local network address for scanning."));
}

TEST(NetworkScan, OwnAddressComesFromTheDefaultRoute) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  // The src part tells the kernel which local address to use, and that is the address expected
  // below. An empty string means the fixture is ready; other text says why it is not.
  QUORVAN_REQUIRE_FIXTURE(std::system("ip route add default via 192.168.77.1 src 192.168.77.10 dev lo "
                                      ">/dev/null 2>&1") == 0
                              ? ""
                              : "cannot add a default route");
  EXPECT_EQ(get_local_ip(), "192.168.77.10");
}

TEST(ProbePrinterIdentity, FallsBackToTheWebTitle) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  QUORVAN_REQUIRE_FIXTURE(drop_packets_to("192.168.77.40"));
  ScriptedHttpServer page("192.168.77.30", 80, page_with_title("HP LaserJet Pro M404dn"));
  // Points to the page that would be recognized. If the redirect were followed, this host would be
  // reported with that brand and not as unknown.
  ScriptedHttpServer redirect("192.168.77.31", 80, [](ScriptedConnection& connection) {
    connection.send("HTTP/1.1 302 Found\r\nLocation: http://192.168.77.30/\r\nContent-Length: 0\r\n\r\n");
  });
  LogCapture log;
  struct Case {
    const char* ip;
    PrinterDevice expected;
  } cases[] = {
      {"192.168.77.30", {"192.168.77.30", "Hp", "Pro M404dn", "HTTP", std::nullopt}},
      {"192.168.77.31", unknown("192.168.77.31")},  // a redirect is not followed
      {"192.168.77.40", unknown("192.168.77.40")},  // silent
      {"192.168.77.41", unknown("192.168.77.41")},  // refuses everything
  };
  // The last two hosts differ in how they fail: packets to .40 vanish, so each step waits its full
  // time, while .41 has no listener and refuses at once. The limit is 4 * 0.4 + 0.3 = 1.9 s for
  // either.
  for (const auto& c : cases) {
    double start = monotonic_seconds();
    EXPECT_EQ(probe_printer_identity(c.ip, 0.4), c.expected) << c.ip;
    // 9100, SNMP, then http and https, each bounded by the timeout.
    EXPECT_LT(monotonic_seconds() - start, 4 * 0.4 + 0.3) << c.ip;
  }
  EXPECT_TRUE(log.contains("Port 9100/SNMP silent on 192.168.77.40 \xE2\x80\x94 trying HTTP title fallback\xE2\x80\xA6"));
}

TEST(ProbePrinterIdentity, SpentDeadlineSendsNothing) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  // Answers with a single byte that is no SNMP message. What matters is that the agent counts what
  // it receives.
  test::FakeSnmpAgent agent("192.168.77.50", [](const std::string&) { return std::optional<std::string>("x"); });
  ASSERT_TRUE(agent.listening());
  EXPECT_EQ(probe_printer_identity("192.168.77.50", 3.0, Deadline::after(0)), unknown("192.168.77.50"));
  // A live deadline does reach the agent.
  probe_printer_identity("192.168.77.50", 0.2, Deadline::after(1.0));
  // The agent may count the datagram slightly after the probe has returned, so this waits up to 50
  // * 10 ms. The final count of 1 covers both calls: the live one sent a request and the spent one
  // did not.
  for (int i = 0; i < 50 && agent.received() == 0; ++i) ::usleep(10000);
  EXPECT_EQ(agent.received(), 1);
}

// SNMP alone is enough to identify a printer; nothing listens on port 9100 or serves a page at
// this address.
TEST(ProbePrinterIdentity, SnmpBrandWithoutPort9100) {
  QUORVAN_REQUIRE_SNMP_TEST_NETWORK();
  SnmpdAgent ricoh("192.168.77.60", {"sysDescr RICOH MP C2004ex"});
  QUORVAN_REQUIRE_FIXTURE(ricoh.start());
  EXPECT_EQ(probe_printer_identity("192.168.77.60"),
            (PrinterDevice{"192.168.77.60", "Ricoh", "MP C2004ex", "SNMP", "Ricoh MP C2004ex [SNMP]"}));
}

}  // namespace
}  // namespace quorvan
