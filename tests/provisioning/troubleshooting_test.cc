/*
 * Exercises the repair functions against a made-up host instead of the real machine. The fixture
 * points a TroubleshootingHost at a temporary directory, where small shell scripts play the
 * service manager and firewall-cmd and append each call to one shared log. Tests set the scripts'
 * behaviour, run a repair, then compare the RepairOutcome text and the log, which shows what ran
 * and in which order. The printer checks need no such host and instead use real sockets on a
 * private network.
 */
#include "core/provisioning/troubleshooting.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/private_network.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string, so a case in which no fixture command ran
// simply has an empty log.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A system directory whose "systemctl" is a copy of bash: "systemctl stop cups" runs the fixture
// script "stop" (from the tool's directory, its working directory) with the argument "cups".
class TroubleshootingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "system");
    fs::copy_file("/usr/bin/bash", dir_.path() / "system" / "systemctl");
    fs::copy_file("/usr/bin/bash", dir_.path() / "system" / "bash");
    fs::create_directories(dir_.path() / "path");
    host_.system_directory = dir_.path() / "system";
    // Set but not created here; a test that needs spool files makes the directory itself.
    host_.spool_directory = dir_.path() / "spool";
    host_.pause = std::chrono::milliseconds(10);
    // The fixture directory comes first, so a firewall-cmd placed there wins over an installed
    // one, while the scripts still find ordinary commands such as sleep.
    host_.search_path = (dir_.path() / "path").string() + ":/usr/bin:/bin";
    action("stop", 0, "");
    action("start", 0, "");
  }

  // The fixture command `verb` logs its call, prints `output` and exits with `code`.
  void action(const std::string& verb, int code, const std::string& output) {
    // `output` is shell code, not plain text, which is why a test can pass "sleep 30". For
    // example, action("stop", 5, "echo stopping") logs "stop cups" when called with cups, prints
    // stopping and exits with 5. Logging comes first, so a call is recorded even if the rest hangs
    // or fails.
    dir_.write(fs::path("system") / verb, "echo \"" + verb + " $1\" >> '" + calls().string() + "'\n" + output + "\nexit " +
                                              std::to_string(code) + "\n");
  }
  // A firewall-cmd on the search path.
  void firewall(const std::string& body) {
    // Unlike the verb scripts, this one is executed directly, so it needs the interpreter line and
    // the execute permission. All arguments are logged on one line, and the body decides the
    // output and exit code.
    fs::path tool = dir_.write("path/firewall-cmd", "#!/bin/bash\necho \"$*\" >> '" + calls().string() + "'\n" + body);
    fs::permissions(tool, fs::perms(0755));
  }
  fs::path calls() const { return dir_.path() / "calls"; }

  TempDir dir_;
  TroubleshootingHost host_;
};

TEST_F(TroubleshootingFixture, ServiceRestartsStopWaitAndStart) {
  struct Case {
    const char* name;
    RepairOutcome (*operation)(const TroubleshootingHost&);
    int stop_code;
    int start_code;
    std::string calls;
    RepairOutcome expected;
  };
  // A stop that exits with 5 must not prevent the start, since the service may already be down;
  // the start code alone decides the outcome.
  const Case cases[] = {
      {"spooler", restart_print_spooler, 0, 0, "stop cups\nstart cups\n", {true, "Print Spooler restarted successfully."}},
      {"spooler already stopped", restart_print_spooler, 5, 0, "stop cups\nstart cups\n",
       {true, "Print Spooler restarted successfully."}},
      {"spooler does not start", restart_print_spooler, 0, 3, "stop cups\nstart cups\n",
       {false, "Failed to restart Print Spooler:\nJob failed.See the journal."}},
      {"scanner service", restart_wia_service, 0, 0, "stop saned\nstart saned\n",
       {true, "WIA Scanner Service restarted successfully."}},
      {"scanner service does not start", restart_wia_service, 0, 1, "stop saned\nstart saned\n",
       {false, "Failed to restart WIA service:\nJob failed.See the journal."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is only ever appended to, so it is removed to keep earlier cases out of the
    // comparison below.
    fs::remove(calls());
    action("stop", c.stop_code, "echo stopping");
    // The two streams end up joined with no separator: the padded stdout text is trimmed to "Job
    // failed." and "See the journal." from stderr follows directly. What stop prints appears in
    // none of the expected messages.
    action("start", c.start_code, "echo '  Job failed.  '; echo 'See the journal.' >&2");
    RepairOutcome outcome = c.operation(host_);
    EXPECT_EQ(outcome.success, c.expected.success);
    EXPECT_EQ(outcome.message, c.expected.message);
    EXPECT_EQ(read_text(calls()), c.calls);
  }
}

TEST_F(TroubleshootingFixture, ToolRunsAreBoundedAndOnlyTrustedToolsRun) {
  action("stop", 0, "sleep 30");
  auto started = std::chrono::steady_clock::now();
  // The tool would sleep for 30 seconds but has a limit of 0.5, so returning within 3 seconds
  // shows that the limit was enforced.
  RepairOutcome outcome = run_system_tool(SystemTool::SERVICE_MANAGER, {"stop", "cups"}, host_, 0.5);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 3.0);
  EXPECT_EQ(outcome.success, false);
  EXPECT_EQ(outcome.message, "The Windows repair command could not be completed.");

  // A missing tool is reported by an exception, not by a failed outcome. A symbolic link is
  // refused in the same way, even though it leads to a working bash.
  fs::remove(dir_.path() / "system" / "systemctl");
  EXPECT_THROW(restart_print_spooler(host_), WindowsSystemPathError);
  fs::create_symlink("/usr/bin/bash", dir_.path() / "system" / "systemctl");
  EXPECT_THROW(clear_print_queue(host_), WindowsSystemPathError);
}

TEST_F(TroubleshootingFixture, ClearingTheQueueDeletesOnlyPlainFilesOfTheSpool) {
  fs::create_directories(host_.spool_directory / "tmp");
  dir_.write("spool/c00001", "control");
  dir_.write("spool/d00001-001", "data");
  dir_.write("spool/tmp/keep", "kept");
  dir_.write("outside", "outside");
  fs::create_symlink(dir_.path() / "outside", host_.spool_directory / "link");
  // The start command fails, yet clearing is still expected to succeed: the result reflects the
  // deletion, not the restart.
  action("start", 1, "echo cannot start");
  RepairOutcome outcome = clear_print_queue(host_);
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.message, "Print queue cleared successfully.");
  EXPECT_FALSE(fs::exists(host_.spool_directory / "c00001"));
  EXPECT_FALSE(fs::exists(host_.spool_directory / "d00001-001"));
  EXPECT_TRUE(fs::exists(host_.spool_directory / "tmp" / "keep"));
  // Checks the link itself, as is_symlink does not follow it. Both the link and the file it points
  // to must survive.
  EXPECT_TRUE(fs::is_symlink(host_.spool_directory / "link"));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside"));
  EXPECT_EQ(read_text(calls()), "stop cups\nstart cups\n");

  fs::remove_all(host_.spool_directory);
  EXPECT_TRUE(clear_print_queue(host_).success);  // nothing to delete counts as done
}

TEST_F(TroubleshootingFixture, NetworkProfileLeavesThePublicZone) {
  struct Case {
    const char* name;
    std::string firewall;  // empty: no firewall-cmd installed
    RepairOutcome expected;
    bool changed;
  };
  // An unfinished shell fragment that each case completes with the zone lines and the closing
  // esac. printf repeats its format for every argument, so each becomes a line of its own; with no
  // arguments it prints one blank line, which must not be taken for a zone.
  const std::string zones = "case \"$*\" in --state) exit 0;; --get-active-zones) printf '%s\\n' ";
  // "Public" with a capital must still count as the public zone. In the refused case the pattern
  // --zone=home* matches calls that begin that way, so the change without --permanent fails, and
  // the permanent one must then not appear in the log.
  const Case cases[] = {
      {"no firewalld", "", {true, "Network profile is already Private or DomainAuthenticated."}, false},
      {"public and home", zones + "Public '  interfaces: eth0' home '  interfaces: eth1';; --zone=public*) echo eth0;; esac\n",
       {true, "Network profile changed from Public to Private."}, true},
      {"home and work", zones + "home '  interfaces: eth1' work;; esac\n",
       {true, "Network profile is already Private or DomainAuthenticated."}, false},
      {"no active zone", zones + ";; esac\n", {false, "No active network profiles found."}, false},
      {"zones unreadable", "case \"$*\" in --state) exit 0;; --get-active-zones) exit 1;; esac\n",
       {false, "The network profile could not be read."}, false},
      {"change refused",
       zones + "public;; --zone=public*) echo eth0;; --zone=home*) exit 13;; esac\n",
       {false, "The network profile could not be changed."}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls());
    // Removes the previous case's tool, so that an empty firewall text really leaves none in the
    // fixture directory.
    fs::remove(dir_.path() / "path" / "firewall-cmd");
    if (!c.firewall.empty()) firewall(c.firewall);
    RepairOutcome outcome = check_and_fix_network_profile(host_);
    EXPECT_EQ(outcome.success, c.expected.success);
    EXPECT_EQ(outcome.message, c.expected.message);
    std::string log = read_text(calls());
    EXPECT_EQ(log.find("--permanent --zone=home --change-interface=eth0") != std::string::npos, c.changed) << log;
  }
}

TEST_F(TroubleshootingFixture, FirewallOpensSamba) {
  // Calls starting with --permanent fail, --state succeeds silently and anything else prints
  // success. The expected message therefore combines output from more than one call: success from
  // one, the error text from the refused one.
  firewall("case \"$*\" in --state) exit 0;; --permanent*) echo 'Error: INVALID_ZONE' >&2; exit 112;; esac\necho success\n");
  RepairOutcome failed = check_and_fix_firewall(host_);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message, "Failed to update Windows firewall rules:\nsuccessError: INVALID_ZONE");
  firewall("echo success\n");
  RepairOutcome opened = check_and_fix_firewall(host_);
  EXPECT_TRUE(opened.success);
  EXPECT_EQ(opened.message, "Windows Firewall sharing rules are enabled.");
  EXPECT_NE(read_text(calls()).find("--permanent --add-service=samba"), std::string::npos);
}

// Covers a number above 255, a missing part, IPv6 forms, surrounding spaces, a leading zero and a
// host name. Spaces are not trimmed and names are not resolved.
TEST(PrinterCheck, RefusesAnythingButADottedQuad) {
  for (const char* text : {"", "192.168.1.256", "192.168.1", "fd00::1", "::ffff:192.168.1.2", " 192.168.1.2",
                           "192.168.1.2 ", "192.168.01.2", "printer.local"}) {
    RepairOutcome outcome = ping_printer(text);
    EXPECT_FALSE(outcome.success) << text;
    EXPECT_EQ(outcome.message, "No valid printer IP address was provided.") << text;
  }
}

// Returns a listening socket that the caller must close, or -1 when binding or listening fails.
// Nobody calls accept: the kernel completes connections on a listening socket by itself, which is
// enough for a reachability check.
int listen_on(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &at.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PrinterCheck, EitherPortMakesThePrinterOnline) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24", "192.168.77.40/24", "192.168.77.41/24");
  int ipp_only = listen_on("192.168.77.40", 631);
  ASSERT_GE(ipp_only, 0);
  int raw_only = listen_on("192.168.77.41", 9100);
  ASSERT_GE(raw_only, 0);
  EXPECT_EQ(ping_printer("192.168.77.40").message, "Printer at 192.168.77.40 is online and reachable.");
  EXPECT_TRUE(ping_printer("192.168.77.41").success);
  auto started = std::chrono::steady_clock::now();
  // This address is not among those requested above, so nothing answers on either port. The limit
  // of 4.5 seconds covers the whole check, not each port.
  RepairOutcome offline = ping_printer("192.168.77.42");
  EXPECT_FALSE(offline.success);
  EXPECT_EQ(offline.message, "Printer at 192.168.77.42 is offline or unreachable.");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 4.5);
  ::close(ipp_only);
  ::close(raw_only);
}

}  // namespace
}  // namespace quorvan
