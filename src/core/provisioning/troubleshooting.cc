/*
 * Repairs printing, scanning and sharing on a Linux host by running system tools as child
 * processes, and tests a printer over TCP. The repairs go through run_system_tool, which resolves
 * the program, drains its output and turns the exit code into a RepairOutcome; the callers then
 * put their own message in place of that output or in front of it. WindowsSystemPathError from a
 * missing or rejected tool is not caught here and reaches the caller of the repair.
 */
#include "core/provisioning/troubleshooting.h"

#include <sstream>
#include <thread>
#include <re2/re2.h>

#include "platform/child_process.h"
#include "platform/file_status.h"
#include "platform/tcp_connection.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

std::string trim_text(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The outcome of the stop is dropped on purpose of the result: only the start decides, so a
// service that was already down can still be reported as restarted.
RepairOutcome restart_service(const TroubleshootingHost& host, const char* unit) {
  run_system_tool(SystemTool::SERVICE_MANAGER, {"stop", unit}, host);
  std::this_thread::sleep_for(host.pause);
  return run_system_tool(SystemTool::SERVICE_MANAGER, {"start", unit}, host);
}

// The firewall commands run through the trusted shell with fixed text and a fixed search path;
// no outside value ever reaches them.
constexpr const char* LIST_ZONES =
    "if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then "
    "firewall-cmd --get-active-zones | grep -v '^[[:space:]]'; else echo home; fi";
// Each interface is changed twice: once in the running firewall and once with --permanent, so that
// the move outlasts a reload. set -e ends the script at the first firewall-cmd in the loop that
// fails.
constexpr const char* LEAVE_PUBLIC_ZONE =
    "set -e; for i in $(firewall-cmd --zone=public --list-interfaces); do "
    "firewall-cmd --zone=home --change-interface=\"$i\"; "
    "firewall-cmd --permanent --zone=home --change-interface=\"$i\"; done";
// Prefers a running firewalld and tries ufw only otherwise. When neither is active no branch is
// taken and the if statement exits with 0, so a host without a firewall counts as success. Failing
// tests in the conditions do not trigger set -e.
constexpr const char* OPEN_SAMBA =
    "set -e; if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then "
    "firewall-cmd --add-service=samba; firewall-cmd --permanent --add-service=samba; "
    "elif command -v ufw >/dev/null 2>&1 && ufw status | grep -q '^Status: active'; then ufw allow Samba; fi";

}  // namespace

RepairOutcome run_system_tool(SystemTool tool, const std::vector<std::string>& arguments, const TroubleshootingHost& host,
                              double seconds) {
  fs::path program = system_tool_path(tool, host.system_directory);
  const RepairOutcome incomplete{false, std::string(REPAIR_COMMAND_INCOMPLETE)};
  ProcessSpec launch;
  launch.executable = program;
  launch.arguments = arguments;
  launch.working_directory = program.parent_path();
  // The fixed locale keeps tool output untranslated; OPEN_SAMBA depends on this when it searches
  // for "Status: active".
  launch.environment = {{"PATH", host.search_path}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
  std::unique_ptr<ChildProcess> child;
  try {
    child = start_child_process(launch);
  } catch (const OsError&) {
    return incomplete;
  }
  child->close_input();
  // Each stream keeps at most 1 MiB; a tool that writes more is still read to its end.
  constexpr std::size_t KEEP = 1 << 20;
  std::string out, err;
  auto reader = [&child](OutputStream stream, std::string& text) {
    while (auto piece = child->read_output(stream, 4096)) {
      if (piece->empty()) break;
      // Only the part that still fits is added: with 1,048,000 bytes kept, a 4096-byte piece
      // contributes 576. Later pieces are read and dropped, so the tool does not block on a full
      // pipe.
      if (text.size() < KEEP) text += piece->substr(0, KEEP - text.size());
    }
  };
  // Both streams are drained at the same time as the wait below. Reading them one after the other
  // could leave the tool stuck writing to the unread one until the time limit.
  std::thread out_thread(reader, OutputStream::standard_output, std::ref(out));
  std::thread err_thread(reader, OutputStream::standard_error, std::ref(err));
  bool exited = child->wait_for_exit(seconds);
  bool group_gone = exited && child->wait_for_group_exit(1.0);
  // Also entered when the tool itself has exited but members of its process group are still there
  // after one second. The exit code then still decides the outcome; only a tool that ran out of
  // time is answered as incomplete.
  if (!group_gone) {
    child->kill();
    child->wait_for_group_exit(1.0);
    child->wake_all();
  }
  // The readers write to out and err, so both must be joined before the texts are used or go out
  // of scope.
  out_thread.join();
  err_thread.join();
  if (!exited) return incomplete;
  return RepairOutcome{child->exit_code() == 0, trim_text(out) + trim_text(err)};
}

RepairOutcome restart_print_spooler(const TroubleshootingHost& host) {
  RepairOutcome started = restart_service(host, "cups");
  if (started.success) return {true, "Print Spooler restarted successfully."};
  return {false, "Failed to restart Print Spooler:\n" + started.message};
}

RepairOutcome clear_print_queue(const TroubleshootingHost& host) {
  // The scheduler is stopped before its files are touched. If systemctl cannot be resolved, this
  // call throws and nothing has been deleted.
  run_system_tool(SystemTool::SERVICE_MANAGER, {"stop", "cups"}, host);
  std::this_thread::sleep_for(host.pause);
  bool deleted = true;
  auto spool = status_without_following(host.spool_directory);
  if (spool && spool->kind == FileKind::directory) {
    std::error_code error;
    fs::directory_iterator entries(host.spool_directory, error);
    if (error) deleted = false;
    for (; deleted && entries != fs::directory_iterator(); entries.increment(error)) {
      auto status = status_without_following(entries->path());
      // Links and subdirectories are left in place, since only regular files are removed. The
      // first failure clears the flag and ends the loop.
      if (status && status->kind == FileKind::regular && !fs::remove(entries->path(), error)) deleted = false;
      if (error) deleted = false;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished and only the error code tells the difference.
    if (error) deleted = false;
  }
  run_system_tool(SystemTool::SERVICE_MANAGER, {"start", "cups"}, host);
  if (deleted) return {true, "Print queue cleared successfully."};
  return {false, "The print queue could not be cleared."};
}

RepairOutcome restart_wia_service(const TroubleshootingHost& host) {
  RepairOutcome started = restart_service(host, "saned");
  if (started.success) return {true, "WIA Scanner Service restarted successfully."};
  return {false, "Failed to restart WIA service:\n" + started.message};
}

RepairOutcome ping_printer(std::string_view ip_address) {
  static const re2::RE2 DOTTED_QUAD(
      R"((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3})");
  std::string address(ip_address);
  if (!re2::RE2::FullMatch(address, DOTTED_QUAD)) return {false, "No valid printer IP address was provided."};
  for (std::uint16_t port : {std::uint16_t{9100}, std::uint16_t{631}}) {
    try {
      auto connection = create_tcp_connection();
      connection->set_timeout(PRINTER_CHECK_SECONDS);
      // An accepted connection is enough; no data is sent. A RuntimeError moves on to the next
      // port, so the printer is called offline only after both have failed.
      connection->connect(address, port);
      return {true, "Printer at " + address + " is online and reachable."};
    } catch (const RuntimeError&) {
    }
  }
  return {false, "Printer at " + address + " is offline or unreachable."};
}

RepairOutcome check_and_fix_network_profile(const TroubleshootingHost& host) {
  RepairOutcome zones = run_system_tool(SystemTool::SHELL, {"--noprofile", "--norc", "-c", LIST_ZONES}, host);
  if (!zones.success) return {false, "The network profile could not be read."};
  // The script drops indented detail lines and leaves the zone names. Without a running firewalld
  // it prints "home", which ends in the "already Private" answer below.
  std::istringstream words(zones.message);
  std::vector<std::string> names;
  for (std::string word; words >> word;) names.push_back(word);
  if (names.empty()) return {false, "No active network profiles found."};
  bool public_zone = false;
  // One public zone among several is enough: "home" and "Public" together lead to the move, as
  // names are compared in lower case.
  for (auto name : names) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    public_zone = public_zone || name == "public";
  }
  if (!public_zone) return {true, "Network profile is already Private or DomainAuthenticated."};
  RepairOutcome changed = run_system_tool(SystemTool::SHELL, {"--noprofile", "--norc", "-c", LEAVE_PUBLIC_ZONE}, host);
  if (changed.success) return {true, "Network profile changed from Public to Private."};
  return {false, "The network profile could not be changed."};
}

RepairOutcome check_and_fix_firewall(const TroubleshootingHost& host) {
  RepairOutcome opened = run_system_tool(SystemTool::SHELL, {"--noprofile", "--norc", "-c", OPEN_SAMBA}, host);
  if (opened.success) return {true, "Windows Firewall sharing rules are enabled."};
  return {false, "Failed to update Windows firewall rules:\n" + opened.message};
}

}  // namespace quorvan
