// The built Debian package installed into a real systemd booted in private namespaces: its
// postinst starts the sandboxed unit, a printer job runs through that sandbox against the
// simulated Ricoh, and the systemd, logind and polkit paths that a desktop computer takes run for
// real (the client's MainPID check, StartUnit as polkit decides, the session check, the journal).
// Booting, building the package and the job take about a minute, so it is one test in steps.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/strict_json.h"
#include "support/booted_systemd.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

const fs::path BUILD = QUORVAN_BINARY_DIR;
const fs::path SOURCE_ROOT = fs::path(QUORVAN_TEST_DATA_DIR).parent_path().parent_path().parent_path();
const fs::path PREPARE = fs::path(QUORVAN_TEST_DATA_DIR) / "prepare-guest.sh";
const std::string UNIT = "quorvan-ai-deskwright.service";
const std::string EXECUTABLE = "/opt/Quorvan AI Deskwright/quorvan-ai-deskwright";
const std::string USER_NAME = "deskwright-user";
const std::string SERVICE_LOG = "/var/lib/Quorvan AI Deskwright/Service/service.log";
const std::string REPORT = "/home/" + USER_NAME + "/.local/share/Quorvan AI Deskwright/Logs/service-check.json";
// 1063 as a Linux exit status keeps its low eight bits.
constexpr int NOT_FROM_SERVICE_MANAGER = 1063 & 0xFF;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Builds the package of this build into `directory` with cpack, as `make package` does.
CommandRun build_package(const fs::path& directory) {
  return run_command({"/usr/bin/cpack", "-G", "DEB", "--config", (BUILD / "CPackConfig.cmake").string(), "-B",
                      directory.string()},
                     300.0);
}

class Guest {
 public:
  explicit Guest(const BootedSystemd& guest) : guest_(guest) {}

  CommandRun sh(const std::string& script, double timeout = 60.0) const { return guest_.shell(script, timeout); }
  std::string out(const std::string& script) const { return trimmed(sh(script).output); }

  // service-check as the regular user in a logind session (`runuser -l` opens one through PAM),
  // or with the user's ids but outside any session; answers the report it wrote ("" for none).
  std::string service_check(bool in_session) const {
    sh("rm -f '" + REPORT + "'");
    const std::string command = "'" + EXECUTABLE + "' service-check";
    if (in_session) {
      sh("runuser -l " + USER_NAME + " -c \"" + command + "\"", 90.0);
    } else {
      sh("cd /home/" + USER_NAME + " && setpriv --reuid=" + USER_NAME + " --regid=" + USER_NAME +
             " --init-groups env -i HOME=/home/" + USER_NAME + " PATH=/usr/bin:/bin " + command,
         90.0);
    }
    return sh("cat '" + REPORT + "'").output;
  }

  std::string service_state_in(const std::string& report) const {
    try {
      Json json = Json::parse(report);
      if (json.contains("health") && json["health"].contains("service_state")) return json["health"]["service_state"];
      if (json.contains("error")) return "error: " + json["error"].get<std::string>();
    } catch (const std::exception&) {
    }
    return "no report: " + report;
  }

 private:
  const BootedSystemd& guest_;
};

TEST(InstalledPackageInBootedSystemd, SandboxedServiceRunsForRealUnderSystemdLogindAndPolkit) {
  const std::string why = BootedSystemd::unavailable_reason();
  if (!why.empty()) {
    if (running_in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  // The payload the guest sees: the package, the simulators, the print model.
  TempDir payload;
  ::chmod(payload.path().c_str(), 0755);
  // QUORVAN_TEST_PACKAGE names a package built beforehand; otherwise this build's is made here.
  if (const char* prebuilt = std::getenv("QUORVAN_TEST_PACKAGE"); prebuilt != nullptr && *prebuilt != '\0') {
    fs::copy_file(prebuilt, payload.path() / fs::path(prebuilt).filename());
  } else {
    CommandRun package = build_package(payload.path() / "cpack");
    ASSERT_EQ(package.exit_code, 0) << package.output;
    for (const auto& entry : fs::directory_iterator(payload.path() / "cpack")) {
      if (entry.path().extension() == ".deb") fs::copy_file(entry.path(), payload.path() / entry.path().filename());
    }
    fs::remove_all(payload.path() / "cpack");
  }
  for (const char* tool : {"ricoh-wim-simulator", "machine-center"}) {
    fs::copy_file(BUILD / "tools" / tool, payload.path() / tool);
  }
  fs::copy_file(SOURCE_ROOT / "tests" / "pipeline" / "data" / "generic-pcl6.ppd", payload.path() / "generic-pcl6.ppd");
  fs::copy_file(PREPARE, payload.path() / "prepare-guest.sh");

  BootedSystemd booted({{payload.path()}, {"192.168.77.10/24", "192.168.77.20/24"}});
  ASSERT_TRUE(booted.ok()) << booted.why();
  Guest guest(booted);
  CommandRun prepared =
      guest.sh("/bin/bash '" + (payload.path() / "prepare-guest.sh").string() + "' '" + payload.path().string() + "' " +
                   USER_NAME,
               240.0);
  ASSERT_EQ(prepared.exit_code, 0) << prepared.output;

  {
    SCOPED_TRACE("the package's postinst enabled and started the unit, and its main process is sandboxed");
    EXPECT_EQ(guest.out("systemctl is-enabled " + UNIT), "enabled");
    EXPECT_EQ(guest.out("systemctl is-active " + UNIT), "active") << guest.out("journalctl -q -u " + UNIT);
    const std::string main_pid = guest.out("systemctl show -p MainPID --value " + UNIT);
    ASSERT_NE(main_pid, "0");
    // The bus answers the same MainPID the client asks for.
    EXPECT_EQ(guest.out("busctl get-property org.freedesktop.systemd1 "
                        "/org/freedesktop/systemd1/unit/quorvan_2dai_2ddeskwright_2eservice "
                        "org.freedesktop.systemd1.Service MainPID"),
              "u " + main_pid);
    const std::string status = guest.out("grep -E '^(NoNewPrivs|Seccomp|CapBnd):' /proc/" + main_pid + "/status");
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
    EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
    EXPECT_EQ(status.find("CapBnd:\t000001ffffffffff"), std::string::npos) << status;
    EXPECT_EQ(guest.out("readlink /proc/" + main_pid + "/exe"), EXECUTABLE);
  }

  {
    SCOPED_TRACE("the printer job ran inside the sandbox: address book, queue, scan account and share");
    std::string result;
    for (int attempt = 0; attempt < 240 && result.empty(); ++attempt) {
      result = guest.out("grep -E 'Job 1 (result|skipped)' '" + SERVICE_LOG + "' || true");
      if (result.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::cout << "printer job in the sandbox: " << result << std::endl;
    EXPECT_NE(result.find("success=True"), std::string::npos)
        << result << "\n" << guest.out("cat '" + SERVICE_LOG + "'") << "\n" << guest.out("journalctl -q -u " + UNIT);
    const std::string queues = guest.out("lpstat -v");
    EXPECT_NE(queues.find("192.168.77.20"), std::string::npos) << queues;
    EXPECT_EQ(guest.out("testparm -s --section-name=ScanFolder --parameter-name=path 2>/dev/null"), "/srv/ScanFolder");
    const std::string account = guest.out("getent passwd scan");
    EXPECT_NE(account.find("/usr/sbin/nologin"), std::string::npos) << account;
    const std::string entries = guest.out(
        "wim=http://192.168.77.20; jar=$(mktemp);"
        "token() { grep -o 'name=\"wimToken\" value=\"[^\"]*\"' | tail -1 | sed 's/.*value=\"//; s/\"$//'; };"
        "t=$(curl -s --max-time 5 -c $jar $wim/web/guest/en/websys/webArch/authForm.cgi | token);"
        "curl -s --max-time 5 -b $jar -c $jar -o /dev/null --data-urlencode wimToken=$t"
        " --data-urlencode userid=$(printf admin | base64) --data-urlencode password="
        " $wim/web/guest/en/websys/webArch/login.cgi;"
        "t=$(curl -s --max-time 5 -b $jar $wim/web/entry/en/address/adrsList.cgi | token);"
        "curl -s --max-time 5 -b $jar \"$wim/web/entry/en/address/adrsListLoadEntry.cgi?wimToken=$t\"");
    EXPECT_NE(entries.find("ScanFolder"), std::string::npos) << entries;
    // The job has been proven; the restarts below need not run it again.
    guest.sh("cd '/var/lib/Quorvan AI Deskwright/Service' && jq '.enabled = false' service_config.json >new.json &&"
             " chmod 0600 new.json && mv new.json service_config.json");
  }

  {
    SCOPED_TRACE("the client checks the service by the unit's MainPID, from an active local logind session");
    EXPECT_EQ(guest.service_state_in(guest.service_check(true)), "running");
    // The same user outside any session is not served.
    const std::string outside = guest.service_state_in(guest.service_check(false));
    EXPECT_NE(outside, "running") << outside;
    std::cout << "regular user outside a logind session: " << outside << std::endl;
  }

  {
    SCOPED_TRACE("only the unit's main process may be the service");
    // A root shell outside any unit, a transient unit of its own, and a process inside the product's
    // unit (an added ExecStartPost) that is not its main process.
    CommandRun shell = guest.sh("'" + EXECUTABLE + "' service-run");
    EXPECT_EQ(shell.exit_code, NOT_FROM_SERVICE_MANAGER) << shell.output;
    CommandRun transient = guest.sh("systemd-run --quiet --wait --pipe --unit=impostor '" + EXECUTABLE + "' service-run");
    EXPECT_EQ(transient.exit_code, NOT_FROM_SERVICE_MANAGER) << transient.output;
    CommandRun inside = guest.sh(
        "mkdir -p /run/systemd/system/" + UNIT + ".d && cat >/run/systemd/system/" + UNIT + ".d/impostor.conf <<'EOF'\n"
        "[Service]\n"
        "ExecStartPost=/bin/sh -c '\"" + EXECUTABLE + "\" service-run; echo $? >/run/impostor-exit'\n"
        "EOF\n"
        "systemctl daemon-reload && systemctl restart " + UNIT + " && cat /run/impostor-exit;"
        "rm -r /run/systemd/system/" + UNIT + ".d /run/impostor-exit; systemctl daemon-reload; systemctl restart " + UNIT,
        90.0);
    EXPECT_EQ(trimmed(inside.output), std::to_string(NOT_FROM_SERVICE_MANAGER)) << inside.output;
    EXPECT_EQ(guest.out("systemctl is-active " + UNIT), "active");
  }

  {
    SCOPED_TRACE("a stopped service is started over D-Bus (StartUnit) as polkit decides");
    struct Case {
      const char* name;
      bool rule;
      const char* expected_state;
    } cases[] = {{"no rule: polkit refuses the regular user", false, "inactive"},
                 {"a rule allows the regular user to manage the unit", true, "active"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(guest.sh("systemctl stop " + UNIT).exit_code, 0);
      guest.sh(c.rule ? "cat >/etc/polkit-1/rules.d/50-quorvan-guest.rules <<'EOF'\n"
                        "polkit.addRule(function(action, subject) {\n"
                        "  if (action.id == 'org.freedesktop.systemd1.manage-units' &&\n"
                        "      action.lookup('unit') == 'quorvan-ai-deskwright.service' &&\n"
                        "      action.lookup('verb') == 'start' && subject.user == '" + USER_NAME + "') {\n"
                        "    return polkit.Result.YES;\n"
                        "  }\n"
                        "});\nEOF\nsleep 1"
                      : "rm -f /etc/polkit-1/rules.d/50-quorvan-guest.rules");
      const std::string state = guest.service_state_in(guest.service_check(true));
      EXPECT_EQ(guest.out("systemctl is-active " + UNIT), c.expected_state) << state;
      if (c.rule) EXPECT_EQ(state, "running");
      else EXPECT_NE(state, "running");
    }
    guest.sh("rm -f /etc/polkit-1/rules.d/50-quorvan-guest.rules; systemctl start " + UNIT);
  }

  {
    SCOPED_TRACE("the journal holds the service's lines");
    const std::string journal = guest.out("journalctl -q -u " + UNIT + " -o cat");
    EXPECT_NE(journal.find("QuorvanAIDeskwright service started."), std::string::npos) << journal;
    EXPECT_NE(journal.find("QuorvanAIDeskwright service stopped."), std::string::npos) << journal;
  }

  {
    SCOPED_TRACE("the elevated child has its own polkit action, which pkexec picks for it");
    const std::string action = guest.out("pkaction --action-id com.quorvan.deskwright.repair --verbose");
    EXPECT_NE(action.find("org.freedesktop.policykit.exec.path -> " + EXECUTABLE), std::string::npos) << action;
    EXPECT_NE(action.find("implicit active:   auth_admin_keep"), std::string::npos) << action;
    // Granted only this action, the user's pkexec runs the executable, which refuses an unknown
    // repair (exit 2); under the generic action pkexec would refuse (127).
    guest.sh("cat >/etc/polkit-1/rules.d/50-quorvan-guest.rules <<'EOF'\n"
             "polkit.addRule(function(action, subject) {\n"
             "  if (action.id == 'com.quorvan.deskwright.repair' && subject.user == '" + USER_NAME + "') {\n"
             "    return polkit.Result.YES;\n"
             "  }\n"
             "});\nEOF\nsleep 1");
    CommandRun repair = guest.sh("runuser -l " + USER_NAME + " -c \"sh -c 'pkexec \\\"" + EXECUTABLE +
                                 "\\\" support-action no-such-repair --result-file /tmp/x.json'\"");
    EXPECT_EQ(repair.exit_code, 2) << repair.output;
    CommandRun service = guest.sh("runuser -l " + USER_NAME + " -c \"sh -c 'pkexec \\\"" + EXECUTABLE +
                                  "\\\" service status'\"");
    EXPECT_EQ(service.exit_code, 127) << "the service action is not granted: " << service.output;
  }
}

}  // namespace
}  // namespace quorvan
