/*
 * Runs the embedded provisioning scripts through run_embedded_script and checks each outcome from
 * two sides: the ScriptResult the script returns, and what lpstat, smbclient, lstat or the group
 * database show afterwards. The two fixtures build their surroundings in a fixed order: private
 * network, private filesystem, then the CUPS or Samba daemon. The script finds that daemon through
 * a single environment variable in its ScriptHost. When the filesystem or a daemon cannot be made
 * ready, the test is skipped, or fails under CI. Several tests run a script more than once on the
 * same state, so the order of steps inside them matters.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/provisioning/driver_allowlists.h"
#include "core/provisioning/embedded_resources.h"
#include "core/provisioning/embedded_script.h"
#include "core/product_version.h"
#include "support/private_daemons.h"
#include "support/private_network.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// An empty string from `why` means ready; any other text is the reason to stop. `why` is evaluated
// once, so it may be a call with side effects such as cups_.start(). FAIL() and GTEST_SKIP() both
// return from the enclosing function, so this works only in functions returning void. Used in
// SetUp, that return also leaves out the remaining setup steps, and gtest then does not run the
// test body.
#define QUORVAN_REQUIRE_READY(why)                                          \
  do {                                                                      \
    std::string quorvan_reason = (why);                                     \
    if (!quorvan_reason.empty()) {                                          \
      if (::quorvan::running_in_ci()) FAIL() << quorvan_reason;             \
      GTEST_SKIP() << quorvan_reason;                                       \
    }                                                                       \
  } while (0)

// A model that stands in for the foomatic PCL 6 colour driver: PostScript, so no filter is needed.
const char* TEST_PPD = R"PPD(*PPD-Adobe: "4.3"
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
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "18 36 577 806"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
)PPD";

// The braces replace the whole environment list with this one pair; the other fields keep the
// defaults of ScriptHost.
ScriptHost host_for(const std::string& name, const std::string& value) {
  ScriptHost host;
  host.environment = {{name, value}};
  return host;
}

// The driver table exists twice, as quoted rows in printing.sh and as LINUX_DRIVER_MODELS in C++.
// They are compared index by index, so a driver added to one must be added to the other at the
// same position.
TEST(ProvisioningScripts, ShipInTheResourcesAndHoldTheSameDriverTable) {
  fs::path root = validated_resource_root();
  for (auto script : {EmbeddedScript::PRINTING, EmbeddedScript::SETUP_SCAN_SHARE, EmbeddedScript::SETUP_SCAN_NETWORK,
                      EmbeddedScript::INSTALL_UNIVERSAL_DRIVER, EmbeddedScript::INSTALL_PANTUM_DRIVER})
    EXPECT_NO_THROW(immutable_resource_path(root, {"linux", std::string(script_file_name(script))}));
  std::ifstream in(immutable_resource_path(root, {"linux", "printing.sh"}));
  std::string line;
  std::vector<std::pair<std::string, std::string>> rows;
  std::regex row(R"re(^"([^|"]+)\|([^"]+)"$)re");
  while (std::getline(in, line)) {
    std::smatch match;
    // The whole line must be one quoted pair, so indented rows or rows with a trailing comment are
    // not picked up. For example, "Some Driver|some/model.ppd" in quotes gives the pair Some
    // Driver and some/model.ppd, while ordinary shell lines fall through.
    if (std::regex_match(line, match, row)) rows.emplace_back(match[1], match[2]);
  }
  // Must be an ASSERT: the loop below indexes LINUX_DRIVER_MODELS with the row number, and a
  // longer script table would read past its end.
  ASSERT_EQ(rows.size(), LINUX_DRIVER_MODELS.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, LINUX_DRIVER_MODELS[i].driver_name);
    EXPECT_EQ(rows[i].second, LINUX_DRIVER_MODELS[i].cups_model);
    EXPECT_TRUE(rows[i].first == MICROSOFT_IPP_CLASS_DRIVER || is_allowed_vendor_driver_name(rows[i].first)) << rows[i].first;
  }
}

// With neither firewall tool present both operations must report success rather than an error. The
// test makes no private surroundings of its own and passes a default ScriptHost, so it steps aside
// where a firewall is installed.
TEST(ProvisioningScripts, ScanNetworkHasNothingToChangeWithoutAFirewall) {
  if (fs::exists("/usr/bin/firewall-cmd") || fs::exists("/usr/sbin/ufw")) GTEST_SKIP() << "a firewall is installed here";
  for (const char* operation : {"EnsureScanNetworkProfile", "EnsureScanFirewall"}) {
    ScriptResult result = run_embedded_script(EmbeddedScript::SETUP_SCAN_NETWORK,
                                              {{"operation", operation}, {"printer_host", "192.168.77.20"}},
                                              Deadline::after(20), ScriptHost{});
    EXPECT_TRUE(result.success) << operation << " " << result.result_code;
  }
}

// Gives each printing test a CUPS scheduler with a single extra model installed. The model is
// written to a system path, so that must stay after enter_private_filesystem() has succeeded, and
// it comes before the scheduler starts.
class PrintingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24", "192.168.77.20/24");
    QUORVAN_REQUIRE_READY(enter_private_filesystem());
    std::ofstream("/usr/share/cups/model/quorvan-test.ppd") << TEST_PPD;
    QUORVAN_REQUIRE_READY(cups_.start());
    ready_ = true;
  }

  // CUPS_SERVER is the variable the CUPS client tools read to find their scheduler, so the
  // commands in the script reach the private one. The deadline allows 60 seconds for each run.
  ScriptResult run(const Json& request) {
    return run_embedded_script(EmbeddedScript::PRINTING, request, Deadline::after(60),
                               host_for("CUPS_SERVER", cups_.server()));
  }

  // The queue's device URI and description as the scheduler reports them.
  std::pair<std::string, std::string> queue(const std::string& name) {
    std::string uri = cups_.client("lpstat", {"-v", name}).output;
    std::string options = cups_.client("lpoptions", {"-p", name}).output;
    std::smatch match;
    std::string info;
    // The pattern needs the single quotes lpoptions puts around values with spaces. A missing or
    // unquoted description leaves info empty.
    if (std::regex_search(options, match, std::regex("printer-info='([^']*)'"))) info = match[1];
    auto colon = uri.find(": ");
    // Without the separator the raw output is returned, so a failed comparison shows what lpstat
    // really said.
    return {colon == std::string::npos ? uri : uri.substr(colon + 2, uri.find('\n') - colon - 2), info};
  }

  // gtest builds a new fixture object for each test, so queues made in one test are not carried
  // over through this member.
  PrivateCups cups_;
  bool ready_ = false;
};

TEST_F(PrintingEndToEnd, ListsOnlyTheDriversWhoseModelIsInstalled) {
  ScriptResult result = run({{"operation", "ListDrivers"}});
  ASSERT_TRUE(result.success) << result.result_code;
  // Arrays compare element by element, so the script must report these names in this order too.
  // Several driver names can appear although one test model was added, because a model may serve
  // more than one driver.
  Json expected = {"Microsoft IPP Class Driver", "RICOH PCL6 UniversalDriver", "Canon Generic PCL6 Driver",
                   "Pantum CM230ADN Series", "Pantum CM230DN Series", "Pantum CM230ADW Series"};
  EXPECT_EQ(result.payload["drivers"], expected);
}

TEST_F(PrintingEndToEnd, VendorQueuesCarryTheMarkerAndTheSocketAddress) {
  struct Case {
    const char* name;
    Json request;
    std::string queue;
    std::string uri;
  };
  const Case cases[] = {
      {"default name",
       {{"operation", "EnsureVendorTcpIpPrinter"}, {"printer_host", "192.168.77.30"}, {"driver_name", "Canon Generic PCL6 Driver"}},
       "Quorvan_Printer_192.168.77.30", "socket://192.168.77.30:9100"},
      {"given name",
       {{"operation", "EnsureVendorTcpIpPrinter"},
        {"printer_host", "10.1.2.3"},
        {"driver_name", "RICOH PCL6 UniversalDriver"},
        {"printer_name", "Front Desk/2 #1"}},
       "Front_Desk_2__1", "socket://10.1.2.3:9100"},
      {"same queue again with a new address",
       {{"operation", "EnsureVendorTcpIpPrinter"},
        {"printer_host", "10.1.2.4"},
        {"driver_name", "Pantum CM230ADN Series"},
        {"printer_name", "Front Desk/2 #1"}},
       "Front_Desk_2__1", "socket://10.1.2.4:9100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptResult result = run(c.request);
    ASSERT_TRUE(result.success) << result.result_code;
    EXPECT_EQ(result.payload, Json::object());
    auto [uri, info] = queue(c.queue);
    EXPECT_EQ(uri, c.uri) << cups_.client("lpstat", {"-v"}).output;
    EXPECT_EQ(info, "Quorvan AI Deskwright") << cups_.client("lpoptions", {"-p", c.queue}).output;
  }
  // A driver whose model is not installed creates nothing.
  ScriptResult missing = run({{"operation", "EnsureVendorTcpIpPrinter"},
                              {"printer_host", "192.168.77.31"},
                              {"driver_name", "Canon Generic Plus PS3"}});
  EXPECT_EQ(missing.result_code, "os_error");
  // lpstat exits with an error for an unknown queue, so a non-zero code here shows that the
  // default-named queue for this host was not left half made.
  EXPECT_NE(cups_.client("lpstat", {"-v", "Quorvan_Printer_192.168.77.31"}).exit_code, 0);
}

TEST_F(PrintingEndToEnd, IppEverywhereQueueIsBuiltFromTheDevice) {
  IppEverywherePrinter printer("192.168.77.20");
  // The device has to answer before the script runs, since the queue's model is built from what
  // the printer reports. Its address is one of the two requested in SetUp.
  QUORVAN_REQUIRE_READY(printer.start());
  ScriptResult result = run({{"operation", "EnsureIppPrinter"},
                             {"ipp_uri", "ipp://192.168.77.20:631/ipp/print"},
                             {"driver_name", "Microsoft IPP Class Driver"}});
  ASSERT_TRUE(result.success) << result.result_code;
  auto [uri, info] = queue("Quorvan_IPP_Printer_192.168.77.20");
  EXPECT_EQ(uri, "ipp://192.168.77.20:631/ipp/print");
  EXPECT_EQ(info, "Quorvan AI Deskwright");
  std::string options = cups_.client("lpoptions", {"-p", "Quorvan_IPP_Printer_192.168.77.20"}).output;
  // The closing quote ties the words to the end of a quoted option value, so a mention in the
  // middle of some other text does not count.
  EXPECT_NE(options.find("IPP Everywhere'"), std::string::npos) << options;
  // No device at the address: no model can be built and nothing is left behind.
  ScriptResult absent = run({{"operation", "EnsureIppPrinter"},
                             {"ipp_uri", "ipp://192.168.77.21:631/ipp/print"},
                             {"driver_name", "Microsoft IPP Class Driver"}});
  EXPECT_EQ(absent.result_code, "os_error");
  EXPECT_NE(cups_.client("lpstat", {"-v", "Quorvan_IPP_Printer_192.168.77.21"}).exit_code, 0);
}

// Gives each scan share test a private Samba server. The tests add accounts and write under /srv,
// so the private filesystem has to be entered before any of that happens.
class ScanShareEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24");
    QUORVAN_REQUIRE_READY(enter_private_filesystem());
    QUORVAN_REQUIRE_READY(samba_.start());
  }

  // An empty desktop_user leaves the key out of the request altogether, which is how the tests
  // express a setup without a desktop user.
  ScriptResult run(const std::string& password, const std::string& desktop_user = "") {
    Json request = {{"operation", "SetupScanShare"}, {"password", password}};
    if (!desktop_user.empty()) request["desktop_user"] = desktop_user;
    return run_embedded_script(EmbeddedScript::SETUP_SCAN_SHARE, request, Deadline::after(60),
                               host_for("QUORVAN_SAMBA_CONFIG", samba_.config().string()));
  }

  // Looks at the group's explicit member list, which ends with a null pointer. An account that has
  // the group merely as its primary group would not be listed there. When the group does not exist
  // the loop never starts and the answer is false.
  static bool in_scans_group(const std::string& account) {
    struct group* scans = ::getgrnam("quorvan-scans");
    for (char** name = scans ? scans->gr_mem : nullptr; name && *name; ++name)
      if (account == *name) return true;
    return false;
  }

  PrivateSamba samba_;
};

std::string hostname() {
  // The buffer is zeroed and one byte is held back from gethostname, so the text stays terminated
  // even if the name fills the space.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST_F(ScanShareEndToEnd, AccountCanWriteToTheShareAndOnlyWithItsCurrentPassword) {
  ScriptResult result = run("First pass 1!");
  ASSERT_TRUE(result.success) << result.result_code << " " << result.payload.dump();
  // After C++ unescaping, a host called desk gives \\desk\ScanFolder.
  EXPECT_EQ(result.payload, Json({{"username", "scan"}, {"smb_path", "\\\\" + hostname() + "\\ScanFolder"}}));

  struct stat folder {};
  // lstat does not follow links, so a symbolic link to a directory would fail the S_ISDIR check
  // below.
  ASSERT_EQ(::lstat("/srv/ScanFolder", &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // The mask 07777 keeps the special bits as well as the permissions. 02770 is 02000,
  // set-group-id, plus 0770, full access for owner and group; set-group-id makes new entries
  // inherit the folder's group.
  EXPECT_EQ(folder.st_mode & 07777, 02770u);

  TempDir local;
  fs::path page = local.write("page.pdf", "%PDF-1.4 scan");
  auto put = samba_.smbclient("ScanFolder", "scan", "First pass 1!", "put " + page.string() + " page.pdf");
  EXPECT_EQ(put.exit_code, 0) << put.output;
  struct stat stored {};
  ASSERT_EQ(::stat("/srv/ScanFolder/page.pdf", &stored), 0);
  // The upload came in over SMB, so matching owner and group show which local identity Samba used
  // when it wrote the file.
  EXPECT_EQ(stored.st_uid, folder.st_uid);
  EXPECT_EQ(stored.st_gid, folder.st_gid);
  EXPECT_EQ(stored.st_mode & 0777, 0660u);

  // Running again keeps the account and the share and takes the new password.
  result = run("Second pass 2?");
  ASSERT_TRUE(result.success) << result.result_code;
  EXPECT_EQ(result.payload["username"], "scan");
  // The old password has to be refused as well; a successful login with the new one alone would
  // not show that it was replaced.
  EXPECT_NE(samba_.smbclient("ScanFolder", "scan", "First pass 1!", "ls").exit_code, 0);
  EXPECT_EQ(samba_.smbclient("ScanFolder", "scan", "Second pass 2?", "ls").exit_code, 0);

  // The include line is written once.
  std::ifstream config(samba_.config());
  std::stringstream text;
  text << config.rdbuf();
  std::string body = text.str();
  // The script has run twice by now. The first and last match fall on the same position when the
  // line was not added again.
  EXPECT_EQ(body.find("include ="), body.rfind("include ="));
}

// An account called scan that the script did not create must be left alone, and the share is then
// set up under the name QuorvanScan instead.
TEST_F(ScanShareEndToEnd, StrangerNamedScanIsNeverTakenOver) {
  // The exit code is ignored on purpose, since the account may not exist. If it does, it must go
  // first, or useradd below fails.
  run_command("/usr/sbin/userdel", {"scan"});  // left by an earlier test in this process
  auto added = run_command("/usr/sbin/useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "scan"});
  ASSERT_EQ(added.exit_code, 0) << added.output;
  ScriptResult result = run("Another pass 3");
  ASSERT_TRUE(result.success) << result.result_code;
  EXPECT_EQ(result.payload["username"], "QuorvanScan");
  auto put = samba_.smbclient("ScanFolder", "QuorvanScan", "Another pass 3", "mkdir incoming");
  EXPECT_EQ(put.exit_code, 0) << put.output;
  EXPECT_TRUE(fs::is_directory("/srv/ScanFolder/incoming"));
  // The stranger has no Samba password from us and cannot log on.
  EXPECT_NE(samba_.smbclient("ScanFolder", "scan", "Another pass 3", "ls").exit_code, 0);
}

TEST_F(ScanShareEndToEnd, AnOpenFolderIsClosedToEveryoneButTheScansGroup) {
  // Left world-readable by an earlier version, with a scan in it.
  fs::create_directories("/srv/ScanFolder");
  // Sets the mode explicitly, because the one create_directories leaves depends on the umask.
  fs::permissions("/srv/ScanFolder", fs::perms(0755));
  std::ofstream("/srv/ScanFolder/old-scan.pdf") << "%PDF-1.4 payslip";
  ScriptResult result = run("Pass word 5");
  ASSERT_TRUE(result.success) << result.result_code << " " << result.payload.dump();
  struct stat folder {};
  ASSERT_EQ(::lstat("/srv/ScanFolder", &folder), 0);
  // Set-group-id, owner and group only: nobody else can list or open the scans.
  EXPECT_EQ(folder.st_mode & 07777, 02770u);
  // Looks the group up by the id stored on the folder, so the name check is about the group that
  // really holds it. The result lives in storage owned by the C library and is used again below,
  // so do not add another group lookup, such as in_scans_group, in between.
  struct group* scans = ::getgrgid(folder.st_gid);
  ASSERT_NE(scans, nullptr);
  EXPECT_EQ(std::string(scans->gr_name), "quorvan-scans");
  struct passwd* owner = ::getpwuid(folder.st_uid);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(std::string(owner->pw_name), "scan");
  // The scan account is in the group, and the share hands new files to it, 0660.
  bool member = false;
  for (char** name = scans->gr_mem; name && *name; ++name) member = member || std::string(*name) == "scan";
  EXPECT_TRUE(member);
  // The share definition is a separate file next to the main Samba configuration. Its masks limit
  // new files to 0660 and new directories to 2770, and the forced group applies whichever account
  // connects.
  std::ifstream share_file(samba_.config().parent_path() / "quorvan-scanfolder.conf");
  std::stringstream share;
  share << share_file.rdbuf();
  EXPECT_NE(share.str().find("create mask = 0660"), std::string::npos) << share.str();
  EXPECT_NE(share.str().find("directory mask = 2770"), std::string::npos) << share.str();
  EXPECT_NE(share.str().find("force group = quorvan-scans"), std::string::npos) << share.str();
}

TEST_F(ScanShareEndToEnd, TheDesktopUserWhoSetItUpReadsTheScansAndNoSystemAccount) {
  // Uid 1500 is in the range normally given to people, unlike the low uid of daemon, which the
  // script has to refuse.
  run_command("/usr/sbin/useradd", {"--uid", "1500", "--no-create-home", "alice"});
  ScriptResult result = run("Pass word 6", "alice");
  ASSERT_TRUE(result.success) << result.result_code << " " << result.payload.dump();
  EXPECT_TRUE(in_scans_group("alice"));
  // A system account never gets in, and nothing about the account was changed for it.
  ScriptResult refused = run("Pass word 6", "daemon");
  EXPECT_FALSE(refused.success);
  // The stage tells which step refused, so a failure for some unrelated reason does not pass as
  // the expected one.
  EXPECT_EQ(refused.payload["stage"], "account_groups");
  EXPECT_FALSE(in_scans_group("daemon"));
  EXPECT_FALSE(run("Pass word 6", "nobody-here").success);
}

TEST_F(ScanShareEndToEnd, LinkInPlaceOfTheFolderIsRefused) {
  // Throws if the path already exists, so nothing may have created the folder before this point.
  fs::create_directory_symlink("/etc", "/srv/ScanFolder");
  ScriptResult result = run("Pass word 4");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.payload["stage"], "folder_check");
  struct stat etc {};
  ::stat("/etc", &etc);
  // stat follows links, but /etc is the target itself here. Had the script gone through the link
  // and handed the folder to the scan account, the owner would no longer be root.
  EXPECT_EQ(etc.st_uid, 0u);
}

}  // namespace
}  // namespace quorvan
