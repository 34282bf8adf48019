// Queue and scan repairs against a private CUPS scheduler and a private smbd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "core/provisioning/embedded_script.h"
#include "core/provisioning/installed_printers.h"
#include "core/provisioning/queue_repair.h"
#include "repair/fake_print_spooler.h"
#include "support/private_daemons.h"
#include "support/private_network.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// The default page size here is A4 and Letter is merely selectable, so a queue that reports Letter
// after a reinstall must have carried that setting over. The model and nick names match the driver
// name that the reinstall test reads back, so a change here has to be made there too.
const char* TEST_PPD = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "QREPAIR.PPD"
*Manufacturer: "Generic"
*Product: "(Repair Test)"
*ModelName: "Quorvan Repair Test Printer"
*ShortNickName: "Quorvan Repair Test"
*NickName: "Quorvan Repair Test Printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: True
*DefaultColorSpace: RGB
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*PageSize Letter/Letter: "<</PageSize[612 792]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*PageRegion Letter/Letter: "<</PageSize[612 792]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "18 36 577 806"
*ImageableArea Letter/Letter: "18 36 594 756"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*PaperDimension Letter/Letter: "612 792"
)PPD";

// The address in the name is the one that RawPrinter listens on and that add_queue puts into the
// device URI.
const std::string QUEUE = "Quorvan_Printer_192.168.77.30";

// A printer that takes every connection on port 9100 and swallows what it is sent.
class RawPrinter {
 public:
  // The serving thread starts only when both bind and listen succeed. A failure is not thrown but
  // shown by listening(), which the fixture checks before it goes on.
  explicit RawPrinter(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Every test of the fixture binds the same address and port again. Without this option,
    // connections of an earlier test that linger in TIME_WAIT could make the bind fail.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9100);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 8) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, then shutdown wakes a thread blocked in accept4, and
  // the join comes last. Destroying a std::thread that is still joinable would terminate the whole
  // test program.
  ~RawPrinter() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // After a failed bind or listen no thread was started, and joining it would throw.
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_; }

 private:
  // Clients are served one after another on a single thread; others wait in the listen backlog of
  // 8.
  void serve() {
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept ends the thread, which is how the shutdown in the destructor gets it out
      // of a blocking call.
      if (client < 0) return;
      char buffer[4096];
      // The data is dropped. The loop ends on 0, when the sender has closed its side, and on a
      // negative result, when the connection broke.
      while (::read(client, buffer, sizeof buffer) > 0) {
      }
      ::close(client);
    }
  }
  int fd_ = -1;
  bool listening_ = false;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gives each test its own network, file system view, scheduler and listening printer. The host
// that is handed to the repair holds a plain pointer to the spooler, so spooler_ is declared
// before host_ and is destroyed after it.
class RepairWithCups : public ::testing::Test {
 protected:
  // The steps build on each other: the printer's address must exist before RawPrinter can bind it,
  // and the private file system must be entered before the driver file is written below
  // /usr/share.
  void SetUp() override {
    QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24", "192.168.77.30/24");
    QUORVAN_REQUIRE_READY(enter_private_filesystem());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the scheduler starts.
    std::ofstream("/usr/share/cups/model/quorvan-repair.ppd") << TEST_PPD;
    QUORVAN_REQUIRE_READY(cups_.start());
    printer_ = std::make_unique<RawPrinter>("192.168.77.30");
    ASSERT_TRUE(printer_->listening());
    spooler_ = create_print_spooler(cups_.server());
    host_.spooler = spooler_.get();
    // Reports success without touching the scheduler, so whatever changes in a queue during a
    // repair does not come from a restart.
    host_.restart_spooler = [] { return RepairOutcome{true, "Print Spooler restarted successfully."}; };
  }

  // The -E stands after -p, where lpadmin takes it as "enable the queue and accept jobs"; before
  // -p it would ask for encryption. A failed assertion here leaves only this helper, not the
  // calling test.
  void add_queue(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-p", name, "-v", "socket://192.168.77.30:9100", "-m", "quorvan-repair.ppd",
                                     "-D", "Quorvan AI Deskwright", "-L", "Second floor", "-E"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto added = cups_.client("lpadmin", args);
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }

  // Submits a document that the filters cannot read, so the scheduler stops the job.
  int submit_broken_job(const std::string& queue) {
    fs::path document = files_.write("broken.pdf", "%PDF-1.4 this is no PDF");
    auto sent = cups_.client("lp", {"-d", queue, "-o", "document-format=application/pdf", document.string()});
    std::smatch match;
    if (sent.exit_code != 0 || !std::regex_search(sent.output, match, std::regex("-([0-9]+) "))) return 0;
    return std::stoi(match[1]);
  }

  // Polls up to 200 times with 100 ms between, so it gives up after 20 seconds plus the time of
  // the queries. The count must match exactly; more stopped jobs than expected also end in false.
  bool wait_for_stopped_jobs(const std::string& queue, std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      std::size_t stopped = 0;
      for (const auto& job : spooler_->jobs(queue, 50, 5)) stopped += job.error ? 1 : 0;
      if (stopped == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The queue's driver as the scheduler serves it.
  std::string driver_text(const std::string& queue) {
    // An empty text stands for a queue without a driver, so a search in it fails the test instead
    // of reading an empty result.
    auto driver = spooler_->driver_of(spooler_->queue(queue, 5), 5);
    return driver ? driver->cached_files : "";
  }

  // Runs the repair on QUEUE with an empty configuration and a limit of 60 seconds. The print and
  // reinstall tests need no saved jobs.
  PrinterAutomationResult repair(const std::string& what) {
    return repair_installed_printer(QUEUE, what, [] { return Json::object(); }, Deadline::after(60), host_);
  }

  TempDir files_;
  PrivateCups cups_;
  std::unique_ptr<RawPrinter> printer_;
  std::unique_ptr<PrintSpooler> spooler_;
  QueueRepairHost host_;
};

TEST_F(RepairWithCups, PrintResumesAPausedQueueAndRemovesItsFailedJobs) {
  add_queue(QUEUE);
  ASSERT_NE(submit_broken_job(QUEUE), 0);
  ASSERT_NE(submit_broken_job(QUEUE), 0);
  // Both jobs must have failed before the queue is paused below, because a paused queue starts no
  // jobs and they would stay pending.
  ASSERT_TRUE(wait_for_stopped_jobs(QUEUE, 2));
  ASSERT_EQ(cups_.client("cupsdisable", {QUEUE}).exit_code, 0);
  // A job held indefinitely does not print when the queue resumes, so it is still there
  // afterwards. It shows that the repair removes the two failed jobs and not everything in the
  // queue.
  auto held = cups_.client("lp", {"-d", QUEUE, "-H", "indefinite", "-o", "document-format=text/plain",
                                  files_.write("note.txt", "kept").string()});
  ASSERT_EQ(held.exit_code, 0) << held.output;
  ASSERT_TRUE(spooler_->queue(QUEUE, 5).status.paused);

  auto result = repair("print");
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Printer reachable; spooler running; 2 failed print job(s) removed. Try printing a page.");
  EXPECT_FALSE(spooler_->queue(QUEUE, 5).status.paused);
  auto left = spooler_->jobs(QUEUE, 50, 5);
  ASSERT_EQ(left.size(), 1u) << "the held job stays";
  EXPECT_FALSE(left[0].error);
}

// Asking for "print" is enough to get a reinstall when the queue rejects jobs. No other queue uses
// the driver here, so the message reports it as removed and installed again, unlike in the next
// test.
TEST_F(RepairWithCups, PrintReinstallsAQueueThatRefusesJobs) {
  add_queue(QUEUE);
  ASSERT_EQ(cups_.client("cupsreject", {QUEUE}).exit_code, 0);
  ASSERT_TRUE(spooler_->queue(QUEUE, 5).status.not_available);
  auto result = repair("print");
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message,
            "Printer queue reinstalled with its previous settings. Its cached Windows driver was removed and "
            "reinstalled. Try printing a page.");
  SpoolerQueue back = spooler_->queue(QUEUE, 5);
  EXPECT_FALSE(back.status.not_available);
  EXPECT_FALSE(back.status.paused);
}

TEST_F(RepairWithCups, ReinstallKeepsTheSettingsAndASharedDriver) {
  // Letter differs from the A4 default of the driver file, so a queue that was merely created anew
  // would not pass the page size check below.
  add_queue(QUEUE, {"-o", "PageSize=Letter", "-o", "printer-is-shared=true"});
  // A second queue on the same driver file makes the driver a shared one, which the repair has to
  // keep.
  add_queue("Other");
  auto result = repair("reinstall");
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message,
            "Printer queue reinstalled with its previous settings. The shared or Windows-managed driver was kept. "
            "Try printing a page.");
  SpoolerQueue back = spooler_->queue(QUEUE, 5);
  EXPECT_EQ(back.port, "socket://192.168.77.30:9100");
  EXPECT_EQ(back.comment, "Quorvan AI Deskwright");
  EXPECT_EQ(back.location, "Second floor");
  EXPECT_EQ(back.driver, "Quorvan Repair Test Printer");
  EXPECT_TRUE(back.shared);
  // The chosen page size is looked up in the driver text that the scheduler serves, where a
  // queue's default options are written.
  EXPECT_NE(driver_text(QUEUE).find("*DefaultPageSize: Letter"), std::string::npos) << driver_text(QUEUE);
  EXPECT_TRUE(is_app_printer(back));
}

TEST_F(RepairWithCups, ReinstallWaitsForQueuedJobs) {
  add_queue(QUEUE);
  // The paused queue keeps the following job waiting. Otherwise the printer could take it before
  // the repair looks.
  ASSERT_EQ(cups_.client("cupsdisable", {QUEUE}).exit_code, 0);
  ASSERT_EQ(cups_.client("lp", {"-d", QUEUE, "-o", "document-format=text/plain", files_.write("a.txt", "a").string()})
                .exit_code,
            0);
  auto result = repair("reinstall");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Print jobs are still queued. Finish or cancel them in Windows, then run Fix print again.");
  // A refused reinstall must leave the waiting job in place.
  EXPECT_EQ(spooler_->jobs(QUEUE, 50, 5).size(), 1u);
}

TEST_F(RepairWithCups, APrinterThatDoesNotAnswerIsReportedOffline) {
  // The address lies in the private subnet, but SetUp assigns only .1 and .30, so nobody answers
  // at .31.
  auto added = cups_.client("lpadmin", {"-p", "Far", "-v", "socket://192.168.77.31:9100", "-m", "quorvan-repair.ppd", "-E"});
  ASSERT_EQ(added.exit_code, 0) << added.output;
  auto result = repair_installed_printer("Far", "print", [] { return Json::object(); }, Deadline::after(30), host_);
  EXPECT_EQ(result.message, "Printer at 192.168.77.31 is offline or unreachable. Check power and network, then retry.");
}

// The scan side set up by the scan-share script against a private smbd.
class ScanCheckWithSamba : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24");
    QUORVAN_REQUIRE_READY(enter_private_filesystem());
    QUORVAN_REQUIRE_READY(samba_.start());
  }

  // The environment variable points the script at the configuration of the private smbd. Running
  // it a second time with another password changes the account's password, which the last test
  // relies on.
  bool set_up_share(const std::string& password) {
    ScriptHost script_host;
    script_host.environment = {{"QUORVAN_SAMBA_CONFIG", samba_.config().string()}};
    return run_embedded_script(EmbeddedScript::SETUP_SCAN_SHARE, {{"operation", "SetupScanShare"}, {"password", password}},
                               Deadline::after(60), script_host)
        .success;
  }

  PrivateSamba samba_;
};

TEST_F(ScanCheckWithSamba, WritesAsTheScanAccountAndLeavesNothingBehind) {
  auto share = create_scan_share_host(samba_.config());
  EXPECT_TRUE(share->file_server_running());
  // The same object is asked again after the setup and must then find the share, so the answer may
  // not be fixed when the object is created.
  EXPECT_FALSE(share->share_path("ScanFolder"));
  ASSERT_TRUE(set_up_share("Scan pass 7!"));
  EXPECT_TRUE(share->account_enabled("scan"));
  EXPECT_FALSE(share->account_enabled("nobody-here"));
  EXPECT_EQ(share->share_path("scanfolder"), fs::path("/srv/ScanFolder"));

  EXPECT_TRUE(check_scan_access(*share, "Scan pass 7!", Deadline::after(20)));
  // Whatever the check wrote to prove access has to be gone again.
  EXPECT_TRUE(fs::is_empty("/srv/ScanFolder"));
  EXPECT_THROW(check_scan_access(*share, "Wrong pass", Deadline::after(20)), ScanShareError);

  // The scan account can no longer write into the folder: the check fails.
  fs::permissions("/srv/ScanFolder", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  EXPECT_THROW(check_scan_access(*share, "Scan pass 7!", Deadline::after(20)), ScanShareError);
}

TEST_F(ScanCheckWithSamba, ScanRepairRunsTheScanSetupOnlyWhenTheCheckFails) {
  ASSERT_TRUE(set_up_share("Scan pass 7!"));
  FakePrintSpooler spooler;
  // The queue exists only in the fake spooler; the file sharing side of this test is real.
  spooler.add(QUEUE, "socket://192.168.77.30:9100", "Quorvan AI Deskwright");
  auto share = create_scan_share_host(samba_.config());
  int pipeline_runs = 0;
  QueueRepairHost host;
  host.spooler = &spooler;
  host.scan_share = share.get();
  // This fixture does not assign the printer's address, so reachability is answered here.
  host.check_printer = [](std::string_view) { return RepairOutcome{true, "online"}; };
  // Stands in for the scan-only pipeline: its share stage sets the account up with the saved password.
  host.scan_only_pipeline = [&](const Json& payload, const Deadline&) {
    ++pipeline_runs;
    PrinterAutomationResult result;
    result.success = set_up_share(payload["scan_password"].get<std::string>());
    return result;
  };
  // The job names the address in the queue's port and the password of the first setup, so the
  // first check finds the scan side in order.
  Json config = {{"jobs", Json::array({{{"printer_ip", "192.168.77.30"}, {"provision_mode", "vendor_tcpip"},
                                        {"scan_password", "Scan pass 7!"}}})}};
  auto loader = [&] { return config; };

  auto healthy = repair_installed_printer(QUEUE, "scan", loader, Deadline::after(60), host);
  EXPECT_TRUE(healthy.success);
  EXPECT_EQ(healthy.message, "Printer reachable; scan account, password, shared folder and write access passed. Try a scan.");
  EXPECT_EQ(pipeline_runs, 0);

  // The account's password changed behind the program's back: the repair sets it again.
  ASSERT_TRUE(set_up_share("Changed elsewhere 1"));
  auto repaired = repair_installed_printer(QUEUE, "scan", loader, Deadline::after(60), host);
  EXPECT_TRUE(repaired.success);
  EXPECT_EQ(repaired.message, "Scan account, folder, sharing, network and printer destination were set up again. Try a scan.");
  EXPECT_EQ(pipeline_runs, 1);
  // Logs in with a separate client, so the result does not rest on the repair's own message.
  EXPECT_EQ(samba_.smbclient("ScanFolder", "scan", "Scan pass 7!", "ls").exit_code, 0);
}

}  // namespace
}  // namespace quorvan
