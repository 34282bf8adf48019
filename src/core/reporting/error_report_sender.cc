/*
 * Turns a DSN into its parts, frames events as envelopes and posts them from one background
 * thread. enqueue() adds an envelope to queue_ and starts the thread if none runs; run() takes
 * envelopes out in order and hands them to send(), which makes one curl request each and drops
 * failures. mutex_ guards queue_, sending_, stopping_ and the start of the thread, and is released
 * while a request is on the wire. wake_ tells the thread about work or shutdown, and idle_ tells
 * flush() that the queue has drained.
 */
#include "core/reporting/error_report_sender.h"

#include <curl/curl.h>
#include <pthread.h>

#include <cctype>
#include <chrono>

#include "core/curl_global.h"

namespace quorvan {
namespace {

// Empty text passes, so a caller that needs digits must check the length itself, as the DSN parser
// does with its 32-character test.
bool is_hex(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Empty text fails, which rejects both a colon with no port after it and a DSN path with no
// project id.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A host name, IPv4 address or bracketed IPv6 address, with an optional numeric port.
bool is_host(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  // The bracketed form comes first because an IPv6 address contains colons, and the port split
  // further down cuts at the first colon it finds.
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : host.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    std::string_view rest = host.substr(close + 1);
    // The limit is 6 here and 5 below because this text still includes the colon: ":65535" has six
    // characters.
    return rest.empty() || (rest.front() == ':' && is_digits(rest.substr(1)) && rest.size() <= 6);
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (!is_digits(port) || port.size() > 5) return false;
    name = host.substr(0, colon);
  }
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

// Reporting the full size tells curl that the body was consumed. A smaller number would abort the
// transfer, and with no callback curl would write the reply to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

// With path "/prefix" and project "42" the part after the host is "/prefix/api/42/envelope/"; with
// an empty path it is "/api/42/envelope/".
std::string ErrorReportingDsn::envelope_url() const {
  return scheme + "://" + host + path + "/api/" + project_id + "/envelope/";
}

std::string ErrorReportingDsn::auth_header(std::string_view client) const {
  return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=" + std::string(client);
}

std::optional<ErrorReportingDsn> parse_error_reporting_dsn(std::string_view dsn, bool allow_insecure_transport) {
  ErrorReportingDsn out;
  auto scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  out.scheme = std::string(dsn.substr(0, scheme_end));
  if (out.scheme != "https" && !(allow_insecure_transport && out.scheme == "http")) return std::nullopt;
  std::string_view rest = dsn.substr(scheme_end + 3);
  if (rest.find_first_of("?# \t\r\n") != std::string_view::npos) return std::nullopt;
  auto at = rest.find('@');
  auto first_slash = rest.find('/');
  // The '@' must come before the first slash; one that appears later belongs to the path and does
  // not end a key.
  if (at == std::string_view::npos || first_slash == std::string_view::npos || at > first_slash) return std::nullopt;
  std::string_view key = rest.substr(0, at);
  // An old-style "key:secret" pair: only the public key is ever used.
  if (auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
  if (key.size() != 32 || !is_hex(key)) return std::nullopt;
  out.public_key = std::string(key);
  std::string_view host = rest.substr(at + 1, first_slash - at - 1);
  if (!is_host(host)) return std::nullopt;
  out.host = std::string(host);
  std::string_view path = rest.substr(first_slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The path starts with a slash, so rfind finds one. "/a/b/42/" has lost its last slash by now
  // and splits into path "/a/b" and project "42"; "/42" gives an empty path. A lone "/" leaves an
  // empty project, which is_digits refuses.
  auto last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  if (!is_digits(project)) return std::nullopt;
  out.project_id = std::string(project);
  out.path = std::string(path.substr(0, last));
  return out;
}

std::string event_envelope(const Json& event, std::string_view sent_at) {
  // The event is serialised first because the item header states its byte length. The same string
  // must then be written unchanged, or the length no longer matches.
  std::string body = write_compact_json(event);
  Json header = Json::object();
  header["event_id"] = event.value("event_id", "");
  header["sent_at"] = sent_at;
  Json item = Json::object();
  item["type"] = "event";
  item["length"] = body.size();
  return write_compact_json(header) + "\n" + write_compact_json(item) + "\n" + body + "\n";
}

ErrorReportSender::ErrorReportSender(ErrorReportingDsn dsn, std::string client, double send_timeout_seconds,
                                     std::size_t max_queued, bool allow_insecure_transport)
    : dsn_(std::move(dsn)),
      client_(std::move(client)),
      send_timeout_seconds_(send_timeout_seconds),
      max_queued_(max_queued),
      allow_insecure_transport_(allow_insecure_transport) {}

ErrorReportSender::~ErrorReportSender() {
  {
    // stopping_ changes under the mutex so that the thread cannot test its wait condition, miss
    // the change and then sleep through the notification, which would leave join() waiting.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ErrorReportSender::enqueue(std::string envelope) {
  {
    std::lock_guard lock(mutex_);
    // The envelope being sent has already left queue_, so with a limit of 64 as many as 65 can be
    // held at once.
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(envelope));
    // The thread starts with the first event, so a process that reports nothing runs none.
    if (!thread_.joinable()) {
      // The new thread blocks on mutex_ until this scope ends. If it cannot be started, the
      // envelope just added is taken back, since flush() would otherwise wait for something nobody
      // handles; the next enqueue tries to start it again.
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        queue_.pop_back();
        return false;
      }
    }
  }
  wake_.notify_one();
  return true;
}

bool ErrorReportSender::flush(double timeout_seconds) {
  std::unique_lock lock(mutex_);
  // A zero or negative timeout becomes a limit of now, so flush() just reports the present state.
  auto limit = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(timeout_seconds > 0 ? timeout_seconds : 0));
  // An empty queue is not enough: run() removes an envelope before sending it, and sending_ covers
  // that gap.
  return idle_.wait_until(lock, limit, [this] { return queue_.empty() && !sending_; });
}

void ErrorReportSender::run() {
  pthread_setname_np(pthread_self(), "QuorvanErrorRpt");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Tested before front() because the destructor empties the queue, and a stop can therefore
    // wake the thread with nothing to take.
    if (stopping_) break;
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    // The request runs unlocked so that enqueue() does not wait for the network. sending_ was set
    // before the lock was released, so flush() sees no false idle moment.
    lock.unlock();
    send(envelope);
    lock.lock();
    sending_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  sending_ = false;
  idle_.notify_all();
}

void ErrorReportSender::send(const std::string& envelope) {
  ensure_curl_initialised();
  CURL* curl = curl_easy_init();
  if (!curl) return;
  std::string url = dsn_.envelope_url();
  std::string auth = "X-Sentry-Auth: " + dsn_.auth_header(client_);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Expect:");
  long timeout_ms = static_cast<long>(send_timeout_seconds_ * 1000.0);
  // To curl a timeout of 0 means no limit, so a setting below one millisecond is raised to 1.
  if (timeout_ms < 1) timeout_ms = 1;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allow_insecure_transport_ ? "http,https" : "https");
  // Redirects are not followed, so the request and its key header go to the host named in the DSN.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, client_.c_str());
  // curl keeps only a pointer to this body and to the header list, so both must live until
  // curl_easy_perform returns. The explicit size makes curl send exactly that many bytes instead
  // of looking for a terminating zero.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  // Failures to deliver are dropped: reporting never disturbs the program it reports on.
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace quorvan
