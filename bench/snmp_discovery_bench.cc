// Discovery of a /24 in a private network (4 printers, 250 hosts that drop every packet) against
// nmap over the same range, and a counter read of a 64-row Ricoh table from snmpd.
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/deadline.h"
#include "core/scanner/network_scan.h"
#include "core/snmp/snmp_counters.h"
#include "support/private_network.h"
#include "support/snmpd_agent.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

// Seconds allowed for each wait on a host. It is passed to the scan and also sets the target time
// below.
constexpr double HOST_TIMEOUT = 1.5;
const std::string RANGE = "192.168.77.0/24";

// The private network, its printers and the drop rule, set up once for the process.
struct TestNetwork {
  std::string why;
  std::vector<std::unique_ptr<SnmpdAgent>> agents;
  // Kept open for the life of the process so that connections to port 9100 keep succeeding.
  std::vector<int> listeners;
};

// Opens a listening TCP socket and returns its descriptor, or -1 if bind or listen fails. Nothing
// accepts the connections: the kernel completes the handshakes from the backlog, which is enough
// for a port probe.
int listen_on(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Builds the network on the first call; later calls return the same object. Each step runs only
// while why is still empty, so why holds the reason for the first failed step and callers must
// check it before using the agents.
TestNetwork& network() {
  static TestNetwork net;
  static std::once_flag once;
  std::call_once(once, [] {
    net.why = enter_private_network({"192.168.77.10/24"});
    if (net.why.empty()) net.why = make_range_local(RANGE);
    // Exempt from the drop rule are this machine's own address and the hosts that get an agent or
    // a listener below.
    if (net.why.empty())
      net.why = drop_packets_except(RANGE, {"192.168.77.10", "192.168.77.21", "192.168.77.22",
                                            "192.168.77.23", "192.168.77.24", "192.168.77.30"});
    if (!net.why.empty()) return;
    // The printers differ in how they can be found: .21 answers SNMP only, .22 and .23 have only
    // port 9100 open, and .24 has both.
    net.agents.push_back(std::make_unique<SnmpdAgent>(
        "192.168.77.21", std::vector<std::string>{"sysDescr RICOH IM C3000 / RICOH Network Printer"}));
    net.agents.push_back(std::make_unique<SnmpdAgent>(
        "192.168.77.24", std::vector<std::string>{"sysDescr SAVIN MP C3004ex"}));
    // Rows 2 to 64 hold 20 to 640. The first is replaced by the machine total 123456, which
    // differs on purpose from the 123000 set in the override below, so a reader that took the
    // wrong source would show.
    std::vector<std::pair<std::string, long>> rows;
    for (int i = 1; i <= 64; ++i) rows.push_back({"Counter: Meter " + std::to_string(i), i * 10});
    rows[0] = {"Counter: Machine Total", 123456};
    auto lines = SnmpdAgent::ricoh_counter_table(rows);
    lines.push_back("override .1.3.6.1.2.1.43.10.2.1.4.1.1 counter 123000");
    lines.push_back("override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str \"E123M456789\"");
    // Third in the list; the counter benchmark reaches it as agents[2], so the order of these
    // calls matters.
    net.agents.push_back(std::make_unique<SnmpdAgent>("192.168.77.30", lines));
    // A failed start does not stop the others; why keeps the last reason.
    for (auto& agent : net.agents)
      if (std::string why = agent->start(); !why.empty()) net.why = why;
    for (const char* address : {"192.168.77.22", "192.168.77.23", "192.168.77.24"})
      net.listeners.push_back(listen_on(address, 9100));
  });
  return net;
}

// Seconds a shell command takes (-1 when it fails or runs past 15 minutes); output dropped.
double time_command(const std::string& command) {
  double start = monotonic_seconds();
  int status = std::system(("timeout 900 " + command + " >/dev/null 2>&1").c_str());
  double elapsed = monotonic_seconds() - start;
  return (status == 0) ? elapsed : -1.0;
}

// Times one scan of the range, then runs nmap over the same addresses for comparison. Only the
// scan goes into the reported time; the nmap figures appear as counters.
void BM_DiscoveryScanOfA24(benchmark::State& state) {
  auto& net = network();
  if (!net.why.empty()) {
    state.SkipWithError(net.why.c_str());
    return;
  }
  logger().clear_callbacks();
  double scan_seconds = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    double start = monotonic_seconds();
    auto printers = scan_network_for_printers(RANGE, HOST_TIMEOUT);
    scan_seconds = monotonic_seconds() - start;
    found = printers.size();
    state.SetIterationTime(scan_seconds);
  }
  // Each silent host waits out the 9100 connect and the SNMP reply.
  double per_host_worst = 2 * HOST_TIMEOUT;
  // 254 hosts taken 64 at a time make ceil(3.97) = 4 rounds. At 3.0 s each with a 10% margin, the
  // target is 1.1 * 4 * 3.0 = 13.2 s.
  double bound = 1.1 * std::ceil(254.0 / 64.0) * per_host_worst;
  // The two nmap scans mostly wait on filtered hosts; they run side by side to save time.
  double nmap_tcp = -1, nmap_udp = -1;
  // Each thread writes only its own variable, and both are joined before the values are read, so
  // no lock is needed.
  std::thread tcp([&] { nmap_tcp = time_command("nmap -n -sT -p9100 --open " + RANGE); });
  std::thread udp([&] { nmap_udp = time_command("nmap -n -sU -p161 " + RANGE); });
  tcp.join();
  udp.join();
  state.counters["printers_found"] = static_cast<double>(found);
  state.counters["scan_s"] = scan_seconds;
  state.counters["target_s"] = bound;
  state.counters["nmap_tcp9100_s"] = nmap_tcp;
  state.counters["nmap_udp161_s"] = nmap_udp;
  // Divides by the sum of the two nmap times although they ran side by side: a 12 s scan against 5
  // s and 20 s gives 0.48. It is -1 if either nmap run failed.
  state.counters["scan_over_nmap_total"] = (nmap_tcp > 0 && nmap_udp > 0) ? scan_seconds / (nmap_tcp + nmap_udp) : -1;
}
BENCHMARK(BM_DiscoveryScanOfA24)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Reads the 64-row table repeatedly and reports, besides the time, how many datagrams a read costs
// and whether every total was right.
void BM_ReadCountersOf64RowRicohTable(benchmark::State& state) {
  auto& net = network();
  if (!net.why.empty()) {
    state.SkipWithError(net.why.c_str());
    return;
  }
  SnmpdAgent& agent = *net.agents[2];
  // The agent's count runs on from earlier use, so only the difference belongs to this benchmark.
  // Going from 100 to 340 over 20 reads gives 12 datagrams per read.
  std::size_t before = agent.requests_received();
  std::int64_t reads = 0;
  bool total_ok = true;
  for (auto _ : state) {
    Json reading = read_printer_counters("192.168.77.30", 3.0);
    // A missing total reads as 0 and fails the comparison. One wrong reading keeps the flag false
    // for the rest of the run.
    total_ok = total_ok && reading.value("total_pages", 0) == 123456;
    ++reads;
  }
  state.counters["datagrams_per_read"] =
      static_cast<double>(agent.requests_received() - before) / static_cast<double>(reads);
  state.counters["total_read_ok"] = total_ok ? 1 : 0;
}
BENCHMARK(BM_ReadCountersOf64RowRicohTable)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace quorvan
