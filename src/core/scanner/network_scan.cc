/*
 * Sweeps a list of IPv4 hosts for printers with a pool of threads. The list comes from the given
 * range or from the /24 around this computer's own address, and it is complete before the first
 * thread starts, so the threads read it without a lock. They claim hosts through one atomic
 * counter and add finds to one vector under a mutex. Sorting and the final count wait until all
 * threads have joined.
 */
#include "core/scanner/network_scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/scanner/ip_range.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

// Any routable public address serves: connecting a UDP socket only picks the route.
constexpr const char* ROUTE_PROBE_ADDRESS = "8.8.8.8";
constexpr std::uint16_t ROUTE_PROBE_PORT = 80;

// Seconds as Python prints a float: "1.5", "2.0".
std::string format_seconds(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.15g", seconds);
  std::string text = buffer;
  // "%.15g" prints 2.0 as "2", which gets ".0" added; "1.5", "1e+20", "inf" and "nan" each hold
  // one of the three characters and stay as they are.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::optional<std::string> get_local_ip() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logger().error(std::string("Error getting local IP: ") + std::strerror(errno));
    return std::nullopt;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(ROUTE_PROBE_PORT);
  ::inet_pton(AF_INET, ROUTE_PROBE_ADDRESS, &remote.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    logger().error(std::string("Error getting local IP: ") + std::strerror(errno));
  } else {
    // After connect the socket's local address is the source address the kernel chose for the
    // route; it arrives in network byte order, while format_ipv4 takes a number.
    answer = format_ipv4(ntohl(local.sin_addr.s_addr));
  }
  ::close(fd);
  return answer;
}

std::vector<PrinterDevice> scan_network_for_printers(const std::string& ip_range, double timeout) {
  std::vector<std::string> hosts;
  if (!ip_range.empty()) {
    hosts = parse_ip_range(ip_range);
    if (hosts.empty()) {
      logger().error("Could not parse IP range: '" + ip_range + "'");
      return {};
    }
    logger().info("[Debug] Scanning custom range: " + ip_range + " (" + std::to_string(hosts.size()) +
                  " hosts)");
  } else {
    auto own = get_local_ip();
    if (!own) {
      logger().error("Could not determine local network address for scanning.");
      return {};
    }
    std::string prefix = own->substr(0, own->rfind('.'));
    for (int last = 1; last <= 254; ++last) hosts.push_back(prefix + "." + std::to_string(last));
    logger().info("Scanning network: " + prefix + ".0/24 for printers\xE2\x80\xA6");
  }
  logger().info("Using Port 9100 + SNMP checks (timeout=" + format_seconds(timeout) +
                "s per host)\xE2\x80\xA6");

  std::vector<PrinterDevice> found;
  std::mutex lock;
  std::atomic<std::size_t> next{0};
  // Ten hosts get ten threads, 254 hosts get 64.
  std::size_t workers = std::min(MAX_HOSTS_IN_FLIGHT, hosts.size());
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    // `w` is copied because the loop changes it while threads run; the rest is captured by
    // reference, which holds because every thread is joined before this function returns.
    auto work = [&, w] {
      std::string name = "printer-scan-" + std::to_string(w);
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      // The atomic increment gives each index to exactly one worker, so a slow host delays only
      // the thread that took it.
      for (std::size_t i = next++; i < hosts.size(); i = next++) {
        try {
          check_copier(hosts[i], found, timeout, std::nullopt, &lock);
        } catch (const std::exception&) {
          // One host's failure does not stop the scan.
        }
      }
    };
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than wanted: the ones running share the hosts; none at all: check here.
      if (pool.empty()) work();
      break;
    }
  }
  for (auto& thread : pool) thread.join();

  // Compares addresses as numbers, so that .9 comes before .10, which a text sort would reverse.
  std::sort(found.begin(), found.end(), [](const PrinterDevice& a, const PrinterDevice& b) {
    return parse_ipv4(a.ip).value_or(0) < parse_ipv4(b.ip).value_or(0);
  });
  logger().info("Found " + std::to_string(found.size()) + " printer(s)/copier(s).");
  return found;
}

}  // namespace quorvan
