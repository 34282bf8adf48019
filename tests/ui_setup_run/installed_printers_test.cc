/*
 * Checks how an installed printer becomes a display card and how the controller loads and
 * publishes the list. The text and card helpers are tested as plain functions, with literal inputs
 * and outputs. The controller tests use a fixture with hand-driven workers and UI thread:
 * refresh() queues the read, and settle() runs it together with the UI work that follows. A test
 * therefore has to settle before it looks at cards or messages, and whatever it puts in the fake
 * installation must be in place by then.
 */
#include "ui/installed_printers_model.h"

#include <gtest/gtest.h>

#include "setup_run_fakes.h"

namespace quorvan {
namespace {

using testing::FakeHost;
using testing::FakeInstallation;
using testing::settle;

TEST(InstalledPrinterAddress, FallbackByPort) {
  struct Row {
    const char* port;
    const char* address;
    const char* expected;
  };
  const char* local = "Not applicable \u2014 local or virtual printer";
  const char* unknown = "Not available from this Windows port";
  // A known address is passed through unchanged. Without one the port name decides: USB in either
  // letter case, PORTPROMPT:, FILE:, LPT1: and COM3: give the local text. MyUSB gives the unknown
  // text, so USB has to start the name and not merely occur in it.
  for (const Row& row : {Row{"IP_192.168.1.50", "192.168.1.50", "192.168.1.50"}, Row{"USB001", "", local},
                         Row{"usb002", "", local}, Row{"PORTPROMPT:", "", local}, Row{"FILE:", "", local},
                         Row{"LPT1:", "", local}, Row{"COM3:", "", local}, Row{"WSD-1234", "", unknown},
                         Row{"", "", unknown}, Row{"MyUSB", "", unknown}}) {
    SCOPED_TRACE(row.port);
    EXPECT_EQ(installed_printer_address_text(row.port, row.address), row.expected);
  }
}

TEST(InstalledPrinterCard, LinesAndPlaceholders) {
  InstalledPrinterCard full = installed_printer_card({"Front desk", "Ricoh PCL6", "IP_192.168.1.50", "Hall"}, "192.168.1.50");
  EXPECT_EQ(full.title, "Front desk");
  EXPECT_EQ(full.lines, (std::vector<std::string>{"Driver: Ricoh PCL6", "Port: IP_192.168.1.50",
                                                  "Address: 192.168.1.50", "Location: Hall"}));
  // With all fields empty, driver, port and address get placeholders, while the location line is
  // dropped, leaving three lines instead of four. The title gets a placeholder too, but
  // printer_name stays empty, so the display text does not leak into the name.
  InstalledPrinterCard bare = installed_printer_card({"", "", "", ""}, "");
  EXPECT_EQ(bare.title, "Unnamed printer");
  EXPECT_EQ(bare.printer_name, "");
  EXPECT_EQ(bare.lines, (std::vector<std::string>{"Driver: Not provided by Windows", "Port: Not provided by Windows",
                                                  "Address: Not available from this Windows port"}));
}

class InstalledPrintersTest : public ::testing::Test {
 protected:
  FakeHost host;
  FakeInstallation installation;
  std::shared_ptr<ManualUiThread> ui = std::make_shared<ManualUiThread>();
  std::shared_ptr<ManualWorkers> workers = std::make_shared<ManualWorkers>();
  // Declared last because its initializer uses the four members above, and members are initialized
  // in declaration order.
  InstalledPrintersController printers{host, ui, workers, installation.environment()};
};

TEST_F(InstalledPrintersTest, StartsCheckingAndListsCardsInOrder) {
  EXPECT_EQ(printers.message(), CHECKING_PRINTERS_MESSAGE);
  installation.printers = std::vector<InstalledPrinter>{{"B printer", "D", "USB001", ""}, {"A printer", "D", "IP_10.0.0.9", ""}};
  installation.addresses["A printer"] = "10.0.0.9";
  printers.refresh();
  EXPECT_TRUE(printers.refreshing());
  printers.refresh();  // ignored while one runs
  EXPECT_EQ(workers->waiting(), 1u);
  settle(*workers, *ui);
  EXPECT_FALSE(printers.refreshing());
  ASSERT_EQ(printers.cards().size(), 2u);
  EXPECT_EQ(printers.cards()[0].title, "B printer");
  EXPECT_EQ(printers.cards()[0].lines[2], "Address: Not applicable \u2014 local or virtual printer");
  EXPECT_EQ(printers.cards()[1].lines[2], "Address: 10.0.0.9");
}

TEST_F(InstalledPrintersTest, EmptyAndUnreadableListsShowTheirMessages) {
  printers.refresh();
  settle(*workers, *ui);
  EXPECT_TRUE(printers.cards().empty());
  EXPECT_EQ(printers.message(), NO_PRINTERS_MESSAGE);

  // An empty optional stands for a list that could not be read, unlike the empty list of the first
  // half, and gets a different message.
  installation.printers.reset();
  printers.refresh();
  settle(*workers, *ui);
  EXPECT_TRUE(printers.cards().empty());
  EXPECT_EQ(printers.message(), PRINTERS_UNREADABLE_MESSAGE);
}

TEST_F(InstalledPrintersTest, CardStatusIsShownAndRoutedAndResetByARefresh) {
  installation.printers = std::vector<InstalledPrinter>{{"Front desk", "", "", ""}};
  printers.refresh();
  settle(*workers, *ui);
  EXPECT_FALSE(printers.card_status("Front desk"));
  int changes = 0;
  // Attached after the first refresh has settled, so the count covers just the status change
  // below.
  printers.set_listener([&] { ++changes; });
  printers.set_card_status("Front desk", "Uploading address book for Front desk...", Tone::typing);
  EXPECT_EQ(printers.card_status("Front desk"), (CardStatus{"Uploading address book for Front desk...", Tone::typing}));
  EXPECT_EQ(host.last_status(), "Uploading address book for Front desk...");
  EXPECT_EQ(changes, 1);
  printers.refresh();
  settle(*workers, *ui);
  EXPECT_FALSE(printers.card_status("Front desk"));
}

}  // namespace
}  // namespace quorvan
