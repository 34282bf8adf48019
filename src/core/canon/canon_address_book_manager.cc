/*
 * Changes a device's address book by downloading it, editing the downloaded text and uploading the
 * result, because the edit is made here on the exported file. create_or_update_entry runs the
 * stages in a fixed order: connecting sets base_url_, which the later page lookups resolve
 * against, and the export stores the list id that the import sends back. Requests go through send,
 * which checks the target's origin and cuts the timeout to the time left before the deadline. Most
 * stage failures come back as empty values or false, and the workflow turns them into a result
 * with a message and a stage name.
 */
#include "core/canon/canon_address_book_manager.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/canon/ascii_text.h"
#include "core/canon/canon_csv_address_book.h"
#include "core/canon/canon_errors.h"
#include "core/canon/canon_ldif_address_book.h"
#include "core/canon/canon_remote_ui_pages.h"
#include "core/canon/canon_url.h"
#include "core/machine_center/machine_profile.h"
#include "core/device/smb_destination.h"
#include "core/strict_json.h"
#include "core/timeout_error.h"
#include "core/unicode_text.h"
#include "core/uuid.h"
#include "platform/synced_file.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

// Paths tried in order by open_address_lists_page, resolved against base_url_. The second is used
// when the first cannot be fetched, has no address-lists link, or its link does not lead to an
// address-lists page.
constexpr const char* ADDRESS_PAGE_CANDIDATES[] = {"/address", "/rps/nativetop.cgi?RUIPNxBundle=&CorePGTAG=PGTAG_ADR_USR"};
// Pairs of form field names for the user and the password. login posts the same two credentials
// under one pair after another until an answer is not a rejection, so the order here is the order
// of attempts on the device.
constexpr std::pair<const char*, const char*> LOGIN_LAYOUTS[] = {{"username", "password"},
                                                                  {"user_name", "password"},
                                                                  {"userid", "password"},
                                                                  {"deptid", "pin"},
                                                                  {"system_manager_id", "system_manager_pin"}};
// The whole set of statuses that count as an accepted upload. 302 is included, so a redirect
// answer passes, while 301 or 206 does not.
constexpr long IMPORT_ACCEPTED[] = {200, 201, 202, 204, 302};
constexpr const char* LOGIN_LIMIT_MESSAGE =
    "Canon Remote UI refused login because the maximum number of users is exceeded.";

std::string milliseconds_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool import_accepted(long status) {
  return std::find(std::begin(IMPORT_ACCEPTED), std::end(IMPORT_ACCEPTED), status) != std::end(IMPORT_ACCEPTED);
}

// Only the text is lowered, so the term must already be in lower case. "ASUBINEX.CGI" matches the
// term "asubinex.cgi", but a term with a capital ASCII letter would never match.
bool contains_ci(std::string_view text, std::string_view term) { return ascii_lower(text).find(term) != std::string::npos; }

std::string status_text(long status) { return std::to_string(status); }

// A private file holding `content` for a multipart upload; removed when it goes out of scope.
class UploadFile {
 public:
  // Writes the content out completely before the constructor returns, so path() names a finished
  // file. The random part of the name keeps simultaneous uploads from sharing a file, and the
  // permissions limit it to the owner because it holds a whole address book.
  explicit UploadFile(std::string_view content) {
    std::filesystem::path directory = std::filesystem::temp_directory_path();
    std::string random = Uuid::random().text();
    random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
    path_ = directory / ("quorvan-canon-upload-" + random + ".tmp");
    SyncedFileWriter writer(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, true);
    try {
      writer.write(content);
      writer.finish();
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the partial file
      // has to be removed here. The writer is abandoned first, then the file is deleted and the
      // error passed on.
      writer.abandon();
      remove_file_quietly(path_);
      throw;
    }
  }
  ~UploadFile() { remove_file_quietly(path_); }
  // A copy would delete the same file a second time, possibly while the other object still needs
  // it for a request.
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

// session_ reads connection_.verify_tls in its initializer. This works because connection_ is
// declared before session_ in the class, and members are initialized in declaration order.
CanonAddressBookManager::CanonAddressBookManager(DeviceConnection connection,
                                                 std::optional<std::filesystem::path> backup_directory,
                                                 std::optional<HttpSession> session, std::optional<Deadline> deadline)
    : connection_(std::move(connection)),
      session_(session ? *session : HttpSession(connection_.verify_tls)),
      deadline_(std::move(deadline)) {
  if (!validate_device_host(connection_.host)) throw ValueError("Canon device IP/hostname is invalid.");
  // Trimmed before anything uses it: the backup directory below, the URLs built in
  // connect_remote_ui and the comparison in check_origin all take the host from here.
  connection_.host = std::string(trim_ascii(connection_.host));
  backup_directory_ = backup_directory ? *backup_directory : machine_address_book_dir(connection_.host) / "backups";
}

// ---- requests ---------------------------------------------------------------------------------

void CanonAddressBookManager::check_origin(const std::string& url) const {
  CanonOrigin origin = canon_url_origin(url);
  const std::string& pinned = !base_url_.empty() ? base_url_ : candidate_origin_;
  if (!pinned.empty()) {
    CanonOrigin expected = canon_url_origin(pinned);
    if (origin.scheme != expected.scheme || origin.host != expected.host || origin.port != expected.port)
      throw CanonOriginError("Canon request URL does not match the selected printer origin.");
    return;
  }
  // With nothing pinned yet either scheme is allowed, but only on port 443 for https or 80 for any
  // other scheme. The configured host is lowered for the comparison, so its capitals do not
  // matter.
  int default_port = origin.scheme == "https" ? 443 : 80;
  if (origin.host != ascii_lower(connection_.host) || origin.port != default_port)
    throw CanonOriginError("Canon request URL does not match the selected printer.");
}

// Common exit for page fetches, form posts and uploads. The origin is checked before any time or
// network is spent, and the cap bounds the size of the answer.
HttpResponse CanonAddressBookManager::send(HttpRequest request, double stage_seconds, std::uint64_t cap) {
  check_origin(request.url);
  double timeout = stage_seconds;
  if (deadline_) {
    double remaining = deadline_->remaining();
    if (remaining <= 0.0) throw TimeoutError(CANON_TIMEOUT_MESSAGE);
    // The shorter of the stage limit and the time left wins: a 10 second stage with 3.5 seconds
    // left waits 3.5. The floor of 0.001 keeps a tiny remainder from becoming a timeout of
    // practically zero.
    timeout = std::max(0.001, std::min(stage_seconds, remaining));
  }
  try {
    return bounded_request(session_, request, HttpTimeout(timeout), deadline_, cap);
  } catch (const BoundedHttpError& error) {
    // Both causes arrive as the same exception type, so the message text is what tells a bad
    // Content-Length from a body over the cap. Changing that constant's use in the HTTP layer
    // would change which error is reported here.
    if (std::string_view(error.what()) == HTTP_INVALID_LENGTH_MESSAGE)
      throw CanonResponseTooLarge("Canon response has an invalid Content-Length.");
    throw CanonResponseTooLarge("Canon response exceeded the permitted size.");
  }
}

HttpResponse CanonAddressBookManager::get(const std::string& url, double stage_seconds, std::uint64_t cap,
                                          const std::string& referer) {
  HttpRequest request;
  request.url = url;
  // An empty referer means that no Referer header is sent at all, rather than an empty one.
  if (!referer.empty()) request.headers.emplace_back("Referer", referer);
  return send(std::move(request), stage_seconds, cap);
}

HttpResponse CanonAddressBookManager::post_form(const std::string& url, HttpFields fields, double stage_seconds,
                                                const std::string& referer, std::uint64_t cap) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.form = std::move(fields);
  if (!referer.empty()) request.headers.emplace_back("Referer", referer);
  return send(std::move(request), stage_seconds, cap);
}

// Turns a reference found in a page into an absolute URL, or throws when that is impossible. The
// result may still point to another origin; that is decided later, when send calls check_origin.
std::string CanonAddressBookManager::resolve(const std::string& base, const std::string& reference) const {
  std::optional<std::string> url = resolve_canon_url(base, reference);
  if (!url) throw CanonOriginError("Canon request URL is invalid.");
  return *url;
}

// ---- connecting -------------------------------------------------------------------------------

std::optional<std::string> CanonAddressBookManager::try_candidate(const std::string& url, bool after_tls_retry,
                                                                  std::vector<std::string>& failures) {
  HttpResponse page = get(url, CANON_PAGE_SECONDS);
  std::string text = page.text();
  if (std::optional<std::string> target = meta_refresh_target(text)) {
    try {
      std::string next = resolve(page.url, *target);
      logger().info("Following Canon Remote UI redirect to " + next);
      // The answer goes into its own variable first, so when this request throws, page and text
      // still belong to the same response and can be judged together below.
      HttpResponse refreshed = get(next, CANON_PAGE_SECONDS);
      page = std::move(refreshed);
      text = page.text();
    } catch (const HttpClientError&) {
      // The first page stays the one judged.
    }
  }
  // Tested before the Remote UI check, so a device that is merely full is reported with advice to
  // close sessions and is not taken as connected.
  if (is_login_limit_page(text)) {
    failures.push_back(page.url +
                       " says the Canon Remote UI maximum number of users is exceeded. Close other Remote UI "
                       "browser/app sessions or wait a few minutes, then retry.");
    return std::nullopt;
  }
  // Any status below 500 will do as long as the content fits, so a login page sent with 401 or 403
  // still identifies the device.
  if (page.status < 500 && looks_like_remote_ui(text)) {
    // Pins the root that was tried, not the address of a page reached through a refresh. From here
    // on check_origin holds requests to this scheme, host and port.
    base_url_ = candidate_origin_;
    logger().success("Canon Remote UI detected at " + page.url);
    return text;
  }
  failures.push_back(page.url + " returned HTTP " + status_text(page.status) +
                     (after_tls_retry ? " after TLS retry" : "") + " but did not look like Canon Remote UI");
  return std::nullopt;
}

// Tries both schemes on the host's root and returns the text of the first page that qualifies. On
// failure it returns an empty string and joins the reasons from both schemes into
// last_connection_error_, separated by "; ".
std::string CanonAddressBookManager::connect_remote_ui() {
  std::vector<std::string> schemes = {"https", "http"};
  // Plain http goes first only when use_https equals false. The setting changes the order, not the
  // set of schemes, so the other one is still tried after a failure.
  if (connection_.use_https == false) schemes = {"http", "https"};
  std::vector<std::string> failures;
  for (const std::string& scheme : schemes) {
    std::string url = scheme + "://" + connection_.host + "/";
    // Must be set before the request, since check_origin reads it while base_url_ is empty and
    // try_candidate copies it into base_url_. It is cleared on every way out of this function.
    candidate_origin_ = url;
    try {
      try {
        if (auto text = try_candidate(url, false, failures)) {
          candidate_origin_.clear();
          return *text;
        }
      } catch (const HttpCertificateError&) {
        logger().warn("Canon Remote UI uses a certificate that could not be verified; retrying with verification disabled.");
        session_.set_verify_tls(false);
        try {
          if (auto text = try_candidate(url, true, failures)) {
            candidate_origin_.clear();
            return *text;
          }
        } catch (const HttpClientError&) {
          failures.push_back(url + " TLS retry failed");
        }
      }
    } catch (const HttpSocketTimeoutError&) {
      failures.push_back(url + " timed out");
    } catch (const HttpConnectionError&) {
      failures.push_back(url + " connection refused or host unreachable");
    } catch (const HttpClientError& error) {
      // The specific handlers come before this general one, so timeouts and refused connections
      // get their own wording. After any of these the loop goes on to the next scheme.
      failures.push_back(url + " failed: " + error.what());
    } catch (...) {
      // Other exceptions end the search instead of moving on to the next scheme. The candidate is
      // cleared first so that it cannot stay behind as the pinned origin.
      candidate_origin_.clear();
      throw;
    }
  }
  candidate_origin_.clear();
  std::string joined;
  for (const auto& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
  last_connection_error_ = joined.empty() ? "No HTTP/HTTPS response from the printer." : joined;
  return {};
}

// ---- login and model --------------------------------------------------------------------------

bool CanonAddressBookManager::login(const std::string& html) {
  if (is_login_limit_page(html)) {
    logger().error(LOGIN_LIMIT_MESSAGE);
    return false;
  }
  if (is_session_usable(html)) {
    logger().success("Canon Remote UI session is already available.");
    return true;
  }
  // Guest access applies only when both values are empty. A password without a user name, as with
  // a PIN, is still posted.
  if (connection_.username.empty() && connection_.password.empty()) {
    logger().warn("No Canon admin credentials supplied; continuing as guest where Remote UI permits it.");
    return true;
  }
  std::string login_url = resolve(base_url_, login_reference(html).value_or("/login"));
  for (const auto& [user_field, password_field] : LOGIN_LAYOUTS) {
    HttpResponse answer;
    try {
      answer = post_form(login_url, {{user_field, connection_.username}, {password_field, connection_.password}},
                         CANON_PAGE_SECONDS, "");
    } catch (const HttpClientError&) {
      // A failed request counts against this layout only; the next one is still tried.
      continue;
    }
    std::string text = answer.text();
    // Checked before the rejection test because other field names cannot help when the device has
    // no free session, so the remaining layouts are skipped.
    if (is_login_limit_page(text)) {
      logger().error(LOGIN_LIMIT_MESSAGE);
      return false;
    }
    if (!is_login_rejected(answer.status, text)) {
      logger().success("Canon Remote UI login accepted for user '" + connection_.username + "'.");
      return true;
    }
  }
  logger().error("Canon Remote UI login failed for user '" + connection_.username + "'.");
  return false;
}

std::string CanonAddressBookManager::detect_model_name(const std::string& html) const {
  return detect_canon_model_name(html);
}

// ---- pages ------------------------------------------------------------------------------------

std::optional<CanonAddressListsPage> CanonAddressBookManager::open_address_lists_page() {
  for (const char* candidate : ADDRESS_PAGE_CANDIDATES) {
    std::string candidate_url = resolve(base_url_, candidate);
    HttpResponse page;
    try {
      page = get(candidate_url, CANON_ADDRESS_SECONDS);
    } catch (const HttpClientError&) {
      continue;
    }
    std::string text = page.text();
    if (is_login_limit_page(text)) {
      logger().error("Canon Remote UI refused address-book access because the maximum number of users is exceeded.");
      return std::nullopt;
    }
    std::optional<std::string> reference = address_lists_reference(text);
    if (!reference) continue;
    try {
      std::string link = resolve(page.url, *reference);
      // Sends the address page as the referer, as a browser following the link would.
      HttpResponse lists = get(link, CANON_ADDRESS_SECONDS, MAX_CANON_HTML_BYTES, page.url);
      std::string lists_text = lists.text();
      if (is_address_lists_page(lists.status, lists_text)) {
        logger().success("Canon address list import/export page detected at " + lists.url);
        return CanonAddressListsPage{lists.url, lists_text};
      }
    } catch (const HttpClientError&) {
      continue;
    }
  }
  return std::nullopt;
}

// A direct link in the connected page wins, and only without one are further pages requested.
// export_backup later tells the two kinds apart by looking for "asubinex.cgi" in the URL.
std::optional<std::string> CanonAddressBookManager::find_address_book_export_url(const std::string& html) {
  if (auto link = find_link(html_links(html), {"export", "address"})) return resolve(base_url_, *link);
  if (auto page = open_address_lists_page()) return page->url;
  return std::nullopt;
}

std::optional<std::string> CanonAddressBookManager::find_address_book_import_url(const std::string& html) {
  if (auto link = find_link(html_links(html), {"import", "address"})) return resolve(base_url_, *link);
  if (auto page = open_address_lists_page()) return page->url;
  return std::nullopt;
}

// ---- export -----------------------------------------------------------------------------------

std::string CanonAddressBookManager::save_backup_file(const std::string& filename, const std::string& content) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::filesystem::create_directories(backup_directory_);
  std::filesystem::path target = backup_directory_ / canon_backup_filename(connection_.host, local, filename);
  std::string random = Uuid::random().text();
  random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
  std::filesystem::path temporary = target;
  // The temporary file is placed beside the target, in the same directory, with a random part that
  // keeps two runs apart: "book.csv" becomes "book.csv.", 32 hex digits and ".tmp".
  temporary += "." + random + ".tmp";
  try {
    SyncedFileWriter writer(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, true);
    writer.write(content);
    writer.finish();
    publish_file(temporary, target);
  } catch (...) {
    remove_file_quietly(temporary);
    throw;
  }
  return target.string();
}

// Follows the pages in the order they build on one another: the lists page, then a preparation
// form whose answer may hold a token, then the download carrying that token. Failures are logged
// and returned as an export with empty content.
CanonExport CanonAddressBookManager::export_address_lists(const std::string& export_url,
                                                          const CanonAddressBookEntry& entry, bool save_backup) {
  try {
    std::string id = canon_address_list_id(entry.address_list, last_address_list_id_);
    // Remembered because import_address_book sends it as "AID", so the upload goes to the list
    // that was exported. It is also the fallback passed along for a later entry.
    last_address_list_id_ = id;
    HttpResponse lists = get(export_url, CANON_ADDRESS_SECONDS);
    HttpResponse preparation = post_form(resolve(lists.url, "cimport.cgi"),
                                         {{"PASSWD", "0"}, {"PageFlag", "c_topiae.tpl"}, {"AMOD", ""}, {"Dummy", milliseconds_now()}},
                                         CANON_ADDRESS_SECONDS, export_url);
    std::string token = hidden_token(preparation.text());
    HttpFields fields = {{"AID", id},         {"ASEC", "2"},     {"ACLS", "3"},
                         {"ENC_MODE", "0"},   {"ENC_FILE", ""},  {"PASSWD", ""},
                         {"PageFlag", ""},    {"AMOD", ""},      {"ERR_PG_KIND_FLG", "Adress_Export"},
                         {"Dummy", milliseconds_now()}};
    // A page without a token is not an error; the field is then left out rather than sent empty.
    if (!token.empty()) fields.emplace_back("Token", token);
    // The larger cap is given here because an address book may exceed the default for pages: 32
    // MiB against 1 MiB.
    HttpResponse exported = post_form(resolve(lists.url, "abook.csv"), std::move(fields), CANON_EXPORT_SECONDS,
                                      preparation.url, MAX_CANON_EXPORT_BYTES);
    if (is_login_limit_page(exported.text())) {
      logger().error("Canon CSV export failed because the Remote UI login limit was reached.");
      return {};
    }
    // A status of 200 alone is not enough, since an HTML page can carry it too. The answer must be
    // declared as CSV or mention "objectclass" within its first 512 bytes, in any case of letters,
    // as LDIF does.
    bool csv_type = contains_ci(exported.header("Content-Type").value_or(""), "csv");
    bool ldif_body = contains_ci(std::string_view(exported.body).substr(0, 512), "objectclass");
    if (exported.status != 200 || (!csv_type && !ldif_body)) {
      logger().error("Canon CSV export failed (HTTP " + status_text(exported.status) + ").");
      return {};
    }
    CanonExport result{"", std::move(exported.body), "address_list_" + id + ".csv"};
    if (save_backup) {
      result.backup_path = save_backup_file(result.filename, result.content);
      logger().success("Canon address list CSV backup saved: " + result.backup_path);
    }
    return result;
  } catch (const std::runtime_error& error) {
    logger().error(std::string("Canon CSV export failed: ") + error.what());
    return {};
  }
}

// Single download from a direct link. An empty body is refused even with status 200, because
// callers read empty content as failure.
CanonExport CanonAddressBookManager::export_direct(const std::string& export_url, bool save_backup) {
  try {
    HttpResponse exported = get(export_url, CANON_EXPORT_SECONDS, MAX_CANON_EXPORT_BYTES);
    if (exported.status != 200 || exported.body.empty()) {
      logger().error("Canon backup export failed (HTTP " + status_text(exported.status) + ").");
      return {};
    }
    CanonExport result{"", std::move(exported.body),
                       canon_export_filename(exported.header("Content-Disposition"), exported.url)};
    if (save_backup) {
      result.backup_path = save_backup_file(result.filename, result.content);
      logger().success("Canon address book backup saved: " + result.backup_path);
    }
    return result;
  } catch (const std::runtime_error& error) {
    logger().error(std::string("Could not save Canon backup: ") + error.what());
    return {};
  }
}

CanonExport CanonAddressBookManager::export_backup(const std::string& export_url, const CanonAddressBookEntry& entry,
                                                   bool save_backup) {
  if (contains_ci(export_url, "asubinex.cgi")) return export_address_lists(export_url, entry, save_backup);
  return export_direct(export_url, save_backup);
}

std::string CanonAddressBookManager::update_exported_address_book(const std::string& content, const std::string& ext,
                                                                  const CanonAddressBookEntry& entry,
                                                                  bool overwrite) const {
  // Everything but "ldif" goes to the CSV editor, so the caller has to filter the formats first.
  // The overwrite flag reaches only the CSV editor; LDIF entries are appended.
  if (ext == "ldif") return append_canon_ldif_address_book(content, entry);
  return update_canon_csv_address_book(content, entry, overwrite);
}

// ---- import and verification ------------------------------------------------------------------

bool CanonAddressBookManager::import_address_book(const std::string& import_url, const std::string& content,
                                                  const std::string& filename) {
  bool address_lists = contains_ci(import_url, "asubinex.cgi");
  // Declared outside the try blocks so that the file exists until the function returns, which
  // covers sending the request that names its path. The optional lets a failed creation be caught
  // and logged on its own.
  std::optional<UploadFile> upload;
  try {
    upload.emplace(content);
  } catch (const std::runtime_error& error) {
    logger().error(std::string(address_lists ? "Canon CSV import request failed: " : "Canon import request failed: ") +
                   error.what());
    return false;
  }
  if (address_lists) {
    try {
      // The import has its own preparation step: the same form as for the export but with page
      // flag "c_topiai.tpl" instead of "c_topiae.tpl". Its token is the one to send, not the token
      // from the export.
      HttpResponse preparation = post_form(resolve(import_url, "cimport.cgi"),
                                           {{"PASSWD", "0"}, {"PageFlag", "c_topiai.tpl"}, {"AMOD", ""}, {"Dummy", milliseconds_now()}},
                                           CANON_ADDRESS_SECONDS, import_url);
      std::string preparation_text = preparation.text();
      if (is_login_limit_page(preparation_text)) {
        logger().error("Canon CSV import failed because the Remote UI login limit was reached.");
        return false;
      }
      std::string token = hidden_token(preparation_text);
      HttpMultipart multipart;
      multipart.fields = {{"AID", last_address_list_id_.empty() ? "1" : last_address_list_id_},
                          {"ASEC", "2"},
                          {"ACLS", "3"},
                          {"PASSWD", ""},
                          {"PageFlag", ""},
                          {"AMOD", ""},
                          {"Dummy", milliseconds_now()}};
      if (!token.empty()) multipart.fields.emplace_back("Token", token);
      multipart.files.push_back({"FILE", filename, upload->path(), "text/csv"});
      HttpRequest request;
      request.method = "POST";
      request.url = resolve(import_url, "abook.csv");
      request.multipart = std::move(multipart);
      request.headers.emplace_back("Referer", preparation.url);
      HttpResponse answer = send(std::move(request), CANON_IMPORT_SECONDS);
      // A page saying the user limit is reached can come with an accepted status, so the text is
      // checked as well.
      if (import_accepted(answer.status) && !is_login_limit_page(answer.text())) {
        logger().success("Canon address list CSV import submitted (HTTP " + status_text(answer.status) + ").");
        return true;
      }
      logger().error("Canon CSV import failed (HTTP " + status_text(answer.status) + ").");
      return false;
    } catch (const HttpClientError& error) {
      logger().error(std::string("Canon CSV import request failed: ") + error.what());
      return false;
    }
  }
  try {
    HttpRequest request;
    request.method = "POST";
    request.url = import_url;
    request.multipart = HttpMultipart{{}, {{"file", filename, upload->path(), "application/octet-stream"}}};
    HttpResponse answer = send(std::move(request), CANON_IMPORT_SECONDS);
    if (import_accepted(answer.status)) {
      logger().success("Canon address book import submitted (HTTP " + status_text(answer.status) + ").");
      return true;
    }
    logger().error("Canon import failed (HTTP " + status_text(answer.status) + ").");
    return false;
  } catch (const HttpClientError& error) {
    logger().error(std::string("Canon import request failed: ") + error.what());
    return false;
  }
}

// Exports the book again, without a backup, and looks for the display name in it. A non-empty
// export settles the answer either way; the root page is searched for the name only when no lists
// page or content was obtained.
bool CanonAddressBookManager::verify_entry(const CanonAddressBookEntry& entry) {
  if (std::optional<CanonAddressListsPage> page = open_address_lists_page()) {
    CanonExport exported = export_backup(page->url, entry, false);
    if (!exported.content.empty()) {
      if (canon_csv_contains_entry(exported.content, entry.display_name)) {
        logger().success("Verified Canon address book entry '" + entry.display_name + "' in exported list.");
        return true;
      }
      logger().error("Canon address book export did not contain '" + entry.display_name + "' after import.");
      return false;
    }
  }
  try {
    HttpResponse root = get(resolve(base_url_, "/"), CANON_PAGE_SECONDS);
    return to_lower(root.text()).find(to_lower(entry.display_name)) != std::string::npos;
  } catch (const HttpClientError&) {
    return false;
  }
}

// ---- workflow ---------------------------------------------------------------------------------

CanonAddressBookResult CanonAddressBookManager::create_or_update_entry(const CanonAddressBookEntry& entry, bool backup,
                                                                       bool overwrite) {
  CanonAddressBookResult result;
  // Runs before any request, so an entry that cannot be written throws without the device being
  // contacted.
  entry.validate();
  logger().info("Canon entry requested: " + write_compact_json(entry.log_form()));

  std::string html = connect_remote_ui();
  if (html.empty()) {
    result.message =
        "Cannot reach Canon Remote UI. Windows SMB setup is complete, but the Canon address book entry could not be "
        "added automatically. Details: " +
        (last_connection_error_.empty() ? std::string("No Canon Remote UI response was detected.") : last_connection_error_);
    result.workflow = "remote_ui_unreachable";
    return result;
  }

  result.model_name = detect_model_name(html);
  // The profile is logged and returned to the caller; the steps below do not branch on it.
  // Profiles given through set_model_profiles take precedence.
  result.profile = profiles_ ? select_canon_profile(result.model_name, *profiles_) : select_canon_profile(result.model_name);
  logger().info("Canon model detected: " + result.model_name + "; profile=" + result.profile->remote_ui_type +
                "; strategy=" + result.profile->implementation_strategy);

  if (!login(html)) {
    result.message = "Login failed. Check System Manager ID/admin credentials.";
    result.workflow = "login";
    return result;
  }

  std::optional<std::string> export_url = find_address_book_export_url(html);
  if (!export_url) {
    result.message =
        "Address book import/export page was not detected for this Canon model. Manual Remote UI registration or a "
        "model-specific selector module is required.";
    logger().warn(result.message);
    result.workflow = "manual_required";
    return result;
  }

  CanonExport exported = export_backup(*export_url, entry, backup);
  // Without the current content there is nothing to edit, and an upload could not be based on the
  // entries already in the device.
  if (exported.content.empty()) {
    result.message = "Could not export Canon address book. Update aborted.";
    result.workflow = "export";
    return result;
  }
  if (backup && exported.backup_path.empty()) {
    result.message = "Could not save Canon address book backup. Update aborted.";
    result.workflow = "backup";
    return result;
  }

  std::string ext = detect_address_book_format(exported.filename, exported.content);
  result.backup_path = exported.backup_path;
  logger().info("Canon exported address book format detected: " + (ext.empty() ? std::string("unknown") : ext));
  // Stops before the edit, because update_exported_address_book would treat any other format as
  // CSV. A backup already written stays on disk and its path is in the result.
  if (ext != "csv" && ext != "ldif") {
    result.message = "Canon export format '." + (ext.empty() ? std::string("unknown") : ext) +
                     "' is backed up but not safely writable yet. Collect this backup as a fixture for a "
                     "model-specific implementation.";
    logger().warn(result.message);
    result.workflow = "unsupported_format";
    return result;
  }

  std::string updated = update_exported_address_book(exported.content, ext, entry, overwrite);
  // When no import page is found the export URL is used again, since the address-lists page serves
  // both directions.
  std::string import_url = find_address_book_import_url(html).value_or(*export_url);
  if (!import_address_book(import_url, updated, "address_book_updated." + ext)) {
    result.message = "Canon address book import failed.";
    result.workflow = "import";
    return result;
  }
  // An accepted upload is not yet a success. On this failure the device may already have changed,
  // and the result still carries the backup path.
  if (!verify_entry(entry)) {
    result.message = "Import completed but verification failed.";
    result.workflow = "verify";
    return result;
  }
  result.success = true;
  result.message = "Canon address book entry saved successfully.";
  result.workflow = "import_export";
  return result;
}

}  // namespace quorvan
