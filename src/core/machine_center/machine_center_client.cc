/*
 * Speaks the Machine Center's HTTP API. The calls check their arguments, build a request and hand
 * it to exchange, which applies the deadline, the status rules and the size cap and rewords HTTP
 * failures as MachineCenterError. On top of that, read_body collects an answer in memory, mutation
 * also demands a JSON object, and download_to streams into a temporary file that is published only
 * after its size and hash checks. An Operation supplies the wording, so the shared path can name
 * the call that failed.
 */
#include "core/machine_center/machine_center_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>

#include "core/background_sha256.h"
#include "core/timeout_error.h"
#include "core/unicode_text.h"
#include "platform/network_address.h"
#include "platform/synced_file.h"

namespace quorvan {
namespace fs = std::filesystem;

// Labels and messages of one operation.
struct machine_center_detail::Operation {
  // Names the call when the deadline passes before a response head has arrived; from then on
  // body_label is used, also for size errors.
  const char* request_label;
  const char* body_label;
  const char* timeout_message;
  const char* failure_message;
  const char* not_found_message;
};

namespace {

constexpr const char* BOOTSTRAP_PATH = "/api/v1/deskwright/bootstrap/";
constexpr const char* COUNTERS_PATH = "/api/v1/deskwright/counters";
constexpr const char* SETUP_RESULTS_PATH = "/api/v1/deskwright/setup-results";
constexpr const char* ADDRESS_PATH = "/api/v1/deskwright/ip-address";
constexpr const char* DOWNLOAD_LABEL = "Address-book download";
constexpr const char* MUTATION_LABEL = "Machine Center mutation response";
constexpr const char* CODE_NOT_FOUND = "Setup code is invalid or expired.";
constexpr const char* MACHINE_NOT_FOUND = "Machine Center machine was not found.";
constexpr const char* MALFORMED_JSON = "Machine Center returned malformed JSON.";
constexpr const char* UNEXPECTED_RESPONSE = "Machine Center returned an unexpected response.";
constexpr const char* TOKEN_MISSING = "Load a fresh setup code to enable device reporting.";

using machine_center_detail::Operation;

const Operation BOOTSTRAP{"Machine Center profile request", "Machine Center profile response",
                          "Machine Center did not respond before the timeout.",
                          "Machine Center is unreachable. Check the URL or network.", CODE_NOT_FOUND};
const Operation DOWNLOAD{DOWNLOAD_LABEL, DOWNLOAD_LABEL, "Address-book download timed out.",
                         "Address-book download failed. Check the backend connection.", CODE_NOT_FOUND};
const Operation UPLOAD{"Address-book upload", MUTATION_LABEL, "Address-book upload timed out.",
                       "Address-book upload failed. Check the backend connection.", CODE_NOT_FOUND};
const Operation VERSION_LIST{"Address-book version list", "Machine Center address-book version list",
                             "Address-book version list timed out.",
                             "Address-book version list failed. Check the backend connection.", CODE_NOT_FOUND};
const Operation ACTIVATION{"Address-book activation", MUTATION_LABEL, "Address-book activation timed out.",
                           "Address-book activation failed. Check the backend connection.", CODE_NOT_FOUND};
const Operation COUNTERS{"Counter reporting", MUTATION_LABEL, "Counter reporting timed out.",
                         "Counter reporting failed. Machine Center is unreachable.", MACHINE_NOT_FOUND};
const Operation SETUP_RESULTS{"Setup-result reporting", MUTATION_LABEL, "Setup-result reporting timed out.",
                              "Setup-result reporting failed. Machine Center is unreachable.", MACHINE_NOT_FOUND};
// A socket timeout and a failed connection read the same here, but an expired deadline still gives
// "Printer IP update timed out."
const Operation ADDRESS_UPDATE{"Printer IP update", MUTATION_LABEL, "The printer IP could not be saved to the portal.",
                               "The printer IP could not be saved to the portal.", CODE_NOT_FOUND};

std::string timed_out(const char* label) { return std::string(label) + " timed out."; }

// The error for a status of 300 or more; nullopt for success.
std::optional<MachineCenterError> status_error(long status, const Operation& operation) {
  int code = static_cast<int>(status);
  if (status < 300) return std::nullopt;
  if (status < 400) return MachineCenterError("Machine Center redirect was rejected.", code);
  if (status == 404) return MachineCenterError(operation.not_found_message, code);
  if (status == 410) return MachineCenterError("Address-book metadata exists, but the backend file is missing.", code);
  if (status == 422) return MachineCenterError("Machine Center rejected the setup code or payload.", code);
  if (status >= 500) return MachineCenterError("Machine Center is temporarily unavailable.", code);
  // What remains are the 4xx codes without a text of their own; 429 gives "Machine Center request
  // failed with HTTP 429."
  return MachineCenterError("Machine Center request failed with HTTP " + std::to_string(status) + ".", code);
}

// Content-Length, when present and not empty, must be a whole number no larger than the cap.
void check_announced_length(const HttpResponse& head, std::uint64_t cap, const char* label) {
  std::optional<std::string> length = head.header("Content-Length");
  // A missing length is acceptable because exchange also counts the bytes as they arrive.
  if (!length) return;
  std::string value = strip_unicode_space(*length);
  if (value.empty()) return;
  std::string_view digits = value;
  // A sign is taken off before the digits are checked, so "+5" counts as 5, "-5" is reported as
  // too large and "-x" as an invalid size.
  bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw MachineCenterError(std::string(label) + " had an invalid size.");
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 unsigned bits, so the
  // conversion below cannot overflow. Longer values count as too large unconverted, even with
  // leading zeros.
  bool too_large = digits.size() > 19;
  if (!too_large) too_large = std::stoull(std::string(digits)) > cap;
  if (negative || too_large) throw MachineCenterError(std::string(label) + " was too large.");
}

std::string_view trim_json_space(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Repeated keys are allowed for profiles and version lists but not for the answers to changes,
// which mutation reads with false.
Json parse_answer(std::string_view body, bool allow_repeated_keys) {
  try {
    return read_strict_json(trim_json_space(body), allow_repeated_keys);
  } catch (const JsonReadError&) {
    throw MachineCenterError(MALFORMED_JSON);
  }
}

std::string encode_json(const Json& value) {
  // Compact output with everything beyond ASCII escaped. Invalid UTF-8 becomes the replacement
  // character, where the default handler would throw.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool token_is_usable(std::string_view token) {
  // Codes 33 to 126 are the visible ASCII characters, so a token with a space or line break never
  // gets into the Authorization header.
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c >= 33 && c <= 126; });
}

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string random_boundary() {
  unsigned char bytes[16];
  // Any result but 1 means there are no usable random bytes. The content is not searched for the
  // boundary; 16 random bytes make a match practically impossible.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw MachineCenterError(UPLOAD.failure_message);
  return "QuorvanBoundary" + lower_hex(bytes, sizeof bytes);
}

// A media type fit for a part header: printable ASCII only.
bool is_header_safe(std::string_view text) {
  // An empty text passes too, so the upload tests for that separately.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c <= 126; });
}

bool is_ip_address(std::string_view text) { return is_ip_address_text(text); }

// State a streamed exchange shares with the worker that runs it.
struct StreamProgress {
  // Atomic because the head handler sets it on the worker while exchange reads it to pick a
  // timeout label. The total is used by the body handler alone.
  std::atomic<bool> head_seen{false};
  std::uint64_t total = 0;
};

}  // namespace

// A check that was not made and one that is false both go unmentioned. With both true the text is
// "book.xml saved (size verified, SHA-256 verified)."
std::string AddressBookDownloadResult::status_message() const {
  std::string checks;
  if (size_verified.value_or(false)) checks = "size verified";
  if (sha256_verified.value_or(false)) checks += std::string(checks.empty() ? "" : ", ") + "SHA-256 verified";
  return filename + " saved" + (checks.empty() ? "" : " (" + checks + ")") + ".";
}

MachineCenterClient::MachineCenterClient(std::string_view base_url, MachineCenterClientOptions options)
    : base_url_(normalize_base_url(base_url)),
      session_(std::move(options.session)),
      timeout_(options.timeout),
      counter_token_(std::move(options.counter_token)) {
  if (!session_) session_ = std::make_shared<HttpSession>(true, options.ca_bundle);
  // Tested after the default is filled in, so a session supplied by the caller is held to the same
  // rule.
  if (!session_->verify_tls()) throw ValueError("machine-center connections must verify TLS certificates");
}

Json parse_bootstrap_answer(std::string_view body) {
  Json answer = parse_answer(body, true);
  if (!answer.is_object()) throw MachineCenterError(UNEXPECTED_RESPONSE);
  return answer;
}

Json parse_version_list_answer(std::string_view body, int wanted) {
  Json answer = parse_answer(body, true);
  constexpr const char* UNEXPECTED_LIST = "Machine Center returned an unexpected address-book version list.";
  if (!answer.is_array()) throw MachineCenterError(UNEXPECTED_LIST);
  // All items are checked before the first is copied, so a malformed one fails the list even when
  // it lies beyond the wanted count.
  for (const Json& item : answer)
    if (!item.is_object()) throw MachineCenterError(UNEXPECTED_LIST);
  Json versions = Json::array();
  for (const Json& item : answer) {
    if (static_cast<int>(versions.size()) >= wanted) break;
    Json copy = item;
    std::string name = DEFAULT_ADDRESS_BOOK_FILENAME;
    // The first non-empty string wins, with filename ahead of original_filename: an empty filename
    // beside the original "a.xml" gives "a.xml". Only original_filename is overwritten in the
    // copy, so readers can rely on that key being there.
    for (const char* key : {"filename", "original_filename"}) {
      auto found = item.find(key);
      if (found != item.end() && found->is_string() && !found->get<std::string>().empty()) {
        name = found->get<std::string>();
        break;
      }
    }
    copy["original_filename"] = name;
    versions.push_back(std::move(copy));
  }
  return versions;
}

// The other URLs made from a setup code are built on this one, so a bad code is refused with 422
// before anything is sent.
std::string MachineCenterClient::bootstrap_url(std::string_view code) const {
  if (!validate_setup_code(code)) throw MachineCenterError("Setup code must be exactly 6 digits.", 422);
  std::string trimmed = strip_unicode_space(code);
  return base_url_ + BOOTSTRAP_PATH + percent_encode(trimmed);
}

std::string MachineCenterClient::version_list_url(std::string_view code) const {
  return bootstrap_url(code) + "/address-books";
}

std::string MachineCenterClient::version_url(std::string_view code, std::int64_t id) const {
  // Built first, so a bad code is reported ahead of a bad ID.
  std::string list = version_list_url(code);
  if (id <= 0) throw MachineCenterError("Address-book version ID must be positive.", 422);
  return list + "/" + std::to_string(id);
}

std::string MachineCenterClient::resolve_download_url(std::string_view reference) const {
  // The qualified name selects the free function; unqualified lookup would stop at this member.
  return quorvan::resolve_download_url(base_url_, reference);
}

HttpFields MachineCenterClient::bearer_headers() const {
  // Without a usable token the call ends here with 401, and no request goes out.
  if (!token_is_usable(counter_token_)) throw MachineCenterError(TOKEN_MISSING, 401);
  return {{"Authorization", "Bearer " + counter_token_}};
}

// Runs one request to its end or throws. Body pieces reach the sink as they arrive, so a sink may
// already have taken part of the body when the call fails; download_to cleans up its file for that
// reason.
void MachineCenterClient::exchange(const Operation& operation, HttpRequest request, std::uint64_t cap,
                                   const std::optional<Deadline>& deadline,
                                   std::function<void(std::string_view)> sink) {
  HttpTimeout timeout = timeout_;
  if (deadline) {
    double remaining = deadline->remaining();
    if (remaining <= 0.0) throw MachineCenterError(timed_out(operation.request_label));
    // The deadline shortens the configured timeouts: with 10 seconds set and 3 left, 3 is used. A
    // remainder of 0.0002 is raised to 0.001, so the value passed on is never zero.
    timeout.connect = std::max(0.001, std::min(timeout.connect, remaining));
    timeout.read = std::max(0.001, std::min(timeout.read, remaining));
  }
  request.headers.insert(request.headers.begin(), {"Accept", "application/json"});

  auto progress = std::make_shared<StreamProgress>();
  HttpStreamHandlers handlers;
  // The handlers keep a pointer to the operation, so it must outlive the exchange. The callers
  // here all pass constants of this file; the rest of the state is copied or shared.
  const Operation* op = &operation;
  handlers.on_head = [progress, op, cap](const HttpResponse& head) {
    progress->head_seen = true;
    // The status comes before the length, so a 404 is reported as such even when its
    // Content-Length is unusable, and an error page is not treated as content.
    if (auto error = status_error(head.status, *op)) throw *error;
    check_announced_length(head, cap, op->body_label);
  };
  handlers.on_body = [progress, op, cap, deadline, sink = std::move(sink)](std::string_view piece) {
    // The deadline is tested on both sides of the sink, because hashing or writing a piece can
    // itself take time.
    if (deadline && deadline->expired()) throw MachineCenterError(timed_out(op->body_label));
    progress->total += piece.size();
    // The piece is counted before it is passed on, so the sink never gets more than the cap. A
    // body of exactly the cap is accepted.
    if (progress->total > cap) throw MachineCenterError(std::string(op->body_label) + " was too large.");
    sink(piece);
    if (deadline && deadline->expired()) throw MachineCenterError(timed_out(op->body_label));
  };
  // The cap is enforced here, after the status check; the layer's own cap only guards framing.
  constexpr std::uint64_t LAYER_CAP = std::uint64_t(1) << 62;
  try {
    bounded_stream(*session_, request, timeout, deadline, LAYER_CAP, handlers);
  } catch (const MachineCenterError&) {
    // Errors from the handlers already have their final wording and must not be reworded below.
    throw;
  } catch (const TimeoutError&) {
    // The deadline ran out. For counters this gives "Counter reporting timed out." before the head
    // and "Machine Center mutation response timed out." after it.
    throw MachineCenterError(timed_out(progress->head_seen ? operation.body_label : operation.request_label));
  } catch (const HttpSocketTimeoutError&) {
    throw MachineCenterError(operation.timeout_message);
  } catch (const BoundedHttpError& error) {
    // One exception type covers both a bad length and an oversized body, so its text has to tell
    // them apart.
    bool invalid = std::string_view(error.what()) == HTTP_INVALID_LENGTH_MESSAGE;
    throw MachineCenterError(std::string(operation.body_label) + (invalid ? " had an invalid size." : " was too large."));
  } catch (const HttpClientError&) {
    throw MachineCenterError(operation.failure_message);
  }
}

std::string MachineCenterClient::read_body(const Operation& operation, HttpRequest request, std::uint64_t cap,
                                           const std::optional<Deadline>& deadline) {
  // The handler shares ownership of the buffer instead of referring to a local. The text is moved
  // out only after exchange has returned.
  auto body = std::make_shared<std::string>();
  exchange(operation, std::move(request), cap, deadline, [body](std::string_view piece) { body->append(piece); });
  return std::move(*body);
}

Json MachineCenterClient::mutation(const Operation& operation, HttpRequest request,
                                   const std::optional<Deadline>& deadline) {
  std::string body = read_body(operation, std::move(request), MAX_MUTATION_RESPONSE_BYTES, deadline);
  // A successful answer without content, or with white space only, counts as an empty object, so
  // callers always get an object back.
  if (trim_json_space(body).empty()) return Json::object();
  Json answer = parse_answer(body, false);
  if (!answer.is_object()) throw MachineCenterError(UNEXPECTED_RESPONSE);
  return answer;
}

Json MachineCenterClient::fetch_machine_profile(std::string_view code, const std::optional<Deadline>& deadline) {
  HttpRequest request;
  request.url = bootstrap_url(code);
  return parse_bootstrap_answer(read_body(BOOTSTRAP, std::move(request), MAX_PROFILE_RESPONSE_BYTES, deadline));
}

AddressBookDownloadResult MachineCenterClient::download_address_book(std::string_view code,
                                                                     std::string_view download_url,
                                                                     const fs::path& destination_dir,
                                                                     const AddressBookDownloadOptions& options,
                                                                     const std::optional<Deadline>& deadline) {
  // Called only to check the code; the URL it returns is not needed, since the caller names the
  // address.
  bootstrap_url(code);
  return download_to(resolve_download_url(download_url), destination_dir, options, deadline);
}

AddressBookDownloadResult MachineCenterClient::download_address_book_version_by_code(
    std::string_view code, std::int64_t id, const fs::path& destination_dir,
    const AddressBookDownloadOptions& options, const std::optional<Deadline>& deadline) {
  return download_to(version_url(code, id), destination_dir, options, deadline);
}

AddressBookDownloadResult MachineCenterClient::download_to(const std::string& url, const fs::path& destination_dir,
                                                           const AddressBookDownloadOptions& options,
                                                           const std::optional<Deadline>& deadline) {
  std::string name = safe_storage_name(options.filename, DEFAULT_ADDRESS_BOOK_FILENAME);
  fs::create_directories(destination_dir);
  fs::path destination = destination_dir / name;
  // The temporary file lies beside its destination, so publishing it does not have to cross file
  // systems. For "book.xml" it is "book.xml.tmp".
  fs::path temporary = destination_dir / (name + ".tmp");
  auto check_deadline = [&] {
    if (deadline && deadline->expired()) throw MachineCenterError(timed_out(DOWNLOAD_LABEL));
  };

  // Address books hold contacts and folder credentials: only the owner may read them.
  auto file = std::make_shared<SyncedFileWriter>(temporary, fs::perms(0600));
  // Hashing runs beside the transfer; its queue stays small, so the download keeps its pace.
  auto digest = std::make_shared<BackgroundSha256>();
  auto written = std::make_shared<std::uint64_t>(0);
  try {
    HttpRequest request;
    request.url = url;
    exchange(DOWNLOAD, std::move(request), MAX_ADDRESS_BOOK_BYTES, deadline,
             [file, digest, written, deadline](std::string_view piece) {
               // A TimeoutError thrown here passes through exchange, which turns it into the
               // download's timeout message.
               digest->update(piece, deadline);
               file->write(piece);
               *written += piece.size();
             });
    // Finished before the checks and before publish_file, so the final name is not given to a file
    // that is still being written.
    file->finish();
    check_deadline();
    AddressBookDownloadResult result;
    result.size_bytes = *written;
    // This wait lies outside exchange, so its timeout has to be translated here.
    try {
      result.sha256 = digest->lower_hex(deadline);
    } catch (const TimeoutError&) {
      throw MachineCenterError(timed_out(DOWNLOAD_LABEL));
    }
    if (result.size_bytes == 0) throw MachineCenterError("Address-book download was empty.");
    // A negative size is refused before the cast, which would turn -1 into a huge unsigned number.
    // The verified flag is set only after a real comparison.
    if (options.expected_size_bytes) {
      if (*options.expected_size_bytes < 0 ||
          static_cast<std::uint64_t>(*options.expected_size_bytes) != result.size_bytes)
        throw MachineCenterError("Address-book download size did not match Machine Center metadata.");
      result.size_verified = true;
    }
    // The digest is lower-case hex, so the expected value is trimmed and lowered to match. A blank
    // one means no comparison, and sha256_verified is left untouched.
    std::string expected = to_lower(strip_unicode_space(options.expected_sha256));
    if (!expected.empty()) {
      if (expected != result.sha256)
        throw MachineCenterError("Address-book download SHA-256 did not match Machine Center metadata.");
      result.sha256_verified = true;
    }
    // Last chance to give up on time: once publish_file has run, the new file is in place, and the
    // deadline is not consulted again.
    check_deadline();
    publish_file(temporary, destination);
    result.path = destination;
    result.filename = name;
    return result;
  } catch (...) {
    // Any failure drops the writer and its temporary file and is then passed on unchanged. A
    // failure before publish_file leaves an existing destination as it was.
    file->abandon();
    remove_file_quietly(temporary);
    throw;
  }
}

Json MachineCenterClient::upload_address_book_by_code(std::string_view code, std::string_view filename,
                                                      std::string_view content, std::string_view content_type,
                                                      const std::optional<Deadline>& deadline) {
  HttpRequest request;
  request.method = "POST";
  request.url = bootstrap_url(code) + "/address-book";
  if (content.empty()) throw MachineCenterError("Address-book backup is empty.", 422);
  std::string name = safe_storage_name(filename, DEFAULT_ADDRESS_BOOK_FILENAME);
  std::string type = strip_unicode_space(content_type);
  // The type is copied into a part header, where a line break would start a new header line, so an
  // unfit or empty one becomes the generic binary type.
  if (type.empty() || !is_header_safe(type)) type = "application/octet-stream";
  std::string boundary = random_boundary();
  std::string body;
  body.reserve(content.size() + 256);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n";
  body += "Content-Type: " + type + "\r\n\r\n";
  body += content;
  // The line break before the closing boundary belongs to the delimiter, so the receiver gets the
  // content without added bytes.
  body += "\r\n--" + boundary + "--\r\n";
  request.body = std::move(body);
  request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  return mutation(UPLOAD, std::move(request), deadline);
}

Json MachineCenterClient::list_address_book_versions_by_code(std::string_view code, int limit,
                                                             const std::optional<Deadline>& deadline) {
  HttpRequest request;
  request.url = version_list_url(code);
  // Out-of-range limits are adjusted, not refused: 0 becomes 1 and 5000 becomes 1000 before the
  // item maximum applies. The limit is not sent; it only cuts the answer.
  int wanted = std::min(std::clamp(limit, 1, 1000), MAX_VERSION_LIST_ITEMS);
  std::string body = read_body(VERSION_LIST, std::move(request), MAX_VERSION_LIST_RESPONSE_BYTES, deadline);
  return parse_version_list_answer(body, wanted);
}

Json MachineCenterClient::activate_address_book_version_by_code(std::string_view code, std::int64_t id,
                                                                const std::optional<Deadline>& deadline) {
  HttpRequest request;
  request.method = "POST";
  request.url = version_url(code, id) + "/restore";
  return mutation(ACTIVATION, std::move(request), deadline);
}

Json MachineCenterClient::report_counters(std::string_view machine_code, const Json& payload,
                                          const std::optional<Deadline>& deadline) {
  if (strip_unicode_space(machine_code).empty())
    throw MachineCenterError("Machine code is required before counters can be reported.", 422);
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + COUNTERS_PATH;
  // This assignment replaces the whole header list, so Content-Type has to be added after it.
  request.headers = bearer_headers();
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = encode_json(payload);
  return mutation(COUNTERS, std::move(request), deadline);
}

Json MachineCenterClient::record_setup_result(std::string_view machine_code, std::string_view status,
                                              const std::optional<std::string>& message,
                                              const std::optional<std::string>& source,
                                              const std::optional<Json>& payload,
                                              const std::optional<Deadline>& deadline) {
  if (strip_unicode_space(machine_code).empty())
    throw MachineCenterError("Machine code is required before setup results can be reported.", 422);
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + SETUP_RESULTS_PATH;
  request.headers = bearer_headers();
  request.headers.emplace_back("Content-Type", "application/json");
  Json body = {{"status", std::string(status)}};
  // An absent optional leaves its key out of the body, whereas a payload that holds JSON null is
  // sent as null.
  if (message) body["message"] = *message;
  if (source) body["source"] = *source;
  if (payload) body["payload"] = *payload;
  request.body = encode_json(body);
  return mutation(SETUP_RESULTS, std::move(request), deadline);
}

Json MachineCenterClient::update_printer_ip(std::string_view printer_ip, const std::optional<std::string>& ip_address_url,
                                            const std::optional<Deadline>& deadline) {
  if (!is_ip_address(printer_ip)) throw MachineCenterError("Printer IP must be a valid IPv4 or IPv6 address.", 422);
  HttpRequest request;
  request.method = "PATCH";
  // A blank address counts as not given and falls back to the standard path. Either one goes
  // through resolve_download_url before the bearer token is attached.
  bool given = ip_address_url && !strip_unicode_space(*ip_address_url).empty();
  request.url = given ? resolve_download_url(*ip_address_url) : resolve_download_url(base_url_ + ADDRESS_PATH);
  request.headers = bearer_headers();
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = encode_json(Json{{"ip_address", std::string(printer_ip)}, {"source", ADDRESS_UPDATE_SOURCE}});
  return mutation(ADDRESS_UPDATE, std::move(request), deadline);
}

}  // namespace quorvan
