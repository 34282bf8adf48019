// People read the name the program gave their printer ("Quorvan IM C3000 - MC-DEMO-1"), not the
// scheduler's spelling of its queue ("Quorvan_IM_C3000_-_MC-DEMO-1"); the queue name stays the key.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/provisioning/embedded_script.h"
#include "core/provisioning/installed_printers.h"
#include "core/provisioning/managed_queues.h"
#include "core/provisioning/printer_queue_provisioning.h"
#include "repair/fake_print_spooler.h"
#include "support/private_daemons.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

const std::string SHOWN = "Quorvan IM C3000 - MC-DEMO-1";
const std::string QUEUE = "Quorvan_IM_C3000_-_MC-DEMO-1";

// Stands in for the driverless model lpadmin would otherwise build from the device.
const char* PCL6_PPD = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "QTEST.PPD"
*Manufacturer: "Generic"
*Product: "(Test)"
*ModelName: "Generic PCL 6/PCL XL Printer"
*ShortNickName: "Generic PCL 6"
*NickName: "Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: True
*DefaultColorSpace: RGB
*FileSystem: False
*Throughput: "1"
*OpenUI *PageSize/Media Size: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize
*DefaultImageableArea: A4
*ImageableArea A4/A4: "18 36 577 806"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
)PPD";

// Set up as the service does it (real printing script, private scheduler), then listed as the
// support tools, the counter tab and the setup window list it.
TEST(QueueDisplayName, TheListShowsTheNameTheProgramGaveTheQueue) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24");
  QUORVAN_REQUIRE_READY(enter_private_filesystem());
  std::ofstream("/usr/share/cups/model/quorvan-test.ppd") << PCL6_PPD;
  PrivateCups cups;
  QUORVAN_REQUIRE_READY(cups.start());
  TempDir state;
  fs::path record = managed_queues_path(state.path());

  ScriptHost host;
  host.environment = {{"CUPS_SERVER", cups.server()}};
  PrinterProvisionRequest request{PrinterProvisionMode::vendor_tcpip, PrinterVendor::RICOH, "IM C3000", "192.168.77.30",
                                  SHOWN};
  PrinterProvisionResult result = configure_printer_with_installed_driver(
      request, Deadline::after(60), script_runner_for(host), probe_ipp_everywhere,
      [&](const std::string& queue, const std::string& display) { record_managed_queue(queue, display, record); });
  ASSERT_TRUE(result.success) << result.result_code;

  // Everyone may read the record; only its owner may write it.
  struct stat file {};
  ASSERT_EQ(::stat(record.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0644u);

  auto spooler = create_print_spooler(cups.server());
  for (bool managed_only : {true, false}) {
    auto printers = list_installed_printers(*spooler, managed_only, 10, read_managed_queues(record));
    ASSERT_EQ(printers.size(), 1u);
    EXPECT_EQ(printers[0].name, QUEUE);  // the key every repair and action uses
    EXPECT_EQ(printers[0].shown_name(), SHOWN);
  }
}

TEST(QueueDisplayName, OnlyTheProgramsOwnQueuesTakeARecordedName) {
  TempDir state;
  fs::path record = managed_queues_path(state.path());
  record_managed_queue(QUEUE, SHOWN, record);
  record_managed_queue("HR-Printer", "Quorvan IM C3000 - MC-DEMO-2", record);
  record_managed_queue(QUEUE, SHOWN, record);  // the same queue set up again keeps one entry
  ManagedQueues queues = read_managed_queues(record);
  EXPECT_EQ(queues, (ManagedQueues{{"HR-Printer", "Quorvan IM C3000 - MC-DEMO-2"}, {QUEUE, SHOWN}}));

  FakePrintSpooler spooler;
  spooler.add(QUEUE, "socket://192.168.77.30:9100", "Quorvan AI Deskwright");
  // A queue somebody else put in place under a recorded name keeps its own name.
  spooler.add("HR-Printer", "socket://192.168.77.50:9100", "HR department");
  spooler.add("Lobby", "socket://192.168.77.51:9100");
  auto printers = list_installed_printers(spooler, false, 5, queues);
  ASSERT_EQ(printers.size(), 3u);
  EXPECT_EQ(printers[0].shown_name(), "HR-Printer");
  EXPECT_EQ(printers[1].shown_name(), "Lobby");
  EXPECT_EQ(printers[2].shown_name(), SHOWN);
  EXPECT_EQ(printers[2].name, QUEUE);
}

TEST(QueueDisplayName, ARecordOthersCouldHaveWrittenIsIgnored) {
  TempDir state;
  fs::path record = managed_queues_path(state.path());
  record_managed_queue(QUEUE, SHOWN, record);
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  const Case cases[] = {
      {"group-writable", "", 0664},
      {"world-writable", "", 0646},
      {"unknown member", R"({"queues": [{"name": "Q", "display_name": "D", "x": 1}]})", 0644},
      {"repeated key", R"({"queues": [], "queues": []})", 0644},
      {"not a list", R"({"queues": {"Q": "D"}})", 0644},
      {"control character", "{\"queues\": [{\"name\": \"Q\", \"display_name\": \"D\\u0007\"}]}", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) std::ofstream(record, std::ios::trunc) << c.content;
    ::chmod(record.c_str(), c.mode);
    EXPECT_TRUE(read_managed_queues(record).empty());
    // Setting a queue up again never builds on a record it does not trust.
    EXPECT_ANY_THROW(record_managed_queue("Other", "Other printer", record));
    fs::remove(record);
    record_managed_queue(QUEUE, SHOWN, record);
  }
  EXPECT_TRUE(read_managed_queues(managed_queues_path(state.path() / "missing")).empty());
}

}  // namespace
}  // namespace quorvan
