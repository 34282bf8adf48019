/*
 * Runs one log-in session against the device's web pages and moves its address book out to a file
 * or back in. login() comes first; each later page that carries a token replaces token_, and the
 * next request sends that token back. Ordinary requests pass through send(), which applies the
 * shared deadline and turns time-outs and malformed answers into RicohWimError. A download is
 * streamed into a temporary file that gets its final name after the size, hash and content checks.
 * A restore checks the local file before it contacts the device.
 */
#include "core/ricoh/ricoh_web_image_monitor.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>

#include "core/background_sha256.h"
#include "core/ricoh/ricoh_wim_pages.h"
#include "core/timeout_error.h"
#include "core/unicode_text.h"
#include "platform/synced_file.h"

namespace quorvan {
namespace {

constexpr const char* TIMED_OUT = "Ricoh Web Image Monitor operation timed out.";
constexpr const char* INVALID_RESPONSE = "Ricoh Web Image Monitor returned an invalid or oversized response.";
constexpr const char* DOWNLOAD_FAILED = "Address-book backup download failed.";
constexpr const char* DOWNLOAD_TIMED_OUT = "Address-book backup download timed out.";
constexpr const char* DOWNLOAD_TOO_LARGE = "Address-book backup download was too large.";
constexpr const char* DOWNLOAD_SIZE_INVALID = "Address-book backup size is invalid.";

std::string trim_ascii(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Changes A to Z and nothing else, whatever the locale, so the bytes of UTF-8 sequences pass
// through unaltered.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty, or starting (after leading white space, any case) with "<html".
bool looks_like_html_or_empty(std::string_view head, std::uint64_t size) {
  if (size == 0) return true;
  // A device can answer with a page where a file was expected. "\r\n<HTML>" is trimmed and lowered
  // to "<html>", so it counts as such a page.
  return ascii_lower(trim_ascii(head)).starts_with("<html");
}

// Gives the local time to the second. The text has 15 characters, so it fits the 32-byte buffer
// with its terminator. localtime_r fills the caller's own struct, where std::localtime would share
// a static one between threads.
std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

// The temporary download file: written on the transfer worker, removed unless published.
struct BackupFile {
  // Stays empty until the response headers have been accepted; the destructor takes empty as
  // nothing to remove.
  std::filesystem::path temporary;
  std::filesystem::path target;
  std::unique_ptr<SyncedFileWriter> writer;
  // Set after publish_file() has returned. Until then the destructor deletes the temporary file,
  // whichever step threw.
  bool published = false;
  std::uint64_t size = 0;
  std::string head;  // first 64 bytes
  std::unique_ptr<BackgroundSha256> digest;  // hashes beside the transfer

  ~BackupFile() {
    // A writer still present here means the download stopped before it was finished. It is
    // abandoned first, and the file is removed after that.
    if (writer) writer->abandon();
    if (!published && !temporary.empty()) remove_file_quietly(temporary);
  }

  void open() {
    digest = std::make_unique<BackgroundSha256>();
    writer = std::make_unique<SyncedFileWriter>(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  void write(std::string_view piece, const std::optional<Deadline>& deadline) {
    // Tested before the piece is hashed, counted or written. A total of exactly the limit still
    // passes. This check also covers responses that declare no Content-Length.
    if (size + piece.size() > MAX_ADDRESS_BOOK_BACKUP_BYTES) throw RicohWimError(DOWNLOAD_TOO_LARGE);
    // Fills the head across pieces: after a first piece of 10 bytes, up to 54 more are taken from
    // the next.
    if (head.size() < 64) head.append(piece.substr(0, 64 - head.size()));
    digest->update(piece, deadline);
    size += piece.size();
    writer->write(piece);
  }

};

}  // namespace

// Members are initialised in the order the class declares them. host_ stands before origin_ there,
// so origin_ is built from the trimmed host; swapping the declarations would break that.
RicohWebImageMonitorClient::RicohWebImageMonitorClient(std::string host, std::string username, std::string password,
                                                       std::optional<HttpSession> session, double timeout,
                                                       std::optional<Deadline> deadline)
    : host_(trim_ascii(host)),
      origin_("http://" + host_),
      username_(std::move(username)),
      password_(std::move(password)),
      session_(session ? *session : HttpSession(false)),
      timeout_(timeout),
      deadline_(std::move(deadline)) {}

// Picks the smallest of the configured time-out, the cap and the time left: 10 seconds, a cap of 5
// and 3 seconds left give 3. A spent deadline throws, so no request is started after it.
double RicohWebImageMonitorClient::request_timeout(double cap) const {
  double timeout = std::min(timeout_, cap);
  if (!deadline_) return timeout;
  double remaining = deadline_->remaining();
  if (remaining <= 0.0) throw RicohWimError(TIMED_OUT);
  // The floor of one millisecond keeps an almost spent deadline from giving a time-out of
  // practically zero.
  return std::max(0.001, std::min(timeout, remaining));
}

// Translates two exception types and no others, so connection and socket time-out errors reach the
// caller as they were thrown.
HttpResponse RicohWebImageMonitorClient::send(HttpRequest request, double cap) {
  double timeout = request_timeout(cap);
  try {
    return bounded_request(session_, request, timeout, deadline_);
  } catch (const TimeoutError&) {
    throw RicohWimError(TIMED_OUT);
  } catch (const BoundedHttpError&) {
    throw RicohWimError(INVALID_RESPONSE);
  }
}

// Takes either a full URL, such as one from address_url(), or a path beginning with a slash, which
// is appended to origin_. An empty referer sends no header.
HttpResponse RicohWebImageMonitorClient::get(const std::string& path, HttpFields query, const std::string& referer) {
  HttpRequest request;
  request.url = path.starts_with("http") ? path : origin_ + path;
  request.query = std::move(query);
  if (!referer.empty()) request.headers = {{"Referer", referer}};
  return send(std::move(request));
}

// Joins the parts without encoding them, so a name that came from the device must be encoded by
// the caller, as the download does.
std::string RicohWebImageMonitorClient::address_url(const std::string& name) const {
  return origin_ + WIM_ADDRESS_DIR + name;
}

// Fetches the form for its token, then posts the credentials together with that token. The status
// of the opening request for "/" is not examined. token_ is set after the device has accepted, so
// a refused log-in leaves it as it was.
void RicohWebImageMonitorClient::login() {
  get("/");
  HttpResponse form = get(WIM_LOGIN_FORM_PATH, {{"redirectUrl", WIM_LOGIN_REDIRECT}});
  std::optional<std::string> token = form.status == 200 ? find_wim_token(form.text()) : std::nullopt;
  if (!token) throw RicohWimError("Could not load Web Image Monitor login form.");
  HttpRequest post;
  post.method = "POST";
  post.url = origin_ + WIM_LOGIN_PATH;
  post.form = wim_login_fields(*token, username_, password_);
  HttpResponse answer = send(std::move(post));
  if (!is_wim_login_accepted(answer, origin_)) throw RicohWimError("Web Image Monitor login was rejected.");
  token_ = token;
}

RicohWebImageMonitorClient::Page RicohWebImageMonitorClient::address_list() {
  HttpResponse list = get(WIM_ADDRESS_LIST_PATH);
  if (list.status != 200) throw RicohWimError("Could not load the Address Book page.");
  std::string text = list.text();
  // The session-limit notice can arrive with status 200, so the text is searched before the page
  // is used as an address list.
  if (to_lower(text).find("exceeds the maximum allowable limit") != std::string::npos)
    throw RicohWimError(
        "The printer has reached its Web Image Monitor user limit. Log out other Web Image Monitor sessions, then try "
        "again.");
  // A page without a token leaves the earlier one in force.
  if (auto token = find_wim_token(text)) token_ = token;
  return {list.url, text};
}

// Backup and restore both start here. The address list is loaded first because it refreshes the
// token this request must carry, and it is named as the referring page.
RicohWebImageMonitorClient::Page RicohWebImageMonitorClient::maintenance_page() {
  Page list = address_list();
  if (!token_) throw RicohWimError("Could not refresh the Web Image Monitor session token.");
  HttpResponse page = get(address_url("adrsMaintenance.cgi"), {{"mode", "BACKUP"}, {"wimToken", *token_}},
                          origin_ + WIM_ADDRESS_LIST_PATH);
  if (page.status != 200) throw RicohWimError("Could not load Address Book Maintenance.");
  std::string text = page.text();
  if (auto token = find_wim_token(text)) token_ = token;
  return {page.url, text};
}

// Takes the file name from the maintenance page, streams the file, then finishes, hashes, inspects
// and publishes it in that order. An exception at any step releases the BackupFile, whose
// destructor removes the temporary file.
RicohAddressBookBackup RicohWebImageMonitorClient::download_address_book_backup(
    const std::filesystem::path& destination_dir) {
  Page maintenance = maintenance_page();
  std::optional<std::string> control = find_download_file_name(maintenance.text);
  if (!control) throw RicohWimError("This firmware does not expose an address-book backup control.");
  std::string filename = *control;

  HttpRequest request;
  request.url = address_url("adrsFileDownload.cgi/" + percent_encode(filename));
  request.headers = {{"Referer", maintenance.url}};

  auto file = std::make_shared<BackupFile>();
  HttpStreamHandlers handlers;
  handlers.on_head = [&](const HttpResponse& head) {
    // Nothing is created on disk until the status and the declared length have passed.
    if (head.status != 200) throw RicohWimError(DOWNLOAD_FAILED);
    // A name in the header takes precedence over the one found in the page.
    if (auto disposition = head.header("Content-Disposition"))
      if (auto name = content_disposition_filename(*disposition)) filename = *name;
    if (auto length = head.header("Content-Length"); length && !trim_ascii(*length).empty()) {
      std::string digits = trim_ascii(*length);
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw RicohWimError(DOWNLOAD_SIZE_INVALID);
      // The digit count is tested first so that std::stoull cannot overflow: twelve digits fit
      // easily in 64 bits, while a much longer number would throw std::out_of_range.
      if (digits.size() > 12 || std::stoull(digits) > MAX_ADDRESS_BOOK_BACKUP_BYTES) throw RicohWimError(DOWNLOAD_TOO_LARGE);
    }
    std::filesystem::create_directories(destination_dir);
    // The device chooses the name, so its path parts are dropped to keep the file inside
    // destination_dir: "../../a.udf" becomes "a.udf".
    file->target = destination_dir / ("ricoh_" + local_timestamp() + "_" + safe_device_file_name(filename));
    // The temporary file sits beside its target, so publishing does not have to cross file
    // systems.
    file->temporary = file->target;
    file->temporary += ".tmp";
    file->open();
  };
  handlers.on_body = [&](std::string_view piece) {
    // The deadline is tested on both sides of the write: before it so that a late piece is not
    // stored, and after it because hashing and writing take time too.
    if (deadline_ && deadline_->expired()) throw RicohWimError(DOWNLOAD_TIMED_OUT);
    file->write(piece, deadline_);
    if (deadline_ && deadline_->expired()) throw RicohWimError(DOWNLOAD_TIMED_OUT);
  };

  try {
    bounded_stream(session_, request, request_timeout(), deadline_, MAX_ADDRESS_BOOK_BACKUP_BYTES, handlers);
  } catch (const TimeoutError&) {
    throw RicohWimError(DOWNLOAD_TIMED_OUT);
  } catch (const BoundedHttpError& error) {
    // Both failures arrive as the same exception type, so the message text tells them apart.
    throw RicohWimError(std::string(error.what()) == HTTP_INVALID_LENGTH_MESSAGE ? DOWNLOAD_SIZE_INVALID
                                                                                : DOWNLOAD_TOO_LARGE);
  }
  // The writer exists only if the header handler ran to its end.
  if (!file->writer) throw RicohWimError(DOWNLOAD_FAILED);
  file->writer->finish();
  // Dropping the finished writer keeps the destructor from abandoning it.
  file->writer.reset();
  std::string sha256;
  try {
    // The hash runs beside the transfer and may still be behind it, so the wait for it counts
    // against the deadline.
    sha256 = file->digest->lower_hex(deadline_);
  } catch (const TimeoutError&) {
    throw RicohWimError(DOWNLOAD_TIMED_OUT);
  }
  if (deadline_ && deadline_->expired()) throw RicohWimError(DOWNLOAD_TIMED_OUT);
  // Must come before publishing, so that a web page sent in place of the backup does not get the
  // final file name.
  if (looks_like_html_or_empty(file->head, file->size)) throw RicohWimError(DOWNLOAD_FAILED);
  publish_file(file->temporary, file->target);
  file->published = true;
  return {file->target, file->target.filename().string(), file->size, sha256};
}

// Reads the local file to its end first, so an unreadable, oversized or HTML file is refused
// before any request is sent. The maintenance page, restore page, status query and upload then
// follow in that order.
RicohAddressBookRestoreResult RicohWebImageMonitorClient::restore_address_book(const std::filesystem::path& path) {
  std::string head;
  std::uint64_t size = 0;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RicohWimError("The selected address-book backup cannot be read.");
    std::vector<char> buffer(WIM_STREAM_CHUNK_BYTES);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read usually comes up short and sets the fail bit, but gcount() still gives its
      // length: a 70,000-byte file arrives as 65,536 and then 4,464 bytes.
      std::size_t got = static_cast<std::size_t>(in.gcount());
      if (head.size() < 64) head.append(buffer.data(), std::min(got, 64 - head.size()));
      size += got;
      if (size > MAX_ADDRESS_BOOK_BACKUP_BYTES) throw RicohWimError("The selected address-book backup is too large.");
    }
    // End of file also sets the fail bit, so bad() is what marks a real read error.
    if (in.bad()) throw RicohWimError("The selected address-book backup cannot be read.");
  }
  if (looks_like_html_or_empty(head, size))
    throw RicohWimError(
        "The selected file is not a valid Ricoh address-book backup. Create a new backup before restoring.");

  Page maintenance = maintenance_page();
  // Starting from the page's own form sends the device's hidden values back to it, apart from the
  // two set below.
  std::optional<HttpFields> fields = page_form_fields(maintenance.text, "mainform");
  if (!fields) throw RicohWimError("This firmware does not expose an address-book restore control.");
  auto set_field = [&](const std::string& name, const std::string& value) {
    auto found = std::find_if(fields->begin(), fields->end(), [&](const auto& f) { return f.first == name; });
    if (found != fields->end())
      found->second = value;
    else
      fields->emplace_back(name, value);
  };
  set_field("mode", "BACKUP");
  set_field("kind", "RESTORE");

  HttpRequest restore_page;
  restore_page.method = "POST";
  restore_page.url = address_url("adrsUploadFile.cgi");
  restore_page.form = *fields;
  restore_page.headers = {{"Referer", maintenance.url}};
  HttpResponse restore = send(std::move(restore_page));
  if (restore.status != 200) throw RicohWimError("Could not load the address-book restore page.");
  if (auto token = find_wim_token(restore.text())) token_ = token;
  if (!token_) throw RicohWimError("Could not refresh the Web Image Monitor restore token.");

  HttpResponse status = get(address_url("adrsGetUploadStatus.cgi"), {{"mode", "BACKUP"}, {"kind", "RESTORE"}}, restore.url);
  if (status.status != 200) throw RicohWimError("Could not initialize the address-book restore status.");
  // The file is sent only once the status answer contains this word, in upper or lower case.
  if (to_lower(status.text()).find("uploadexec") == std::string::npos)
    throw RicohWimError("The printer did not initialize the address-book restore upload.");

  HttpRequest upload;
  upload.method = "POST";
  upload.url = address_url("adrsFileUpload.cgi");
  upload.headers = {{"Referer", restore.url}};
  upload.multipart = HttpMultipart{{{"wimToken", *token_},
                                    {"mode", "BACKUP"},
                                    {"kind", "RESTORE"},
                                    {"wayTo", ""},
                                    {"wayFrom", "adrsMaintenance.cgi"},
                                    {"pageSpecifiedIn", ""},
                                    {"pageNumberIn", ""},
                                    {"mainteKey", ""}},
                                   {{"restoreFile", path.filename().string(), path, "application/octet-stream"}}};
  HttpResponse answer = send(std::move(upload));
  if (answer.status >= 400) throw RicohWimError("Address-book restore was rejected by the printer.");
  // A status below 400 is not yet success, since the device can report the failure in the page
  // itself. Tags are removed first so that markup inside the sentence cannot hide it.
  if (auto failure = find_restore_failure(visible_page_text(answer.text()))) throw RicohWimError(*failure);
  return {true, "Address-book restore accepted by the printer."};
}

// An exception leaving a noexcept function would end the program, so everything is caught here.
// The cap of 5 seconds keeps a device that does not answer from holding up the caller for longer.
void RicohWebImageMonitorClient::logout() noexcept {
  try {
    HttpRequest request;
    request.url = origin_ + WIM_LOGOUT_PATH;
    send(std::move(request), 5.0);
  } catch (...) {
  }
}

}  // namespace quorvan
