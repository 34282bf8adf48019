#pragma once

// A Pantum CM230 web address-book simulator (cpp-httplib) that behaves like the device towards
// the product: the SMBINFO page with the Base64 address book, SetProperties.cgi writes of omval
// entries (add as the next record, "-" to replace a record), the "author" header check, the
// 60-entry limit, and switches for faults. Its codecs are written independently of the
// product's. Header-only so that tests run it in-process; pantum_simulator.cc runs it standalone
// together with the status pages.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../hostile-device/hostile_device_front.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvan::sim {

struct PantumEntry {
  std::string name;
  std::string addr;
  std::string path;
  std::string port = "445";
  std::string anony = "0";
  std::string user;
  std::string pswd;
  std::string record_id;
};

// Fault switches; all off by default.
struct PantumFaults {
  int refusal_status = 401;             // answer to a missing or wrong "author" header
  bool single_quoted_answers = false;   // save answers {'Result': 0} instead of {"Result":"0"}
  bool refuse_saves = false;            // every save answers Result 1
  int save_status = 200;                // status of save answers
  bool readback_changes_case = false;   // stores the share path in upper case
  bool ignore_saves = false;            // acknowledges saves without storing them
  bool oversized_page = false;          // the address-book page is larger than 1 MiB
  bool no_address_book = false;         // the page lacks the address-book assignment
  bool broken_base64 = false;           // the address book is not valid Base64
  int page_status = 200;                // status of the address-book page
  std::string page_redirect;            // the page answers 302 with this Location instead
  double answer_delay_seconds = 0.0;    // every answer waits this long first
};

struct PantumSimulatorOptions {
  std::string admin_user = "admin";
  std::string admin_password = "admin";
  std::vector<PantumEntry> entries;  // record_id left empty gets the entry's position
  std::size_t capacity = 60;
  PantumFaults faults;
};

// The hostile_page answer, at the client's cap for each page and aimed at its scanners: the
// status page (128 KiB) with a quoted field that never closes, the language file (128 KiB) with
// pairs that never close, the address-book page (1 MiB) with a Base64 run that never ends, and
// save answers (1 MiB) with Result keys that never get their value.
inline HostilePage pantum_hostile_page(const std::string& target) {
  constexpr std::size_t PAGE_CAP = 131072;
  constexpr std::size_t TEXT_CAP = 1048576;
  if (target.starts_with("/shtml/omDB.shtml")) {
    std::string body = "<script>\nvar SN = {DATA:{}};\nSN.DATA.omProductName = new OM('";
    return {"text/html; charset=utf-8", body + hostile_fill("Q00yMzA", PAGE_CAP - body.size())};
  }
  if (target.starts_with("/Data/")) return {"text/plain; charset=utf-8", hostile_fill("[['", PAGE_CAP)};
  if (target.starts_with("/shtml/omWifiScanDB.shtml")) {
    std::string body = "SN.DATA.omSmbinfoList = eval(\"[\" + DecodeBase64('";
    return {"text/html; charset=utf-8", body + hostile_fill("W3sibmFtZSI6", TEXT_CAP - body.size())};
  }
  return {"text/html; charset=utf-8", hostile_fill("{'Result' :", TEXT_CAP)};
}

struct PantumRecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

class PantumAddressBookSimulator {
 public:
  static constexpr const char* BOOK_PATH = "/shtml/omWifiScanDB.shtml";
  static constexpr const char* SAVE_PATH = "/SetProperties.cgi";

  explicit PantumAddressBookSimulator(PantumSimulatorOptions options = {}) : options_(std::move(options)) {
    for (std::size_t i = 0; i < options_.entries.size(); ++i)
      if (options_.entries[i].record_id.empty()) options_.entries[i].record_id = std::to_string(i);
    install_routes();
  }
  ~PantumAddressBookSimulator() { stop(); }
  PantumAddressBookSimulator(const PantumAddressBookSimulator&) = delete;
  PantumAddressBookSimulator& operator=(const PantumAddressBookSimulator&) = delete;

  // The server, for adding further routes before start() or listen().
  httplib::Server& server() { return server_; }

  void start(const std::string& host, int port) {
    if (!server_.bind_to_port(host.c_str(), port))
      throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Listens on host and a free port (behind a HostileDeviceFront); returns the port.
  int start_on_free_port(const std::string& host) {
    int port = server_.bind_to_any_port(host.c_str());
    if (port < 0) throw std::runtime_error("cannot listen on " + host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return port;
  }
  // Runs in the calling thread until stop() (standalone use).
  bool listen(const std::string& host, int port) { return server_.listen(host.c_str(), port); }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void set_faults(const PantumFaults& faults) {
    std::lock_guard lock(mutex_);
    options_.faults = faults;
  }
  std::vector<PantumEntry> entries() const {
    std::lock_guard lock(mutex_);
    return options_.entries;
  }
  std::vector<PantumRecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // "METHOD target" of every request, in arrival order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : requests()) lines.push_back(r.method + " " + r.target);
    return lines;
  }

  static std::string base64(const std::string& bytes) {
    static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      unsigned n = (uc(bytes[i]) << 16) | (uc(bytes[i + 1]) << 8) | uc(bytes[i + 2]);
      for (int shift = 18; shift >= 0; shift -= 6) out += ALPHABET[(n >> shift) & 63];
    }
    if (bytes.size() - i == 1) {
      unsigned n = uc(bytes[i]) << 16;
      out += std::string{ALPHABET[(n >> 18) & 63], ALPHABET[(n >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
      unsigned n = (uc(bytes[i]) << 16) | (uc(bytes[i + 1]) << 8);
      out += std::string{ALPHABET[(n >> 18) & 63], ALPHABET[(n >> 12) & 63], ALPHABET[(n >> 6) & 63], '='};
    }
    return out;
  }

  static std::optional<std::string> unbase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
      unsigned n = 0;
      int pads = 0;
      for (int k = 0; k < 4; ++k) {
        char c = text[i + k];
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=' && i + 4 == text.size() && k >= 2) { v = 0; ++pads; }
        else return std::nullopt;
        if (pads && c != '=') return std::nullopt;
        n = (n << 6) | static_cast<unsigned>(v);
      }
      out += static_cast<char>((n >> 16) & 255);
      if (pads < 2) out += static_cast<char>((n >> 8) & 255);
      if (pads < 1) out += static_cast<char>(n & 255);
    }
    return out;
  }

  // The seven values of "<omval#0>8<0><omval#1>v1<1>...<omval#7>v7<7>".
  static std::optional<std::vector<std::string>> parse_omval(const std::string& text) {
    const std::string head = "<omval#0>8<0>";
    if (text.rfind(head, 0) != 0) return std::nullopt;
    std::vector<std::string> values;
    std::size_t at = head.size();
    for (int i = 1; i <= 7; ++i) {
      std::string open = "<omval#" + std::to_string(i) + ">", close = "<" + std::to_string(i) + ">";
      if (text.compare(at, open.size(), open) != 0) return std::nullopt;
      at += open.size();
      std::size_t end = text.find(close, at);
      if (end == std::string::npos) return std::nullopt;
      values.push_back(text.substr(at, end - at));
      at = end + close.size();
    }
    if (at != text.size()) return std::nullopt;
    return values;
  }

 private:
  static unsigned uc(char c) { return static_cast<unsigned char>(c); }

  void record(const httplib::Request& request) {
    PantumRecordedRequest recorded{request.method, request.target, {}, request.body};
    for (const auto& [name, value] : request.headers) recorded.headers[name] = value;
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(recorded));
  }

  // Applies the configured delay, records the request and checks the "author" header; false
  // when the request was refused.
  bool admit(const httplib::Request& request, httplib::Response& response, PantumFaults& faults) {
    record(request);
    std::string expected;
    {
      std::lock_guard lock(mutex_);
      faults = options_.faults;
      expected = base64(options_.admin_user + ":" + options_.admin_password);
    }
    if (faults.answer_delay_seconds > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(faults.answer_delay_seconds));
    if (request.get_header_value("author") != expected) {
      response.status = faults.refusal_status;
      response.set_content("<html><body>Unauthorized</body></html>", "text/html");
      return false;
    }
    return true;
  }

  std::string book_page(const PantumFaults& faults) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : options_.entries)
        items.push_back({{"record_id", e.record_id}, {"name", e.name}, {"addr", e.addr}, {"path", e.path},
                         {"port", e.port}, {"anony", e.anony}, {"user", e.user}, {"pswd", e.pswd},
                         {"type", "smb"}});
    }
    std::string listed = items.dump();
    listed = listed.substr(1, listed.size() - 2);  // the page adds the brackets itself
    std::string encoded = faults.broken_base64 ? "QUJD*" : base64(listed);
    std::string page = "<html><head><script type=\"text/javascript\">\nvar SN = {DATA:{}};\n";
    page += "SN.DATA.omSmbinfoCount = new OM('" + base64(std::to_string(items.size())) + "');\n";
    if (!faults.no_address_book)
      page += "SN.DATA.omSmbinfoList = eval(\"[\" + DecodeBase64('" + encoded + "') + \"]\");\n";
    page += "</script></head><body><table id=\"smbList\"></table></body></html>\n";
    if (faults.oversized_page) page += std::string(1048577, ' ');
    return page;
  }

  // "0" when stored, else "1".
  std::string save(const std::string& body, const PantumFaults& faults) {
    if (faults.refuse_saves) return "1";
    const std::string prefix = "omSmbinfoList.";
    std::size_t equals = body.find('=');
    if (body.rfind(prefix, 0) != 0 || equals == std::string::npos) return "1";
    std::string number = body.substr(prefix.size(), equals - prefix.size());
    bool replacing = !number.empty() && number[0] == '-';
    if (replacing) number.erase(0, 1);
    if (number.empty() || number.size() > 3 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return "1";
    auto text = unbase64(body.substr(equals + 1));
    if (!text) return "1";
    auto values = parse_omval(*text);
    if (!values) return "1";
    if (faults.ignore_saves) return "0";
    PantumEntry entry{(*values)[0], (*values)[1], (*values)[2], (*values)[3], (*values)[4], (*values)[5], (*values)[6],
                      number};
    if (faults.readback_changes_case)
      for (char& c : entry.path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::lock_guard lock(mutex_);
    auto& entries = options_.entries;
    if (replacing) {
      auto found = std::find_if(entries.begin(), entries.end(), [&](const PantumEntry& e) { return e.record_id == number; });
      if (found == entries.end()) return "1";
      *found = entry;
      return "0";
    }
    // A new entry goes in as the next record: its number must be the count of records.
    if (entries.size() >= options_.capacity || number != std::to_string(entries.size())) return "1";
    entries.push_back(entry);
    return "0";
  }

  void install_routes() {
    server_.Get(BOOK_PATH, [this](const httplib::Request& request, httplib::Response& response) {
      PantumFaults faults;
      if (!admit(request, response, faults)) return;
      if (request.target.find("?SMBINFO") == std::string::npos) {
        response.status = 404;
        return;
      }
      if (!faults.page_redirect.empty()) {
        response.status = 302;
        response.set_header("Location", faults.page_redirect);
        return;
      }
      response.status = faults.page_status;
      response.set_content(book_page(faults), "text/html");
    });
    server_.Post(SAVE_PATH, [this](const httplib::Request& request, httplib::Response& response) {
      PantumFaults faults;
      if (!admit(request, response, faults)) return;
      std::string result = save(request.body, faults);
      response.status = faults.save_status;
      std::string answer = faults.single_quoted_answers ? "{'Result': " + result + "}" : "{\"Result\":\"" + result + "\"}";
      response.set_content(answer, "text/plain");
    });
  }

  PantumSimulatorOptions options_;
  httplib::Server server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<PantumRecordedRequest> requests_;
};

}  // namespace quorvan::sim
