/*
 * Performs bounded HTTP exchanges with libcurl and decides whether a redirect stays on its origin.
 * Both request functions go through perform, which copies what the exchange needs into shared
 * objects and hands Transfer::run to the hard-deadline runner. There libcurl's callbacks collect
 * status, headers and body, enforce the byte cap, and park any exception until the loop in run can
 * rethrow it. The session state holds the cookie share that successive transfers attach to. A
 * cancel flag with a wakeup stops the worker, and a gate keeps the caller's handlers from running
 * once perform has ended.
 */
#include "core/device/bounded_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>

#include "core/curl_global.h"
#include "core/device/http_text.h"

namespace quorvan {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size test comes first, so strings of different length are rejected without building the two
// lowered copies.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view trim_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Rounds up, so a tiny positive timeout never becomes 0, which libcurl takes as "use the default
// connect timeout". For example 0.0004 s gives ceil(0.4) = 1 ms and 2.5 s gives 2500 ms.
long to_milliseconds(double seconds) {
  // Written as a negation so that NaN is caught along with zero and negative values; all of them
  // give the shortest timeout.
  if (!(seconds > 0.0)) return 1;
  double ms = std::ceil(seconds * 1000.0);
  // The range is tested while the value is still a double, because casting one that does not fit
  // in a long is undefined. The cap is the largest 32-bit signed value, since long has only 32
  // bits on some platforms.
  return ms > 2147483647.0 ? 2147483647L : std::max(1L, static_cast<long>(ms));
}

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so UTF-8 text comes out as one escape per byte: the bytes C3 A9 become
// "%C3%A9".
void append_encoded(std::string& out, std::string_view text, bool space_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  // The bytes must be unsigned here: with a signed char, C3 would be negative and c >> 4 would
  // index before the start of the hex table.
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

}  // namespace

// The order of the tests matters, because dynamic_cast also matches base classes.
// HttpSocketTimeoutError and HttpConnectionError derive from HttpClientError and so must be tested
// before it. A certificate error is reported as "ConnectionError".
std::string http_error_kind(const std::exception& error) {
  if (dynamic_cast<const TimeoutError*>(&error)) return "TimeoutError";
  if (dynamic_cast<const BoundedHttpError*>(&error)) return "BoundedHttpError";
  if (dynamic_cast<const HttpSocketTimeoutError*>(&error)) return "SocketTimeout";
  if (dynamic_cast<const HttpConnectionError*>(&error)) return "ConnectionError";
  if (dynamic_cast<const HttpClientError*>(&error)) return "HttpClientError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::runtime_error*>(&error)) return "RuntimeError";
  return "Error";
}

std::string form_urlencode(const HttpFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // After the first pair the output holds at least "=", so the separator is right even when that
    // pair had an empty name and value. Fields a="x y" and b="1/2" give "a=x+y&b=1%2F2".
    if (!out.empty()) out.push_back('&');
    append_encoded(out, name, true);
    out.push_back('=');
    append_encoded(out, value, true);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  append_encoded(out, text, false);
  return out;
}

// Scans all headers in order, so two lines with values "a" and "b" give "a, b". A header that is
// present but empty gives an empty string, not nullopt.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::optional<std::string> value;
  for (const auto& [key, text] : headers) {
    if (!iequals(key, name)) continue;
    if (value)
      *value += ", " + text;
    else
      value = text;
  }
  return value;
}

std::string HttpResponse::text() const { return decode_http_text(body, header("Content-Type").value_or("")); }

// ---- session ----------------------------------------------------------------------------------

struct HttpSession::State {
  // Atomic because the caller may switch it while a worker is configuring a transfer, which reads
  // it there.
  std::atomic<bool> verify_tls{true};
  std::filesystem::path ca_bundle;
  std::atomic<bool> closed{false};
  CURLSH* share = nullptr;
  std::mutex share_mutex;  // libcurl's share lock; one lock serves every kind of shared data

  State() {
    // libcurl's global initialisation has to come before the first use of its API.
    ensure_curl_initialised();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    // libcurl hands this pointer back to lock and unlock, so the object must keep its address;
    // that is why copying is deleted below.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &State::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
  }
  // A share can only be released once no easy handle uses it. Each Transfer holds a shared_ptr to
  // this state, and its easy handle dies inside run, before that pointer is dropped.
  ~State() { curl_share_cleanup(share); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  static void lock(CURL*, curl_lock_data, curl_lock_access, void* self) {
    static_cast<State*>(self)->share_mutex.lock();
  }
  static void unlock(CURL*, curl_lock_data, void* self) { static_cast<State*>(self)->share_mutex.unlock(); }
};

HttpSession::HttpSession(bool verify_tls, std::filesystem::path ca_bundle) : state_(std::make_shared<State>()) {
  state_->verify_tls = verify_tls;
  state_->ca_bundle = std::move(ca_bundle);
}

bool HttpSession::verify_tls() const { return state_->verify_tls; }

void HttpSession::set_verify_tls(bool verify) { state_->verify_tls = verify; }

// The flag is set before the jar is emptied. It is tested once, at the start of Transfer::run, so
// an exchange already past that point carries on.
void HttpSession::close() {
  state_->closed = true;
  // Drop the jar: a handle attached to the share empties it for everyone.
  CURL* easy = curl_easy_init();
  if (!easy) return;
  curl_easy_setopt(easy, CURLOPT_SHARE, state_->share);
  // An empty file name turns the cookie engine on without reading a file.
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
  curl_easy_cleanup(easy);
}

bool HttpSession::closed() const { return state_->closed; }

// Attaches a temporary handle to the share and asks libcurl for the jar as text lines. If no
// handle can be made, the result is empty.
std::vector<std::string> HttpSession::cookie_pairs() const {
  std::vector<std::string> pairs;
  CURL* easy = curl_easy_init();
  if (!easy) return pairs;
  curl_easy_setopt(easy, CURLOPT_SHARE, state_->share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  struct curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    // Netscape format: domain, tailmatch, path, secure, expiry, name, value (tab separated).
    for (auto* item = list; item; item = item->next) {
      std::string_view line(item->data);
      std::vector<std::string_view> columns;
      std::size_t start = 0;
      // Cuts at each tab and leaves the last column to the line after the loop: six tabs give six
      // columns here and the seventh there. The columns are views into libcurl's list, so name and
      // value are copied before the list is freed.
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1)
        columns.push_back(line.substr(start, tab - start));
      columns.push_back(line.substr(start));
      // Columns 5 and 6, counted from zero, are name and value; a line with fewer than seven
      // columns is skipped.
      if (columns.size() >= 7) pairs.push_back(std::string(columns[5]) + "=" + std::string(columns[6]));
    }
    curl_slist_free_all(list);
  }
  curl_easy_cleanup(easy);
  return pairs;
}

// ---- one transfer -----------------------------------------------------------------------------

namespace {

// What the cancel action and the worker share: the multi handle may be woken from any thread.
struct TransferControl {
  std::mutex mutex;
  CURLM* multi = nullptr;
  std::atomic<bool> cancelled{false};

  // The flag goes up before the wakeup, so a loop that is woken already sees it. If no multi
  // handle is set yet, the flag alone is enough, because run tests it before each round. The mutex
  // keeps run from destroying the handle during the wakeup.
  void cancel() {
    cancelled = true;
    std::lock_guard lock(mutex);
    if (multi) curl_multi_wakeup(multi);
  }
};

// Lets the handlers run only while the caller still waits for them.
struct HandlerGate {
  std::mutex mutex;
  bool open = true;
};

struct CurlEasy {
  CURL* handle = curl_easy_init();
  ~CurlEasy() {
    if (handle) curl_easy_cleanup(handle);
  }
};

struct CurlMulti {
  CURLM* handle = curl_multi_init();
  ~CurlMulti() {
    if (handle) curl_multi_cleanup(handle);
  }
};

struct SlistOwner {
  curl_slist* list = nullptr;
  ~SlistOwner() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // curl_slist_append returns null on failure and leaves the old list intact, so list is only
    // replaced on success and the destructor still frees everything.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) throw std::bad_alloc();
    list = grown;
  }
};

struct MimeOwner {
  curl_mime* mime = nullptr;
  ~MimeOwner() {
    if (mime) curl_mime_free(mime);
  }
};

// One exchange, used once: run moves the response out at the end. The object shares ownership of
// all it needs, because the worker may still be running after the caller has been given a timeout.
// The callbacks run inside curl_multi_perform on the thread of run, so the plain fields below need
// no lock; only the control, the gate and the session state are shared between threads.
class Transfer {
 public:
  Transfer(std::shared_ptr<HttpSession::State> session, std::shared_ptr<const HttpRequest> request,
           HttpTimeout timeout, std::optional<Deadline> deadline, std::uint64_t maximum_bytes,
           std::shared_ptr<HttpStreamHandlers> handlers, std::shared_ptr<HandlerGate> gate, bool keep_body,
           std::shared_ptr<TransferControl> control)
      : session_(std::move(session)),
        request_(std::move(request)),
        timeout_(timeout),
        deadline_(std::move(deadline)),
        maximum_bytes_(maximum_bytes),
        handlers_(std::move(handlers)),
        gate_(std::move(gate)),
        keep_body_(keep_body),
        control_(std::move(control)) {}

  HttpResponse run();

 private:
  void check_deadline() const {
    if (deadline_ && deadline_->expired()) throw TimeoutError(HARD_DEADLINE_TIMEOUT_MESSAGE);
  }
  std::string build_url() const;
  void configure(CURL* easy, SlistOwner& headers, MimeOwner& mime, std::string& url, std::string& form);
  void on_headers_complete();
  void on_piece(std::string_view piece);
  template <class F>
  void through_gate(F&& f);

  static size_t header_callback(char* data, size_t size, size_t count, void* self);
  static size_t write_callback(char* data, size_t size, size_t count, void* self);
  static int connected_callback(void* self, char*, char*, int, int);
  static int progress_callback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  std::shared_ptr<HttpSession::State> session_;
  std::shared_ptr<const HttpRequest> request_;
  HttpTimeout timeout_;
  std::optional<Deadline> deadline_;
  std::uint64_t maximum_bytes_;
  std::shared_ptr<HttpStreamHandlers> handlers_;
  std::shared_ptr<HandlerGate> gate_;
  bool keep_body_;
  std::shared_ptr<TransferControl> control_;

  HttpResponse response_;
  // Set when the final header block has been handled, so that on_head and the length check happen
  // once.
  bool head_done_ = false;
  // Body bytes so far, as libcurl delivers them after content decoding.
  std::uint64_t received_ = 0;
  // First stop for an exception raised in a callback, which must not unwind through libcurl's C
  // frames; run rethrows it.
  std::exception_ptr failure_;
  // Time of the last sign of life in monotonic seconds: connection made, header line, body piece
  // or a change in the transfer counters. The read timeout is measured from here.
  double last_activity_ = 0.0;
  bool connected_ = false;
  curl_off_t last_up_ = 0;
  curl_off_t last_down_ = 0;
};

template <class F>
void Transfer::through_gate(F&& f) {
  std::lock_guard lock(gate_->mutex);
  // Reached by a worker that outlives its caller's wait; throwing also ends the transfer.
  if (!gate_->open) throw TimeoutError(HARD_DEADLINE_TIMEOUT_MESSAGE);
  f();
}

std::string Transfer::build_url() const {
  std::string url = request_->url;
  if (!request_->query.empty()) {
    std::size_t hash = url.find('#');
    if (hash != std::string::npos) url.erase(hash);
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_urlencode(request_->query);
  }
  return url;
}

// Sets every option of the handle before it starts. The header list, the MIME tree and the form
// bytes are not copied by libcurl, so they live in variables of run that last through the transfer
// and are only filled here.
void Transfer::configure(CURL* easy, SlistOwner& headers, MimeOwner& mime, std::string& url, std::string& form) {
  const HttpRequest& request = *request_;
  int bodies = (request.form ? 1 : 0) + (request.body ? 1 : 0) + (request.multipart ? 1 : 0);
  if (bodies > 1) throw ValueError("an HTTP request carries at most one body");

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never an environment proxy
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(DEVICE_HTTP_CHUNK_BYTES));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_milliseconds(timeout_.connect));
  // Closes the connection when the transfer is done instead of keeping it for another.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, session_->share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // cookie engine on, jar in the share
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, session_->verify_tls ? 1L : 0L);
  // The value 2 makes libcurl compare the certificate with the host name; checking the chain alone
  // would accept a valid certificate issued for another host.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, session_->verify_tls ? 2L : 0L);
  if (!session_->ca_bundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, session_->ca_bundle.string().c_str());

  // Decoding on; a caller's own Accept-Encoding header is sent in its place.
  std::string accept_encoding = "gzip, deflate";
  for (const auto& [name, value] : request.headers)
    if (iequals(name, "Accept-Encoding")) accept_encoding = value;
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, accept_encoding.c_str());

  // A line break in a name or value would start a further header line in the request, and a colon
  // in a name would move the split between name and value, so both are refused.
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      throw ValueError("invalid HTTP header");
    // libcurl's list syntax has three forms: "Name: value" sends a header, "Name;" sends it with
    // an empty value, and "Name:" removes libcurl's own. An empty value therefore needs the
    // semicolon, and the omitted headers below use the bare colon.
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const auto& name : request.omitted_headers) {
    if (name.empty() || name.find_first_of(":;\r\n ") != std::string::npos) throw ValueError("invalid HTTP header");
    headers.add(name + ":");
  }
  // Removes "Expect: 100-continue", with which libcurl would pause before sending a larger body.
  headers.add("Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  std::string method = request.method;
  if (request.form || request.body) {
    form = request.form ? form_urlencode(*request.form) : *request.body;
    // The explicit size lets a raw body contain zero bytes; otherwise libcurl would measure it
    // with strlen. POSTFIELDS stores just the pointer, so form must not change after this.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.c_str());
  } else if (request.multipart) {
    mime.mime = curl_mime_init(easy);
    for (const auto& [name, value] : request.multipart->fields) {
      curl_mimepart* part = curl_mime_addpart(mime.mime);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    for (const auto& file : request.multipart->files) {
      curl_mimepart* part = curl_mime_addpart(mime.mime);
      curl_mime_name(part, file.field.c_str());
      if (curl_mime_filedata(part, file.path.string().c_str()) != CURLE_OK)
        throw HttpClientError("Upload file cannot be read.");
      // Must follow curl_mime_filedata, which sets the part's file name from the local path; this
      // replaces it with the name the caller chose.
      curl_mime_filename(part, file.filename.c_str());
      curl_mime_type(part, file.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.mime);
  } else if (method == "POST") {
    // A POST without a body still needs an explicit empty one: this is what switches libcurl to
    // POST, as no custom method is set for it below.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
  // Setting a body has already turned the exchange into a POST, and CUSTOMREQUEST replaces only
  // the method word. So POST needs nothing more, PUT or DELETE get their word, and a GET with a
  // body has to be named again. HEAD uses NOBODY, so that libcurl does not wait for a body.
  if (method == "HEAD")
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  else if (method != "GET" && method != "POST")
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  else if (method == "GET" && (request.form || request.body || request.multipart))
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_callback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  // libcurl calls the progress function only when this is switched off.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::connected_callback);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
}

// libcurl calls this once the connection is up and before the request is sent. From here on the
// read timeout in run applies; until then the connect timeout does.
int Transfer::connected_callback(void* self_pointer, char*, char*, int, int) {
  auto* self = static_cast<Transfer*>(self_pointer);
  self->connected_ = true;
  self->last_activity_ = monotonic_seconds();
  return CURL_PREREQFUNC_OK;
}

// Receives one header line per call. An exception is stored and 0 returned, a short count that
// makes libcurl stop; run then rethrows the stored error.
size_t Transfer::header_callback(char* data, size_t size, size_t count, void* self_pointer) {
  auto* self = static_cast<Transfer*>(self_pointer);
  size_t bytes = size * count;
  try {
    self->last_activity_ = monotonic_seconds();
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: a 1xx interim response or the final one.
      self->response_.headers.clear();
      // Takes the three characters after the first space: "HTTP/1.1 200 OK" has it at index 8 and
      // gives 200. If no number can be read the status stays 0.
      std::size_t space = line.find(' ');
      long status = 0;
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), status);
      }
      self->response_.status = status;
    } else if (line.empty()) {
      // A blank line ends a header block. After a 1xx block the final response is still to come,
      // so nothing is done; a status below 100, such as the 0 of an unreadable line, counts as
      // final.
      if (self->response_.status >= 200 || self->response_.status < 100) self->on_headers_complete();
    } else if (line.front() == ' ' || line.front() == '\t') {
      // A line starting with white space continues the previous header, so its text is joined to
      // that value with one space.
      if (!self->response_.headers.empty())
        self->response_.headers.back().second += " " + std::string(trim_space(line));
    } else {
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos)
        self->response_.headers.emplace_back(std::string(trim_space(line.substr(0, colon))),
                                             std::string(trim_space(line.substr(colon + 1))));
    }
    return bytes;
  } catch (...) {
    self->failure_ = std::current_exception();
    return 0;
  }
}

// Reached from the blank header line, from the first body piece and from the end of run, whichever
// comes first. The flag is set before anything that can throw, so the step is never repeated.
void Transfer::on_headers_complete() {
  if (head_done_) return;
  head_done_ = true;
  check_deadline();
  if (handlers_ && handlers_->on_head) through_gate([&] { handlers_->on_head(response_); });
  std::optional<std::string> length = response_.header("Content-Length");
  if (length && !length->empty()) {
    // Parses an optional sign and digits. "+10" counts as 10, while a lone "-" keeps its sign and
    // is not decimal. Two header lines of "5" are joined to "5, 5" and fail as well, because of
    // the comma.
    std::string_view digits = trim_space(*length);
    bool negative = digits.size() > 1 && digits.front() == '-';
    if (negative || (digits.size() > 1 && digits.front() == '+')) digits.remove_prefix(1);
    bool decimal = !digits.empty() &&
                   std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!decimal) throw BoundedHttpError(HTTP_INVALID_LENGTH_MESSAGE);
    if (negative) throw BoundedHttpError(HTTP_SIZE_EXCEEDED_MESSAGE);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 64 bits makes from_chars report an error, which here means it exceeds
    // any cap. The check looks only at the header, so it also applies to a response to HEAD.
    if (error != std::errc() || value > maximum_bytes_) throw BoundedHttpError(HTTP_SIZE_EXCEEDED_MESSAGE);
  }
}

void Transfer::on_piece(std::string_view piece) {
  if (!head_done_) on_headers_complete();
  check_deadline();
  received_ += piece.size();
  // Checked before the piece is kept or handed on, so neither the body nor the handler gets bytes
  // past the cap. With a cap of 10 and 8 bytes received, a piece of 3 makes 11 and throws; exactly
  // 10 passes.
  if (received_ > maximum_bytes_) throw BoundedHttpError(HTTP_SIZE_EXCEEDED_MESSAGE);
  if (keep_body_) response_.body.append(piece);
  if (handlers_ && handlers_->on_body) {
    // Cuts larger pieces to the promised size: 100000 bytes are handed on as 65536 and 34464. The
    // gate is entered anew for each part, so the caller can close it between two of them.
    while (!piece.empty()) {
      std::string_view part = piece.substr(0, DEVICE_HTTP_CHUNK_BYTES);
      through_gate([&] { handlers_->on_body(part); });
      piece.remove_prefix(part.size());
    }
  }
}

size_t Transfer::write_callback(char* data, size_t size, size_t count, void* self_pointer) {
  auto* self = static_cast<Transfer*>(self_pointer);
  size_t bytes = size * count;
  try {
    self->last_activity_ = monotonic_seconds();
    if (bytes > 0) self->on_piece(std::string_view(data, bytes));
    return bytes;
  } catch (...) {
    self->failure_ = std::current_exception();
    return bytes == 0 ? 1 : 0;  // any count other than `bytes` stops the transfer
  }
}

int Transfer::progress_callback(void* self_pointer, curl_off_t, curl_off_t downloaded, curl_off_t,
                                curl_off_t uploaded) {
  auto* self = static_cast<Transfer*>(self_pointer);
  // Only a change in the counters is activity, since libcurl also calls this while nothing moves.
  // Counting sent bytes keeps a long upload from running into the read timeout.
  if (uploaded != self->last_up_ || downloaded != self->last_down_) {
    self->last_up_ = uploaded;
    self->last_down_ = downloaded;
    self->last_activity_ = monotonic_seconds();
  }
  if (self->control_->cancelled) return 1;
  if (self->deadline_ && self->deadline_->expired()) {
    // A non-zero return gives libcurl's generic "aborted by callback" code; the stored error lets
    // run report the deadline instead.
    self->failure_ = std::make_exception_ptr(TimeoutError(HARD_DEADLINE_TIMEOUT_MESSAGE));
    return 1;
  }
  return 0;
}

// Turns libcurl's result code into the error families of the header. No total timeout is set on
// the handle, so the timeout code stands for the connect phase; read silence is detected in run.
// Codes not listed, such as a malformed URL, become the general HttpClientError.
[[noreturn]] void throw_curl_error(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  if (detail && *detail) message += ": " + std::string(detail);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw HttpSocketTimeoutError(message);
    // Kept apart from the other TLS failures so that a caller can tell an unverified certificate
    // from a broken connection.
    case CURLE_PEER_FAILED_VERIFICATION:
      throw HttpCertificateError(message);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      throw HttpConnectionError(message);
    default:
      throw HttpClientError(message);
  }
}

// Drives the transfer in a loop of perform, check and wait. The multi interface is used because
// its wait can be ended from another thread by TransferControl::cancel.
HttpResponse Transfer::run() {
  if (session_->closed) throw HttpClientError("HTTP session is closed.");
  check_deadline();
  CurlEasy easy;
  CurlMulti multi;
  if (!easy.handle || !multi.handle) throw HttpClientError("HTTP client could not be created.");
  SlistOwner headers;
  MimeOwner mime;
  std::string url = build_url();
  std::string form;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy.handle, CURLOPT_ERRORBUFFER, detail);
  configure(easy.handle, headers, mime, url, form);
  // Kept with the query included, because same_origin_redirect_url resolves a relative Location
  // against it.
  response_.url = url;

  if (curl_multi_add_handle(multi.handle, easy.handle) != CURLM_OK)
    throw HttpClientError("HTTP client could not start the request.");
  {
    std::lock_guard lock(control_->mutex);
    control_->multi = multi.handle;
  }
  // Declared last among the locals and so destroyed first, on every exit including a throw. It
  // hides the multi handle from cancel, then detaches the easy handle, before the MIME tree, the
  // header list and both handles are freed.
  struct Detach {
    TransferControl& control;
    CURLM* multi;
    CURL* easy;
    ~Detach() {
      {
        std::lock_guard lock(control.mutex);
        control.multi = nullptr;
      }
      curl_multi_remove_handle(multi, easy);
    }
  } detach{*control_, multi.handle, easy.handle};

  last_activity_ = monotonic_seconds();
  CURLcode result = CURLE_OK;
  for (;;) {
    if (control_->cancelled) throw TimeoutError(HARD_DEADLINE_TIMEOUT_MESSAGE);
    check_deadline();
    int running = 0;
    CURLMcode status = curl_multi_perform(multi.handle, &running);
    // Tested before libcurl's own status, so that the caller sees the original error and not the
    // abort it caused.
    if (failure_) std::rethrow_exception(failure_);
    if (status != CURLM_OK) throw HttpClientError(curl_multi_strerror(status));
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = curl_multi_info_read(multi.handle, &queued);
      result = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_OK;
      break;
    }
    double now = monotonic_seconds();
    double wait = 1.0;
    if (connected_) {
      // Example: with a read timeout of 5 s and 4.75 s of silence, 0.25 s is left and the wait
      // below is at most 250 ms. Any activity restarts the count.
      double idle_left = timeout_.read - (now - last_activity_);
      if (idle_left <= 0.0) throw HttpSocketTimeoutError("Read timed out.");
      wait = std::min(wait, idle_left);
    }
    if (deadline_) wait = std::min(wait, deadline_->remaining());
    // Rounding up with a minimum of 1 ms keeps the loop from spinning when just a fraction of a
    // millisecond is left; the clamp also absorbs a negative remainder.
    int wait_ms = static_cast<int>(std::clamp(std::ceil(wait * 1000.0), 1.0, 1000.0));
    curl_multi_poll(multi.handle, nullptr, 0, wait_ms, nullptr);
  }
  if (failure_) std::rethrow_exception(failure_);
  // libcurl refuses a Content-Length it cannot use (not a number, negative, empty) itself.
  if (result == CURLE_WEIRD_SERVER_REPLY && std::string_view(detail).starts_with("Invalid Content-Length"))
    throw BoundedHttpError(HTTP_INVALID_LENGTH_MESSAGE);
  if (result != CURLE_OK) throw_curl_error(result, detail);
  // Does nothing if the head was already handled; otherwise on_head and the length check still
  // take place before success is reported.
  if (!head_done_) on_headers_complete();
  // A response completed after the deadline is still reported as a timeout.
  check_deadline();
  return std::move(response_);
}

// Common path of both request functions. Request and handlers are copied to the heap, and the
// worker's lambda holds the Transfer by value, so a worker left behind after a timeout never
// touches the caller's arguments.
HttpResponse perform(HttpSession& session, const HttpRequest& request, HttpTimeout timeout,
                     const std::optional<Deadline>& deadline, std::uint64_t maximum_bytes,
                     const HttpStreamHandlers* handlers, bool keep_body) {
  if (maximum_bytes < 1) throw ValueError("maximum_bytes must be positive");
  auto control = std::make_shared<TransferControl>();
  auto gate = std::make_shared<HandlerGate>();
  auto owned_handlers = handlers ? std::make_shared<HttpStreamHandlers>(*handlers) : nullptr;
  auto transfer = std::make_shared<Transfer>(session.state(), std::make_shared<const HttpRequest>(request),
                                             timeout, deadline, maximum_bytes, owned_handlers, gate,
                                             keep_body, control);
  // Waits for a handler call under way, then bars further ones. It runs on success and on failure
  // alike, so the caller may destroy whatever its handlers refer to as soon as perform is left.
  auto close_gate = [&] {
    std::lock_guard lock(gate->mutex);
    gate->open = false;
  };
  try {
    HttpResponse response = run_with_hard_deadline([transfer] { return transfer->run(); }, deadline,
                                                   [control] { control->cancel(); });
    close_gate();
    return response;
  } catch (...) {
    close_gate();
    throw;
  }
}

}  // namespace

HttpResponse bounded_request(HttpSession& session, const HttpRequest& request, HttpTimeout timeout,
                             const std::optional<Deadline>& deadline, std::uint64_t maximum_bytes) {
  return perform(session, request, timeout, deadline, maximum_bytes, nullptr, true);
}

HttpResponse bounded_stream(HttpSession& session, const HttpRequest& request, HttpTimeout timeout,
                            const std::optional<Deadline>& deadline, std::uint64_t maximum_bytes,
                            const HttpStreamHandlers& handlers) {
  return perform(session, request, timeout, deadline, maximum_bytes, &handlers, false);
}

// ---- redirects --------------------------------------------------------------------------------

namespace {

struct UrlParts {
  std::string scheme, host, port;
  bool has_credentials = false;
  std::string full;
};

// An absent part and a failed lookup both give nullopt. The text belongs to libcurl and must be
// released with curl_free, so it is copied first.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::optional<UrlParts> parse_url(CURLU* url) {
  UrlParts parts;
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  parts.scheme = ascii_lower(*scheme);
  parts.host = ascii_lower(*host);
  parts.has_credentials = url_part(url, CURLUPART_USER).has_value() || url_part(url, CURLUPART_PASSWORD).has_value();
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) {
    if (parts.scheme == "http")
      port = "80";
    else if (parts.scheme == "https")
      port = "443";
    else
      return std::nullopt;
  }
  parts.port = *port;
  auto full = url_part(url, CURLUPART_URL);
  if (!full) return std::nullopt;
  parts.full = *full;
  return parts;
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
};

}  // namespace

// Every failure or doubt gives nullopt, so a caller follows only a target that has passed all the
// checks.
std::optional<std::string> same_origin_redirect_url(const HttpResponse& response, std::string_view origin) {
  if (response.status < 300 || response.status > 399) return std::nullopt;
  std::optional<std::string> location = response.header("Location");
  if (!location) return std::nullopt;
  std::string target_text(trim_space(*location));
  if (target_text.empty()) return std::nullopt;

  // Lets libcurl parse schemes it has no support for; such a target is then refused by the checks
  // below.
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  CurlUrl origin_url;
  if (curl_url_set(origin_url.handle, CURLUPART_URL, std::string(origin).c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  CurlUrl target;
  if (curl_url_set(target.handle, CURLUPART_URL, response.url.c_str(), flags) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(target.handle, CURLUPART_URL, target_text.c_str(), flags) != CURLUE_OK) return std::nullopt;

  auto from = parse_url(origin_url.handle);
  auto to = parse_url(target.handle);
  if (!from || !to) return std::nullopt;
  if (from->has_credentials || to->has_credentials) return std::nullopt;
  if (from->scheme != "http" && from->scheme != "https") return std::nullopt;
  // All three must match, so a move from http to https on the same host is refused too. As the
  // origin is already known to be http or https, equality settles the target's scheme as well.
  if (from->scheme != to->scheme || from->host != to->host || from->port != to->port) return std::nullopt;
  return to->full;
}

}  // namespace quorvan
