/*
 * Runs a real snmpd on UDP port 161 of a given address and counts the requests it logs, and offers
 * helpers that shape packet delivery with nft and ip. start() writes the configuration, forks the
 * daemon and polls it until it answers; the request count is then taken from the log relative to
 * that moment. The nft and ip helpers act on the caller's current network namespace, so enter the
 * private one before calling them.
 */
#include "support/snmpd_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/snmp/snmp_client.h"

namespace quorvan {
namespace {

constexpr const char* SNMPD_PATH = "/usr/sbin/snmpd";
constexpr const char* SYS_DESCR_OID = "1.3.6.1.2.1.1.1.0";

// Runs a program with arguments, output discarded; true on exit status 0.
bool run_quietly(const std::vector<std::string>& command) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Both streams go to /dev/null, so callers learn of a failure only through the exit status.
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    ::execv(command[0].c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns the first executable candidate, so the order of the list is the order of preference; ""
// means none was found.
std::string find_program(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates)
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  return "";
}

}  // namespace

SnmpdAgent::SnmpdAgent(std::string address, std::vector<std::string> config_lines)
    : address_(std::move(address)), config_lines_(std::move(config_lines)) {}

// Waits after SIGTERM so that the daemon is reaped and has released its port before a later agent
// binds the same address.
SnmpdAgent::~SnmpdAgent() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string SnmpdAgent::start() {
  if (::access(SNMPD_PATH, X_OK) != 0) return "snmpd is not installed (Debian package snmpd)";
  // Gives read-only access under the community "public"; the caller's lines follow it in the same
  // file.
  std::string config = "rocommunity public\n";
  for (const auto& line : config_lines_) config += line + "\n";
  auto config_path = dir_.write("snmpd.conf", config);
  auto log_path = dir_.path() / "snmpd.log";
  std::string endpoint = "udp:" + address_ + ":161";
  pid_ = ::fork();
  if (pid_ < 0) return "fork failed";
  if (pid_ == 0) {
    ::setenv("SNMP_PERSISTENT_DIR", dir_.path().c_str(), 1);
    ::setenv("MIBS", "", 1);
    ::setenv("MIBDIRS", (dir_.path() / "mibs").c_str(), 1);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    // With -f the daemon stays in the foreground, so pid_ remains the process to watch and stop.
    // -C together with -c makes it read only this configuration, not the machine's. The log file
    // named here is the one logged_requests() reads.
    std::string log_arg = log_path.string();
    std::string config_arg = config_path.string();
    std::string pid_arg = (dir_.path() / "snmpd.pid").string();
    ::execl(SNMPD_PATH, "snmpd", "-f", "-C", "-c", config_arg.c_str(), "-Lf", log_arg.c_str(),
            "-p", pid_arg.c_str(), endpoint.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    // WNOHANG returns 0 while the daemon runs. Once it has been reaped, pid_ is reset so that the
    // destructor does not signal a process id that may belong to something else by then.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "snmpd exited at start (see its log)";
    }
    if (snmp_get(address_, SYS_DESCR_OID, 0.1)) {
      // The readiness probes above are logged as requests too, so what the log holds now is
      // subtracted from later counts.
      baseline_ = logged_requests();
      return "";
    }
  }
  // pid_ stays set here, so the destructor still stops a daemon that runs but does not answer.
  return "snmpd did not answer within 10 seconds";
}

// Rereads the whole log on each call and counts the lines snmpd writes for incoming UDP packets; a
// log that does not exist yet counts as 0.
std::size_t SnmpdAgent::logged_requests() const {
  std::ifstream log(dir_.path() / "snmpd.log");
  std::string line;
  std::size_t count = 0;
  while (std::getline(log, line))
    if (line.find("Connection from UDP") != std::string::npos) ++count;
  return count;
}

std::size_t SnmpdAgent::requests_received() const { return logged_requests() - baseline_; }

std::vector<std::string> SnmpdAgent::ricoh_counter_table(
    const std::vector<std::pair<std::string, long>>& rows) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Table indexes start at 1, and a row's name and value share one. A first row {"Copies", 120}
    // gives column 5 index 1 the string "Copies" and column 9 index 1 the integer 120.
    std::string index = std::to_string(i + 1);
    lines.push_back("override .1.3.6.1.4.1.367.3.2.1.2.19.5.1.5." + index + " octet_str \"" +
                    rows[i].first + "\"");
    lines.push_back("override .1.3.6.1.4.1.367.3.2.1.2.19.5.1.9." + index + " integer " +
                    std::to_string(rows[i].second));
  }
  return lines;
}

// Dropped packets bring the sender no error, so the address looks like a silent host and requests
// to it run into their timeouts.
std::string drop_packets_to(const std::string& address) {
  std::string nft = find_program({"/usr/sbin/nft", "/sbin/nft"});
  if (nft.empty()) return "nft is not installed (Debian package nftables)";
  // Adding a table or chain that already exists succeeds, so repeated calls just append rules.
  // These two results are not checked, because adding the rule fails if either is absent.
  run_quietly({nft, "add", "table", "ip", "quorvan_test"});
  run_quietly({nft, "add", "chain", "ip", "quorvan_test", "incoming",
               "{ type filter hook input priority 0 ; }"});
  if (!run_quietly({nft, "add", "rule", "ip", "quorvan_test", "incoming", "ip", "daddr", address,
                    "drop"}))
    return "cannot add a drop rule for " + address;
  return "";
}

// A local route makes the kernel accept every address in the range as its own, without adding them
// one by one: a /16 covers 65536 addresses. "replace" lets the same call be repeated.
std::string make_range_local(const std::string& cidr) {
  std::string ip = find_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  if (ip.empty()) return "ip is not installed (Debian package iproute2)";
  if (!run_quietly({ip, "route", "replace", "local", cidr, "dev", "lo"}))
    return "cannot make " + cidr + " local";
  return "";
}

}  // namespace quorvan

namespace quorvan {

// Silences a whole range apart from the addresses in `keep`, using the same table and chain as
// drop_packets_to(), so rules from both functions add up.
std::string drop_packets_except(const std::string& cidr, const std::vector<std::string>& keep) {
  std::string nft = find_program({"/usr/sbin/nft", "/sbin/nft"});
  if (nft.empty()) return "nft is not installed (Debian package nftables)";
  std::string kept;
  for (const auto& address : keep) kept += (kept.empty() ? "" : ", ") + address;
  run_quietly({nft, "add", "table", "ip", "quorvan_test"});
  run_quietly({nft, "add", "chain", "ip", "quorvan_test", "incoming",
               "{ type filter hook input priority 0 ; }"});
  std::vector<std::string> rule = {nft, "add", "rule", "ip", "quorvan_test", "incoming", "ip", "daddr", cidr};
  if (!keep.empty()) {
    rule.insert(rule.end(), {"ip", "daddr", "!=", "{ " + kept + " }"});
  }
  rule.push_back("drop");
  if (!run_quietly(rule)) return "cannot add a drop rule for " + cidr;
  return "";
}

}  // namespace quorvan
