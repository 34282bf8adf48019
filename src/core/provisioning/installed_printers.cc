/*
 * Lists the local print queues, decides which are the program's own and reads a printer's address
 * from its port text. list_installed_printers asks the spooler, drops remote queues, uses
 * is_app_printer to filter and to apply recorded names, then sorts. is_app_printer accepts the
 * marker comment or a matching pair of port and name, while is_managed_queue accepts the marker
 * alone, so a queue can be listed as the program's own and still not be managed.
 */
#include "core/provisioning/installed_printers.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/unicode_text.h"

namespace quorvan {
namespace {

constexpr std::string_view TCP_PORT_PREFIX = "QUORVAN_TCP_";
constexpr std::string_view IP_PORT_PREFIX = "IP_";
constexpr std::string_view TCP_QUEUE_PREFIX = "Quorvan Printer ";
constexpr std::string_view IPP_QUEUE_PREFIX = "Quorvan IPP Printer ";
constexpr double LIST_SECONDS = 30.0;

std::string trim(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

bool names_queue(std::string_view name, const std::string& display) {
  // The scheduler may hold a queue under its own form of the name, so either spelling matches.
  return name == display || name == scheduler_queue_name(display);
}

// The host of a URL, lower-cased and without IPv6 brackets; "" when it does not parse.
std::string url_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return "";
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return "";
  std::string text(host);
  curl_free(host);
  // "[fe80::1]" becomes "fe80::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return ascii_lower(text);
}

// The canonical text of an IPv4 or IPv6 address, or "".
std::string canonical_ip(const std::string& text) {
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN] = {};
  // Going to bytes and back leaves one spelling per address: "2001:DB8:0:0:0:0:0:1" comes out as
  // "2001:db8::1".
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return ::inet_ntop(AF_INET, bytes, out, sizeof out) ? out : "";
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return ::inet_ntop(AF_INET6, bytes, out, sizeof out) ? out : "";
  return "";
}

}  // namespace

bool is_app_printer(const SpoolerQueue& queue) {
  if (queue.comment == APP_PRINTER_COMMENT) return true;
  const std::string& port = queue.port;
  if (port.starts_with(TCP_PORT_PREFIX) && port.size() > TCP_PORT_PREFIX.size())
    return queue.name == std::string(TCP_QUEUE_PREFIX) + port.substr(TCP_PORT_PREFIX.size());
  // The scheduler's form of the same TCP/IP queue: a raw socket device on port 9100.
  constexpr std::string_view socket_prefix = "socket://", socket_suffix = ":9100";
  if (port.starts_with(socket_prefix) && port.ends_with(socket_suffix) &&
      port.size() > socket_prefix.size() + socket_suffix.size()) {
    std::string host = port.substr(socket_prefix.size(), port.size() - socket_prefix.size() - socket_suffix.size());
    return names_queue(queue.name, std::string(TCP_QUEUE_PREFIX) + host);
  }
  constexpr std::string_view ipp_prefix = "ipp://", ipp_suffix = ":631/ipp/print";
  if (port.starts_with(ipp_prefix) && port.ends_with(ipp_suffix) && port.size() > ipp_prefix.size() + ipp_suffix.size()) {
    std::string host = port.substr(ipp_prefix.size(), port.size() - ipp_prefix.size() - ipp_suffix.size());
    return names_queue(queue.name, std::string(IPP_QUEUE_PREFIX) + host);
  }
  return false;
}

bool is_managed_queue(const SpoolerQueue& queue) { return queue.comment == APP_PRINTER_COMMENT; }

std::vector<InstalledPrinter> list_installed_printers(PrintSpooler& spooler, bool managed_only, double seconds,
                                                      const ManagedQueues& record) {
  std::vector<std::pair<std::string, InstalledPrinter>> keyed;
  for (const SpoolerQueue& queue : spooler.queues(seconds)) {
    // A name that starts with two backslashes is a connection to another computer's queue, even
    // when the server field is empty.
    if (!queue.server.empty() || queue.name.starts_with("\\\\")) continue;
    bool own = is_app_printer(queue);
    if (managed_only && !own) continue;
    InstalledPrinter printer{queue.name, queue.driver, queue.port, queue.location};
    // A queue that is not the program's own keeps an empty display name even if the record holds
    // its name.
    if (auto recorded = record.find(queue.name); own && recorded != record.end()) printer.display_name = recorded->second;
    keyed.emplace_back(case_fold(queue.name), std::move(printer));
  }
  // The folded key is computed once per queue, and the stable sort keeps the spooler's order for
  // names that fold alike, such as "Front" and "FRONT".
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<InstalledPrinter> printers;
  printers.reserve(keyed.size());
  for (auto& entry : keyed) printers.push_back(std::move(entry.second));
  return printers;
}

std::vector<InstalledPrinter> list_installed_printers(bool managed_only) {
  auto spooler = create_print_spooler();
  return list_installed_printers(*spooler, managed_only, LIST_SECONDS, read_managed_queues());
}

std::string printer_address(const InstalledPrinter& printer) {
  std::string port = trim(printer.port);
  // Ports that carry a host of their own: the scheduler's network devices and printer URLs.
  for (std::string_view scheme : {"socket://", "lpd://", "http://", "https://", "ipp://", "ipps://"})
    if (starts_with_ignoring_case(port, scheme)) return url_host(port);
  for (std::string_view prefix : {TCP_PORT_PREFIX, IP_PORT_PREFIX}) {
    if (starts_with_ignoring_case(port, prefix)) {
      port = port.substr(prefix.size());
      break;
    }
  }
  return canonical_ip(port);
}

}  // namespace quorvan
