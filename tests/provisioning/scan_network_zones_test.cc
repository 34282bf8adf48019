// The scan network script against a stand-in firewalld: which zone the printer's interface ends
// up in, and where the Samba rule goes.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>
#include <sstream>

#include "core/provisioning/embedded_script.h"
#include "support/private_daemons.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// An empty reason means the step worked and the test goes on. FAIL and GTEST_SKIP both return from
// the enclosing function, so this can stand only in a function returning void, such as SetUp;
// gtest then leaves out the test body. The argument is evaluated once, which matters because it
// may itself perform the setup step.
#define QUORVAN_ZONES_READY(why)                               \
  do {                                                         \
    std::string quorvan_reason = (why);                        \
    if (!quorvan_reason.empty()) {                             \
      if (::quorvan::running_in_ci()) FAIL() << quorvan_reason; \
      GTEST_SKIP() << quorvan_reason;                          \
    }                                                          \
  } while (0)

// firewall-cmd as far as the script uses it. State lives in files beside it: "default" (the
// default zone), "zone.<interface>" (a bound zone, runtime and permanent alike), "rules" (rich
// rules as "<zone>|<permanent>|<rule>"); every call is appended to "calls".
const char* FAKE_FIREWALL_CMD = R"SH(#!/usr/bin/bash
state="@STATE@"
printf '%s\n' "$*" >>"$state/calls"
permanent=0 zone=""
for arg in "$@"; do
  case "$arg" in
    --permanent) permanent=1 ;;
    --zone=*) zone="${arg#--zone=}" ;;
  esac
done
for arg in "$@"; do
  case "$arg" in
    --state) echo running; exit 0 ;;
    --get-default-zone) cat "$state/default"; exit 0 ;;
    --get-zone-of-interface=*)
      file="$state/zone.${arg#*=}"
      [[ -f "$file" ]] || { echo "no zone"; exit 2; }
      cat "$file"; exit 0 ;;
    --change-interface=*) printf '%s\n' "$zone" >"$state/zone.${arg#*=}"; echo success; exit 0 ;;
    --query-rich-rule=*) grep -qxF -- "$zone|$permanent|${arg#*=}" "$state/rules" 2>/dev/null; exit $? ;;
    --add-rich-rule=*) printf '%s\n' "$zone|$permanent|${arg#*=}" >>"$state/rules"; echo success; exit 0 ;;
  esac
done
exit 2
)SH";

// Tests and script communicate through files under state_: the fake firewall-cmd reads and writes
// them during a run, and a test prepares or inspects them before and after. gtest builds a new
// fixture object for each test, so no zone or rule carries over.
class ScanNetworkZones : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.1/24");
    QUORVAN_ZONES_READY(enter_private_filesystem());
    // firewall-cmd appears in /usr/bin through an overlay that only this test's mounts see.
    fs::path layer = dir_.path() / "layer";
    fs::create_directories(layer);
    // Overlayfs needs upperdir and workdir on one filesystem, so both are made on this tmpfs. They
    // must be created after the mount, which would otherwise hide them.
    if (::mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0755") != 0) QUORVAN_ZONES_READY("cannot mount a tmpfs");
    fs::create_directories(layer / "upper");
    fs::create_directories(layer / "work");
    state_ = dir_.path() / "firewalld";
    fs::create_directories(state_);
    std::string script = FAKE_FIREWALL_CMD;
    // 7 is the length of "@STATE@", which occurs once in the script text.
    script.replace(script.find("@STATE@"), 7, state_.string());
    std::ofstream(layer / "upper" / "firewall-cmd") << script;
    fs::permissions(layer / "upper" / "firewall-cmd", fs::perms(0755));
    // The real /usr/bin stays visible as the lower layer, so bash and the other tools there are
    // still found.
    std::string options = "lowerdir=/usr/bin,upperdir=" + (layer / "upper").string() + ",workdir=" + (layer / "work").string();
    if (::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0)
      QUORVAN_ZONES_READY("cannot lay firewall-cmd over /usr/bin");
    // No zone file is written for lo, so the interface starts unbound and the fake answers its
    // zone query with exit status 2.
    std::ofstream(state_ / "default") << "public\n";
    interface_ = "lo";  // the printer's private address lives on the loopback here
  }

  // Writes the state file directly, so the binding leaves no entry in "calls" that moved() could
  // take for the script's work.
  void bind(const std::string& zone) { std::ofstream(state_ / ("zone." + interface_)) << zone << "\n"; }

  bool run(const char* operation) {
    ScriptResult result = run_embedded_script(EmbeddedScript::SETUP_SCAN_NETWORK,
                                              {{"operation", operation}, {"printer_host", "192.168.77.20"}},
                                              Deadline::after(30), ScriptHost{});
    return result.success;
  }

  // A file that does not exist reads as an empty string; moved() relies on this when "calls" is
  // absent.
  std::string read(const std::string& name) {
    std::ifstream in(state_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string zone() { return read("zone." + interface_); }
  bool moved() { return read("calls").find("--change-interface") != std::string::npos; }

  TempDir dir_;
  fs::path state_;
  std::string interface_;
};

const std::string SAMBA_RULE = "rule family=\"ipv4\" source address=\"192.168.77.20\" service name=\"samba\" accept";

TEST_F(ScanNetworkZones, AZoneSomebodyChoseIsKeptAndGetsOnlyTheSambaRule) {
  for (const char* chosen : {"drop", "block", "work", "dmz", "office-lan"}) {
    SCOPED_TRACE(chosen);
    // Rules from the previous zone would otherwise pile up and break the exact comparison below.
    // Removing a file that is not there is no error.
    fs::remove(state_ / "calls");
    fs::remove(state_ / "rules");
    bind(chosen);
    EXPECT_TRUE(run("EnsureScanNetworkProfile"));
    EXPECT_TRUE(run("EnsureScanFirewall"));
    EXPECT_EQ(zone(), std::string(chosen) + "\n");
    EXPECT_FALSE(moved()) << read("calls");
    // Comparing the whole file also rules out duplicates and rules in other zones. The runtime
    // rule (0) must come before the permanent one (1).
    EXPECT_EQ(read("rules"), std::string(chosen) + "|0|" + SAMBA_RULE + "\n" + chosen + "|1|" + SAMBA_RULE + "\n");
  }
}

TEST_F(ScanNetworkZones, AnUnclassifiedNetworkMovesFromTheDefaultZoneToHome) {
  EXPECT_TRUE(run("EnsureScanNetworkProfile"));
  EXPECT_EQ(zone(), "home\n");
  std::string calls = read("calls");
  EXPECT_NE(calls.find("--zone=home --change-interface=lo"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--permanent --zone=home --change-interface=lo"), std::string::npos) << calls;
  EXPECT_TRUE(run("EnsureScanFirewall"));
  EXPECT_EQ(read("rules"), "home|0|" + SAMBA_RULE + "\nhome|1|" + SAMBA_RULE + "\n");
  // A second run finds everything in place and changes nothing.
  fs::remove(state_ / "calls");
  // Only the call log was cleared: zone.lo still says home and both rules are still stored, so the
  // fake's queries now succeed.
  EXPECT_TRUE(run("EnsureScanNetworkProfile"));
  EXPECT_TRUE(run("EnsureScanFirewall"));
  EXPECT_FALSE(moved());
  EXPECT_EQ(read("calls").find("--add-rich-rule"), std::string::npos);
}

TEST_F(ScanNetworkZones, AnAdministratorsDefaultZoneOtherThanTheDistributionsIsKept) {
  // Opening the file truncates it, replacing the "public" from SetUp. lo stays unbound, so the
  // rule has to go to the default zone without the interface being moved.
  std::ofstream(state_ / "default") << "drop\n";
  EXPECT_TRUE(run("EnsureScanNetworkProfile"));
  EXPECT_FALSE(moved());
  EXPECT_TRUE(run("EnsureScanFirewall"));
  EXPECT_EQ(read("rules"), "drop|0|" + SAMBA_RULE + "\ndrop|1|" + SAMBA_RULE + "\n");
}

}  // namespace
}  // namespace quorvan
