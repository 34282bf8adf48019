/*
 * Tests what can be learned about installed printers from their queue settings: the network
 * address in the port text, whether the program owns the queue, and which queues belong in the
 * sorted list. The first tests work on plain records or the in-memory spooler. The last one starts
 * a private print scheduler and creates queues with its own command-line client, to confirm the
 * same results on real queue data.
 */
#include "core/provisioning/installed_printers.h"

#include <gtest/gtest.h>

#include "repair/fake_print_spooler.h"
#include "support/private_daemons.h"
#include "support/private_network.h"

namespace quorvan {
namespace {

TEST(PrinterAddress, ComesFromThePortWithoutContactingThePrinter) {
  struct Case {
    const char* name;
    const char* port;
    const char* address;
  };
  // Prefixes and URI schemes match in any case, and IPv6 text is shortened to its canonical form.
  // A URI may name a host, but after "IP_" only a valid address counts: "IP_printer", an octet of
  // 256 and the octet "01" all give an empty result.
  const Case cases[] = {
      {"IP_ prefix", "IP_192.168.1.20", "192.168.1.20"},
      {"IP_ prefix in any case", "ip_10.0.0.7", "10.0.0.7"},
      {"program's TCP/IP port", "QUORVAN_TCP_10.0.0.5", "10.0.0.5"},
      {"program's TCP/IP port, lower case", "quorvan_tcp_10.0.0.6", "10.0.0.6"},
      {"surrounding blanks", "  IP_172.16.4.4 ", "172.16.4.4"},
      {"IPv6 in canonical text", "IP_fd00:0:0::0001", "fd00::1"},
      {"raw socket device", "socket://192.168.77.30:9100", "192.168.77.30"},
      {"socket device named by host", "socket://printer-7.office:9100", "printer-7.office"},
      {"lpd device", "lpd://10.2.3.4/queue", "10.2.3.4"},
      {"ipp URI", "ipp://192.168.77.20:631/ipp/print", "192.168.77.20"},
      {"ipps URI in capitals", "IPPS://10.9.9.9/ipp/print", "10.9.9.9"},
      {"http URI with IPv6", "http://[fd00::5]:8080/", "fd00::5"},
      {"unparsable URL", "ipp://", ""},
      {"USB device", "usb://Ricoh/MP%20C3004?serial=1234", ""},
      {"USB port name", "USB001", ""},
      {"prefix without an address", "IP_printer", ""},
      {"octet above 255", "IP_192.168.1.256", ""},
      {"leading zero", "IP_192.168.01.2", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the port varies between the cases; the queue and driver names are fixed, so they cannot
    // be the source of the address.
    EXPECT_EQ(printer_address(InstalledPrinter{"Queue", "Driver", c.port, ""}), c.address);
  }
}

// The marker comment is enough on its own. Without it, port and name must agree on the same
// address, so that a queue somebody else set up is not taken for the program's.
TEST(AppPrinter, IsMarkedByItsCommentOrByTheNameItsPortImplies) {
  struct Case {
    const char* name;
    SpoolerQueue queue;
    bool owned;
  };
  auto queue = [](std::string name, std::string port, std::string comment = "") {
    SpoolerQueue q;
    q.name = std::move(name);
    q.port = std::move(port);
    q.comment = std::move(comment);
    return q;
  };
  // The comment must match exactly: one trailing blank makes it foreign. For the name rule, the
  // underscore form is accepted beside the one with blanks, but port 9101 in place of 9100,
  // another IPP resource or a prefix with an empty address is not.
  const Case cases[] = {
      {"marker comment", queue("Front desk", "usb://x", "Quorvan AI Deskwright"), true},
      {"other comment", queue("Front desk", "usb://x", "Quorvan AI Deskwright "), false},
      {"TCP/IP port and name", queue("Quorvan Printer 10.0.0.5", "QUORVAN_TCP_10.0.0.5"), true},
      {"TCP/IP name on another port", queue("Quorvan Printer 10.0.0.5", "IP_10.0.0.5"), false},
      {"TCP/IP port with another address in the name", queue("Quorvan Printer 10.0.0.6", "QUORVAN_TCP_10.0.0.5"), false},
      {"TCP/IP port prefix alone", queue("Quorvan Printer ", "QUORVAN_TCP_"), false},
      {"scheduler's form of the TCP/IP queue", queue("Quorvan_Printer_10.0.0.5", "socket://10.0.0.5:9100"), true},
      {"socket device on another port number", queue("Quorvan_Printer_10.0.0.5", "socket://10.0.0.5:9101"), false},
      {"IPP queue", queue("Quorvan IPP Printer 192.168.1.9", "ipp://192.168.1.9:631/ipp/print"), true},
      {"scheduler's form of the IPP queue", queue("Quorvan_IPP_Printer_192.168.1.9", "ipp://192.168.1.9:631/ipp/print"), true},
      {"IPP queue with another resource", queue("Quorvan IPP Printer 192.168.1.9", "ipp://192.168.1.9:631/ipp/scan"), false},
      {"IPP name for another host", queue("Quorvan IPP Printer 192.168.1.8", "ipp://192.168.1.9:631/ipp/print"), false},
      {"stranger", queue("Office", "socket://10.0.0.5:9100"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_app_printer(c.queue), c.owned);
  }
}

TEST(InstalledPrinterList, SortsByFoldedNameAndLeavesConnectionsOut) {
  FakePrintSpooler spooler;
  spooler.add("zeta", "socket://10.0.0.9:9100", "Quorvan AI Deskwright");
  spooler.add("Straße", "IP_10.0.0.3");
  spooler.add("STRASSE 2", "IP_10.0.0.4", "Quorvan AI Deskwright");
  spooler.add("alpha", "usb://x");
  spooler.add("\\\\server\\shared", "IP_10.0.0.1", "Quorvan AI Deskwright");
  // Carries the marker comment, so only its server field can keep it out of the list. The queue
  // before it is left out although its server field is not set; its name has the \\server\share
  // form.
  spooler.add("Remote", "ipp://10.0.0.2/printers/x", "Quorvan AI Deskwright").server = "10.0.0.2";
  spooler.add("Quorvan Printer 10.0.0.5", "QUORVAN_TCP_10.0.0.5");

  auto names = [](const std::vector<InstalledPrinter>& printers) {
    std::vector<std::string> out;
    for (const auto& p : printers) out.push_back(p.name);
    return out;
  };
  // Folding turns "Straße" into "strasse", which sorts before "strasse 2" as its prefix. Plain
  // byte order would put the capitals first, with "STRASSE 2" ahead of "Straße" and "alpha" after
  // both.
  EXPECT_EQ(names(list_installed_printers(spooler, false, 5)),
            (std::vector<std::string>{"alpha", "Quorvan Printer 10.0.0.5", "Straße", "STRASSE 2", "zeta"}));
  // With the flag set only the program's own queues remain: the first by its port and name, the
  // other two by their comment. "Straße" and "alpha" have neither.
  EXPECT_EQ(names(list_installed_printers(spooler, true, 5)),
            (std::vector<std::string>{"Quorvan Printer 10.0.0.5", "STRASSE 2", "zeta"}));
  auto all = list_installed_printers(spooler, false, 5);
  // Driver and location are the values the fake gives each added queue, which shows that they are
  // carried over into the result.
  EXPECT_EQ(all.front(), (InstalledPrinter{"alpha", "Generic PCL 6", "usb://x", "Hall"}));
}

TEST(InstalledPrinterList, ReadsTheSchedulersQueues) {
  // A non-empty reason ends the test here, because the macro's skip and fail both return from the
  // test body. The scheduler is started only after the private file system has been entered.
  QUORVAN_REQUIRE_READY(enter_private_filesystem());
  PrivateCups cups;
  QUORVAN_REQUIRE_READY(cups.start());
  auto spooler = create_print_spooler(cups.server());
  // A scheduler without any queue answers not-found: an empty list, not a failure.
  EXPECT_TRUE(list_installed_printers(*spooler, false, 10).empty());
  // Only the first queue carries the marker as its description. The second has another description
  // and the third has none, so both must be missing from the managed list below.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-p", "Quorvan_Printer_192.168.77.30", "-v", "socket://192.168.77.30:9100", "-D", "Quorvan AI Deskwright",
            "-L", "Second floor", "-m", "raw"},
           {"-p", "accounts", "-v", "socket://192.168.77.31:9100", "-D", "Accounts", "-m", "raw"},
           {"-p", "Backroom", "-v", "lpd://10.1.1.1/q", "-m", "raw"}}) {
    auto added = cups.client("lpadmin", args);
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }
  ASSERT_EQ(cups.client("lpadmin", {"-p", "accounts", "-c", "team"}).exit_code, 0);  // a class is no queue
  // Three entries and not four: the class "team" is left out. "accounts" before "Backroom" again
  // shows the folded order, as byte order would put the capital B first.
  auto printers = list_installed_printers(*spooler, false, 10);
  ASSERT_EQ(printers.size(), 3u);
  EXPECT_EQ(printers[0].name, "accounts");
  EXPECT_EQ(printers[1].name, "Backroom");
  // The description given with -D decides ownership but is not part of the record, while the -L
  // text comes back as the location.
  EXPECT_EQ(printers[2], (InstalledPrinter{"Quorvan_Printer_192.168.77.30", "Local Raw Printer",
                                           "socket://192.168.77.30:9100", "Second floor"}));
  EXPECT_EQ(printer_address(printers[2]), "192.168.77.30");
  auto managed = list_installed_printers(*spooler, true, 10);
  ASSERT_EQ(managed.size(), 1u);
  EXPECT_EQ(managed[0].name, "Quorvan_Printer_192.168.77.30");
}

}  // namespace
}  // namespace quorvan
