/*
 * Asks a printer at a private IPv4 address, with one IPP request over HTTP, whether it can be used
 * without a vendor driver. probe_ipp_everywhere starts a thread whose exchange builds the request,
 * connects, sends, reads the HTTP payload, parses the IPP answer and tests its attributes. Caller
 * and thread meet in a ProbeState guarded by its mutex, and an outcome counts only if it was
 * published in time and without cancellation. On a timeout the caller aborts the connection and
 * may leave the thread behind, so the thread must not touch the caller's locals.
 */
#include "core/provisioning/ipp_everywhere_probe.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/automation/printer_config_schema.h"
#include "platform/tcp_connection.h"
#include "platform/thread_name.h"

namespace quorvan {
namespace {

// Each of these operation codes must appear in the printer's operations-supported values;
// additional ones are ignored.
constexpr std::array<std::uint32_t, 8> REQUIRED_OPERATIONS = {0x0002, 0x0004, 0x0005, 0x0006,
                                                              0x0008, 0x0009, 0x000A, 0x000B};
constexpr std::array<std::string_view, 3> REQUIRED_FORMATS = {"application/pdf", "image/jpeg", "image/pwg-raster"};
// Tested before each further read, so the buffer can pass this limit by the last piece received.
constexpr std::size_t MAX_HEAD_BYTES = 16384;

// Writes the high byte first, as IPP needs: 300 becomes 0x01 0x2C. Only the low 16 bits are kept,
// so lengths must stay below 65536.
void put16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

void put_attribute(std::string& out, std::uint8_t tag, std::string_view name, std::string_view value) {
  out.push_back(static_cast<char>(tag));
  put16(out, name.size());
  out += name;
  put16(out, value.size());
  out += value;
}

std::uint32_t read_be(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  // The caller must have checked that the bytes exist. The cast keeps a byte of 0x80 or more from
  // being sign-extended over the higher bits.
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  std::size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The values of an attribute when every one carries `tag` and is ASCII; else none.
std::vector<std::string> values_with_tag(const IppAttributes& attributes, const char* name, std::uint8_t tag) {
  auto found = attributes.find(name);
  if (found == attributes.end()) return {};
  std::vector<std::string> values;
  for (const auto& [value_tag, bytes] : found->second) {
    // One value with another tag or a non-ASCII byte voids the whole attribute, which then fails
    // the test as if it were absent.
    if (value_tag != tag || !is_ascii(bytes)) return {};
    values.push_back(bytes);
  }
  return values;
}

bool contains(const std::vector<std::string>& values, std::string_view wanted) {
  return std::find(values.begin(), values.end(), wanted) != values.end();
}

enum class Outcome { supported, driver_required, timeout };

// What the probe thread and its caller share.
struct ProbeState {
  std::mutex mutex;
  std::condition_variable finished_signal;
  // Set by the caller when it gives up, or by the thread when its outcome comes too late.
  bool cancelled = false;
  bool finished = false;
  // Published by the thread so that the caller can abort an operation the thread is blocked in.
  std::shared_ptr<TcpConnection> connection;
  // Set together with completed_at under the mutex; both stay empty when the outcome is late or
  // cancelled.
  std::optional<Outcome> result;
  std::optional<double> completed_at;
};

// Thrown to leave the exchange at once on cancellation or expiry; run_probe turns it into a
// timeout outcome.
struct ProbeTimeout {};

// The exchange itself, on the probe thread.
Outcome exchange(const std::string& host, const std::string& uri, const Deadline& deadline, ProbeState& state) {
  auto check = [&] {
    std::lock_guard lock(state.mutex);
    if (state.cancelled || deadline.expired()) throw ProbeTimeout{};
  };
  std::string body = build_get_printer_attributes_request(uri);
  // The socket timeout is fixed here from the time left and not shortened later; the checks
  // between the steps and the caller's abort bound the exchange as a whole.
  double connect_timeout = std::min(IPP_SOCKET_TIMEOUT_SECONDS, deadline.remaining());
  if (connect_timeout <= 0) throw ProbeTimeout{};
  check();
  auto connection = create_tcp_connection();
  {
    std::lock_guard lock(state.mutex);
    // Testing and publishing under one lock leaves no gap: either the caller finds the connection
    // and aborts it, or the thread sees the cancellation and never connects.
    if (state.cancelled || deadline.expired()) throw ProbeTimeout{};
    state.connection = connection;
  }
  connection->set_timeout(connect_timeout);
  connection->connect(host, IPP_PORT);
  check();

  std::string request = "POST " + std::string(IPP_RESOURCE) + " HTTP/1.1\r\nHost: " + host + ":" +
                        std::to_string(IPP_PORT) + "\r\nContent-Type: application/ipp\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  connection->send_all(request);
  check();

  auto payload = read_ipp_http_payload([&](std::string& into) {
    // Checked before each receive, so a printer that sends a few bytes at a time cannot stretch
    // the exchange past the deadline.
    check();
    char buffer[4096];
    std::size_t n = connection->receive(buffer, sizeof buffer);
    into.append(buffer, n);
    return n;
  });
  if (!payload) return Outcome::driver_required;
  check();
  auto attributes = parse_ipp_response(*payload);
  if (!attributes || !passes_ipp_everywhere_test(*attributes, uri)) return Outcome::driver_required;
  return Outcome::supported;
}

// The arguments are copies and the state is shared, because this thread may outlive the call that
// started it.
void run_probe(std::string host, std::string uri, Deadline deadline, std::shared_ptr<ProbeState> state) {
  set_current_thread_name("quorvan-ipp-probe");
  Outcome outcome;
  try {
    outcome = exchange(host, uri, deadline, *state);
  } catch (const ProbeTimeout&) {
    outcome = Outcome::timeout;
  } catch (const SocketTimeoutError&) {
    outcome = Outcome::timeout;
  } catch (...) {
    // Any other failure, such as a refused connection, counts as a printer that needs a driver.
    // Nothing may escape here, since an exception leaving a thread ends the process.
    outcome = Outcome::driver_required;
  }
  // Taken before the lock, so time spent waiting for the mutex does not make an outcome late.
  double completed = monotonic_seconds();
  std::lock_guard lock(state->mutex);
  state->connection.reset();
  if (!state->cancelled && completed <= deadline.expires_at()) {
    state->result = outcome;
    state->completed_at = completed;
  } else {
    state->cancelled = true;
  }
  // Set on every outcome, late ones included, because the caller's choice between joining and
  // detaching depends on it.
  state->finished = true;
  state->finished_signal.notify_all();
}

}  // namespace

std::string canonical_ipp_uri(std::string_view address) {
  // The same text is sent as printer-uri and must later appear word for word among the printer's
  // supported URIs.
  return "ipp://" + std::string(address) + ":631" + std::string(IPP_RESOURCE);
}

std::string build_get_printer_attributes_request(std::string_view printer_uri) {
  std::string out;
  // The explicit lengths are needed because these strings hold zero bytes, where construction from
  // a plain literal would stop.
  out += std::string("\x02\x00", 2);      // version 2.0
  out += std::string("\x00\x0B", 2);      // Get-Printer-Attributes
  out += std::string("\x00\x00\x00\x01", 4);  // request id 1
  out.push_back('\x01');                  // operation attributes
  put_attribute(out, 0x47, "attributes-charset", "utf-8");
  put_attribute(out, 0x48, "attributes-natural-language", "en-us");
  put_attribute(out, 0x45, "printer-uri", printer_uri);
  put_attribute(out, 0x44, "requested-attributes", "ipp-versions-supported");
  // In IPP an empty name adds a further value to the attribute before it, so these must directly
  // follow requested-attributes.
  for (std::string_view value : {"printer-uri-supported", "operations-supported", "ipp-features-supported",
                                 "document-format-supported"})
    put_attribute(out, 0x44, "", value);
  out.push_back('\x03');
  return out;
}

std::optional<IppAttributes> parse_ipp_response(std::string_view body) {
  // Ten bytes are the 8-byte header, one group tag and the end tag.
  if (body.size() < 10 || body.size() > MAX_IPP_RESPONSE_BYTES) return std::nullopt;
  std::uint32_t version = read_be(body, 0, 2);
  if (version != 0x0101 && version != 0x0200 && version != 0x0201) return std::nullopt;
  // Status codes up to 0x00FF are IPP's successful ones, and the request id must be the 1 that was
  // sent.
  if (read_be(body, 2, 2) > 0x00FF || read_be(body, 4, 4) != 1) return std::nullopt;
  IppAttributes attributes;
  // The attribute that values with an empty name belong to. It is cleared at each group tag, so
  // such a value cannot attach to an attribute of the group before.
  std::string current;
  bool in_group = false;
  std::size_t at = 8;
  while (at < body.size()) {
    auto tag = static_cast<std::uint8_t>(body[at++]);
    // The end tag must be the last byte; anything after it voids the answer.
    if (tag == 0x03) return at == body.size() ? std::optional(attributes) : std::nullopt;
    if (tag == 0x01 || tag == 0x02 || tag == 0x04 || tag == 0x05) {
      in_group = true;
      current.clear();
      continue;
    }
    // Lengths are compared with the bytes left. The position never passes the end, so the
    // subtraction cannot wrap, and a length running past the body is refused before it is used.
    if (!in_group || body.size() - at < 2) return std::nullopt;
    std::size_t name_length = read_be(body, at, 2);
    at += 2;
    if (body.size() - at < name_length) return std::nullopt;
    std::string name(body.substr(at, name_length));
    at += name_length;
    if (body.size() - at < 2) return std::nullopt;
    std::size_t value_length = read_be(body, at, 2);
    at += 2;
    if (body.size() - at < value_length) return std::nullopt;
    std::string value(body.substr(at, value_length));
    at += value_length;
    if (!name.empty()) {
      if (!is_ascii(name)) return std::nullopt;
      current = name;
    } else if (current.empty()) {
      return std::nullopt;
    }
    // Groups share one map, so an attribute that appears in two groups collects the values of
    // both.
    attributes[current].emplace_back(tag, std::move(value));
  }
  return std::nullopt;  // no end tag
}

bool passes_ipp_everywhere_test(const IppAttributes& attributes, std::string_view canonical_uri) {
  if (!contains(values_with_tag(attributes, "ipp-versions-supported", 0x44), "2.0")) return false;
  if (!contains(values_with_tag(attributes, "printer-uri-supported", 0x45), canonical_uri)) return false;
  if (!contains(values_with_tag(attributes, "ipp-features-supported", 0x44), "ipp-everywhere")) return false;
  auto formats = values_with_tag(attributes, "document-format-supported", 0x49);
  for (auto format : REQUIRED_FORMATS)
    if (!contains(formats, format)) return false;
  // Entries with another tag or size are skipped here, whereas one odd value voids a text
  // attribute.
  std::vector<std::uint32_t> operations;
  if (auto found = attributes.find("operations-supported"); found != attributes.end())
    for (const auto& [tag, bytes] : found->second)
      if (tag == 0x23 && bytes.size() == 4) operations.push_back(read_be(bytes, 0, 4));
  for (auto operation : REQUIRED_OPERATIONS)
    if (std::find(operations.begin(), operations.end(), operation) == operations.end()) return false;
  return true;
}

std::optional<std::string> HttpResponseHead::header(std::string_view lower_name) const {
  // The name must be given in lower case, as the parser stores it; for a repeated header the first
  // one counts.
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

// The callback appends to the string it is given and returns the number of bytes added, with 0 for
// the end of the stream. It fills the head buffer first and the body buffer afterwards.
std::optional<std::string> read_ipp_http_payload(const std::function<std::size_t(std::string&)>& read) {
  std::string received;
  std::size_t head_end = std::string::npos;
  std::size_t searched = 0;  // the blank line cannot begin before this
  while ((head_end = received.find("\r\n\r\n", searched)) == std::string::npos) {
    if (received.size() > MAX_HEAD_BYTES) return std::nullopt;
    // The blank line may be split between two reads. After 100 bytes the search resumes at 97,
    // since up to three of its four bytes may already be there.
    searched = received.size() < 3 ? 0 : received.size() - 3;
    if (read(received) == 0) return std::nullopt;
  }
  auto head = parse_http_response_head(std::string_view(received).substr(0, head_end));
  // Redirects are not followed, and a Location header voids even a 200 answer.
  if (!head || head->status != 200 || head->header("location")) return std::nullopt;
  auto type = head->header("content-type");
  // Parameters are cut off first, so "application/ipp; charset=utf-8" still matches.
  if (!type || ascii_lower(trim(type->substr(0, type->find(';')))) != "application/ipp") return std::nullopt;
  std::optional<std::size_t> length;
  if (auto text = head->header("content-length"); text && !text->empty()) {
    // Six digits at most keep the conversion from overflowing; the real limit is applied just
    // below.
    if (text->size() > 6 || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    length = std::stoul(*text);
    if (*length > MAX_IPP_RESPONSE_BYTES) return std::nullopt;
  }
  // When the body is chunked, a Content-Length is still checked above but no longer decides how
  // much is read.
  bool chunked = ascii_lower(head->header("transfer-encoding").value_or("")).find("chunked") != std::string::npos;

  // Body, at most 65537 bytes read.
  std::string raw = received.substr(head_end + 4);
  auto read_more = [&]() { return read(raw); };
  std::string payload;
  if (chunked) {
    std::size_t at = 0;
    for (;;) {
      std::size_t line_end;
      while ((line_end = raw.find("\r\n", at)) == std::string::npos) {
        // A chunk size line may not run past 64 bytes without its line end, so endless input stops
        // here.
        if (raw.size() - at > 64 || read_more() == 0) return std::nullopt;
      }
      std::string size_text = trim(std::string_view(raw).substr(at, line_end - at));
      // A chunk extension is dropped: "1A;x=y" leaves "1A", which is 26 bytes.
      size_text = size_text.substr(0, size_text.find(';'));
      if (size_text.empty() || size_text.size() > 8 ||
          !std::all_of(size_text.begin(), size_text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
      std::size_t size = std::stoul(size_text, nullptr, 16);
      // The zero chunk ends the body; any trailer after it is left unread.
      if (size == 0) break;
      if (payload.size() + size > MAX_IPP_RESPONSE_BYTES) return std::nullopt;
      at = line_end + 2;
      // Waits for the data and the line end after it. With "1A" and its line end at the start, the
      // data begins at 4, 32 bytes are needed, and the next size line begins at 32.
      while (raw.size() < at + size + 2)
        if (read_more() == 0) return std::nullopt;
      payload += raw.substr(at, size);
      at += size + 2;
    }
  } else {
    // Without a length one byte more than the limit is wanted, so an oversized body is recognised
    // and refused below instead of being cut to fit.
    std::size_t wanted = length ? *length : MAX_IPP_RESPONSE_BYTES + 1;
    while (raw.size() < wanted && raw.size() <= MAX_IPP_RESPONSE_BYTES)
      if (read_more() == 0) break;
    // A stream that ends before the announced length is refused; bytes beyond that length are cut
    // off.
    if (length && raw.size() < *length) return std::nullopt;
    payload = raw.substr(0, length ? *length : std::min(raw.size(), MAX_IPP_RESPONSE_BYTES + 1));
  }
  if (payload.size() > MAX_IPP_RESPONSE_BYTES) return std::nullopt;
  return payload;
}

std::optional<HttpResponseHead> parse_http_response_head(std::string_view head) {
  HttpResponseHead parsed;
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is exactly 12 characters: the space is at index 8 and the code at 9 to 11, and
  // a reason phrase may follow.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') return std::nullopt;
  std::string_view code = status_line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (status_line.size() > 12 && status_line[12] != ' ') return std::nullopt;
  parsed.status = std::stoi(std::string(code));
  // A head with no line end is a status line alone and is valid without headers.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    // One line without a colon, or with no name before it, voids the whole head.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    parsed.headers.emplace_back(ascii_lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return parsed;
}

IppCapability probe_ipp_everywhere(std::string_view printer_host, const Deadline& deadline) {
  Deadline probe_deadline = deadline.narrowed(IPP_PROBE_SECONDS);
  // Comes before the thread starts, so a host name or public address is never contacted.
  if (!is_private_ipv4(printer_host)) return {false, "", "invalid_request"};
  if (probe_deadline.expired()) return {false, "", "timeout"};
  std::string uri = canonical_ipp_uri(printer_host);

  auto state = std::make_shared<ProbeState>();
  std::thread worker(run_probe, std::string(printer_host), uri, probe_deadline, state);
  std::unique_lock lock(state->mutex);
  // The wait gives up the mutex so the thread can publish, and returns in slices so that expiry is
  // noticed without a signal.
  while (!state->finished && !probe_deadline.expired())
    state->finished_signal.wait_for(lock, std::chrono::duration<double>(std::min(IPP_POLL_SECONDS, probe_deadline.remaining())));

  // A thread that finished but published nothing counts as timed out, and so does an outcome in
  // time that the caller sees only after the deadline.
  bool timed_out = !state->finished || !state->completed_at || *state->completed_at > probe_deadline.expires_at() ||
                   probe_deadline.expired();
  if (timed_out) {
    // Set before the abort and under the same lock, so a thread that has not yet published a
    // connection stops at its own check.
    state->cancelled = true;
    state->result.reset();
    if (auto connection = std::move(state->connection)) connection->abort();
    // The thread ends on its own once its aborted operation returns; wait briefly, never longer.
    state->finished_signal.wait_for(lock, std::chrono::duration<double>(IPP_ABANDON_WAIT_SECONDS),
                                    [&] { return state->finished; });
    bool finished = state->finished;
    lock.unlock();
    // Once finished is set, the thread has only to return and the join is short. Otherwise it is
    // detached and goes on with its own copies, because destroying a joinable std::thread would
    // end the process.
    if (finished)
      worker.join();
    else
      worker.detach();
    return {false, "", "timeout"};
  }
  std::optional<Outcome> result = state->result;
  lock.unlock();
  worker.join();
  if (result == Outcome::supported) return {true, uri, "ok"};
  if (result == Outcome::timeout) return {false, "", "timeout"};
  return {false, "", "driver_required"};
}

}  // namespace quorvan
