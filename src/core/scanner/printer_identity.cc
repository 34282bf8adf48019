/*
 * Decides whether a host is a printer and works out its brand and model from a TCP connect to the
 * raw print port, an SNMP description and a web page title. The first two decide whether
 * identify_printer reports the host at all; the title only fills in what is still unknown.
 * probe_printer_identity falls back to the title alone when that check finds nothing. Brand and
 * model come from searching loose text, and an optional deadline shared by the steps shortens each
 * step's timeout.
 */
#include "core/scanner/printer_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <re2/re2.h>

#include "core/device/bounded_http.h"
#include "core/scanner/ip_range.h"
#include "core/snmp/snmp_ber.h"
#include "core/snmp/snmp_client.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

constexpr double MIN_STEP_TIMEOUT = 0.001;
constexpr const char* SYS_DESCR_OID = "1.3.6.1.2.1.1.1.0";

// The step's timeout cut to the deadline; nullopt when the deadline has no time left.
std::optional<double> step_timeout(double timeout, const std::optional<Deadline>& deadline) {
  // The floor keeps a step from getting a zero or negative timeout. With a timeout of 1.5 and 0.4
  // s left the step gets 0.4; with 0.0002 s left it gets 0.001.
  if (!deadline) return std::max(timeout, MIN_STEP_TIMEOUT);
  double left = deadline->remaining();
  if (left <= 0.0) return std::nullopt;
  return std::max(std::min(timeout, left), MIN_STEP_TIMEOUT);
}

// The cast to unsigned char is needed because tolower is undefined for negative values. The length
// never changes, which first_title relies on.
std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim_ascii_space(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Text of the first <title ...>...</title>, any case, across lines.
std::string first_title(const std::string& page) {
  // The search runs on the lower-cased copy, and its offsets are valid in `page` too, so the title
  // keeps its original case.
  std::string lower = lower_ascii(page);
  std::size_t open = 0;
  while ((open = lower.find("<title", open)) != std::string::npos) {
    std::size_t after = open + 6;
    // The tag name must end here: "<titlebar>" is passed over and the search goes on behind it.
    if (after < lower.size() && (lower[after] == '>' || std::isspace(static_cast<unsigned char>(lower[after])))) break;
    open = after;
  }
  if (open == std::string::npos) return "";
  std::size_t start = lower.find('>', open);
  if (start == std::string::npos) return "";
  // A title without its closing tag counts as none, which includes one cut off by the limit on
  // body bytes.
  std::size_t close = lower.find("</title", start + 1);
  if (close == std::string::npos) return "";
  return trim_ascii_space(page.substr(start + 1, close - start - 1));
}

// Stops a body read once enough bytes are in.
struct EnoughBytes {};

std::optional<std::string> title_from(const std::string& url, double timeout,
                                      const std::optional<Deadline>& deadline) {
  auto step = step_timeout(timeout, deadline);
  if (!step) return std::nullopt;
  Deadline hard = deadline ? deadline->narrowed(*step) : Deadline::after(*step);
  HttpSession session(false);
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "Mozilla/5.0"}};
  std::string body;
  HttpStreamHandlers handlers;
  handlers.on_body = [&body](std::string_view piece) {
    // Takes only the room that is left: with 4000 bytes held, a piece of 500 adds 96 and the read
    // ends. The body never grows past the limit, so the subtraction cannot wrap around.
    body.append(piece.substr(0, MAX_WEB_TITLE_BYTES - body.size()));
    if (body.size() >= MAX_WEB_TITLE_BYTES) throw EnoughBytes{};
  };
  long status = 0;
  handlers.on_head = [&status](const HttpResponse& head) {
    status = head.status;
    // An error page or redirect is given up here, before its body is collected.
    if (status < 200 || status >= 300) throw EnoughBytes{};
  };
  try {
    // EnoughBytes is a normal early end and goes on to the checks below. It does not derive from
    // std::exception, so the handler for real failures cannot catch it.
    bounded_stream(session, request, HttpTimeout(*step), hard, MAX_DEVICE_TEXT_BYTES, handlers);
  } catch (const EnoughBytes&) {
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Needed because EnoughBytes is also thrown for a bad status; a status still at 0 is refused
  // here as well.
  if (status < 200 || status >= 300) return std::nullopt;
  std::string title = first_title(decode_utf8_lossy(body, false));
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace

Json PrinterDevice::to_json() const {
  Json out{{"ip", ip}, {"brand", brand}, {"model", model}, {"method", method}};
  if (label) out["mac"] = *label;
  return out;
}

std::string description_request() {
  return build_get_request(SYS_DESCR_OID, "public", DESCRIPTION_REQUEST_ID);
}

std::optional<std::string> brand_from_text(const std::string& text) {
  std::string lower = lower_ascii(text);
  // The order of the list decides, not the position in the text: "Canon to Ricoh" gives "Ricoh". A
  // keyword also matches inside a longer word.
  for (const char* keyword : BRAND_KEYWORDS) {
    std::string word = keyword;
    if (lower.find(word) == std::string::npos) continue;
    std::string capitalised = word;
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    if (word == "savin" || word == "lanier" || word == "nashuatec") return "Ricoh (" + capitalised + ")";
    return capitalised;
  }
  return std::nullopt;
}

std::optional<std::string> model_from_text(const std::string& text) {
  // Compiled once, on first use, and shared by the scan threads. Latin1 makes each byte one
  // character, so text that is not valid UTF-8 can be searched. "RICOH MP C3004" gives "MP C3004":
  // two letters, a space, one letter and four digits.
  static const re2::RE2 MODEL(R"((?i)\b[A-Za-z]{1,4}[- ]?[A-Za-z]?\d{3,5}[A-Za-z]{0,4}(?:ex|dn|dw|cdw|mfp)?\b)",
                               re2::RE2::Latin1);
  re2::StringPiece match;
  if (!MODEL.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) return std::nullopt;
  // `match` only points into `text`, so the result is copied out.
  return std::string(match.data(), match.size());
}

bool tcp_port_open(const std::string& ip, std::uint16_t port, double timeout_seconds) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // A host name fails here, before a socket is opened.
  if (!parse_ipv4(ip) || ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool open = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    // The end time is fixed once, so a poll interrupted by a signal resumes with only the time
    // that remains.
    double end = monotonic_seconds() + timeout_seconds;
    while (true) {
      double left = end - monotonic_seconds();
      if (left <= 0.0) break;
      pollfd waiting{fd, POLLOUT, 0};
      // Rounded up, since 0.0004 s would otherwise become 0 and poll would return without waiting.
      int ready = ::poll(&waiting, 1, static_cast<int>(std::ceil(left * 1000.0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        // A refused connection also wakes poll, so SO_ERROR has to tell success (0) from failure.
        int error = 0;
        socklen_t length = sizeof error;
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return open;
}

std::string read_snmp_description(const std::string& ip, double timeout_seconds) {
  if (!parse_ipv4(ip)) return "";
  auto reply = udp_exchange(ip, SNMP_PORT, description_request(), timeout_seconds,
                            MAX_DESCRIPTION_REPLY_BYTES);
  if (!reply) return "";
  std::string text;
  // The SNMP frame is not decoded; the brand and model searches simply look through the bytes that
  // are left.
  for (char c : *reply)
    if (!(static_cast<unsigned char>(c) & 0x80)) text += c;
  return text;
}

std::string read_web_title(const std::string& ip, double timeout_seconds,
                           const std::optional<Deadline>& deadline) {
  // Only a literal IPv4 address may become a URL host.
  if (!parse_ipv4(ip)) return "";
  // https is tried only when http gives no title. Each try gets its own timeout, so without a
  // deadline the call can take about twice `timeout_seconds`.
  for (const char* scheme : {"http://", "https://"})
    if (auto title = title_from(scheme + ip + "/", timeout_seconds, deadline)) return *title;
  return "";
}

// Both checks run even when the port is open, and an SNMP hit replaces "Port 9100" as the method.
// A deadline that is spent before either check gives nullopt, whatever was found until then.
std::optional<PrinterDevice> identify_printer(const std::string& ip, double timeout,
                                              const std::optional<Deadline>& deadline) {
  PrinterDevice device;
  device.ip = ip;
  auto step = step_timeout(timeout, deadline);
  if (!step) return std::nullopt;
  bool found = tcp_port_open(ip, RAW_PRINT_PORT, *step);
  if (found) device.method = "Port 9100";

  step = step_timeout(timeout, deadline);
  if (!step) return std::nullopt;
  std::string description = read_snmp_description(ip, *step);
  // An SNMP answer without a known brand does not make the host a printer, but if the port was
  // open its text is still searched for a model.
  bool named = !description.empty() && brand_from_text(description).has_value();
  if (named) {
    found = true;
    device.method = "SNMP";
  }
  if (!found) return std::nullopt;
  if (!description.empty()) {
    if (auto brand = brand_from_text(description)) device.brand = *brand;
    if (auto model = model_from_text(description)) device.model = *model;
  }
  // step_timeout serves here only to ask whether time is left; read_web_title works out its own
  // steps.
  if ((device.brand == UNKNOWN_BRAND || device.model == UNKNOWN_MODEL) &&
      step_timeout(timeout, deadline)) {
    std::string title = read_web_title(ip, timeout, deadline);
    if (!title.empty()) {
      if (device.brand == UNKNOWN_BRAND)
        if (auto brand = brand_from_text(title)) device.brand = *brand;
      if (device.model == UNKNOWN_MODEL)
        if (auto model = model_from_text(title)) device.model = *model;
    }
  }
  // Built last, when brand, model and method are final, for example "Ricoh MP C3004 [SNMP]".
  device.label = device.brand + " " + device.model + " [" + device.method + "]";
  return device;
}

void check_copier(const std::string& ip, std::vector<PrinterDevice>& results, double timeout,
                  const std::optional<Deadline>& deadline, std::mutex* lock) {
  // The network work is done before the lock is taken, so threads sharing `results` hold each
  // other up only for the append.
  auto device = identify_printer(ip, timeout, deadline);
  if (!device) return;
  if (lock) {
    std::lock_guard guard(*lock);
    results.push_back(std::move(*device));
  } else {
    results.push_back(std::move(*device));
  }
}

PrinterDevice probe_printer_identity(const std::string& ip, double timeout,
                                     const std::optional<Deadline>& deadline) {
  PrinterDevice unknown;
  unknown.ip = ip;
  if (deadline && deadline->expired()) return unknown;
  if (auto device = identify_printer(ip, timeout, deadline)) return *device;
  logger().info("Port 9100/SNMP silent on " + ip + " \xE2\x80\x94 trying HTTP title fallback\xE2\x80\xA6");
  // If the deadline ran out during the printer check, this returns "" without sending a request.
  std::string title = read_web_title(ip, timeout, deadline);
  if (title.empty()) return unknown;
  // Any title is enough for method "HTTP", even if it names no brand or model. The label stays
  // unset, so to_json leaves out "mac".
  PrinterDevice device = unknown;
  device.brand = brand_from_text(title).value_or(UNKNOWN_BRAND);
  device.model = model_from_text(title).value_or(UNKNOWN_MODEL);
  device.method = "HTTP";
  return device;
}

}  // namespace quorvan
