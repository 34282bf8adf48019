/*
 * Saves a scan-to-SMB entry in the printer's web address book and confirms it by reading the book
 * again. configure_pantum_scan checks the arguments before any request goes out, then builds one
 * device object that carries the session, author header and deadline through the whole exchange.
 * write_destination reads, decides, posts and reads back in that order, stopping at the first
 * failure code. Timeouts, HTTP errors and address-book errors travel as exceptions and become a
 * device error at the outer level, except BoundedHttpError, which is rethrown.
 */
#include "core/pantum/pantum_scan_destination.h"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "core/pantum/pantum_address_book.h"
#include "core/snmp/printer_health.h"
#include "core/timeout_error.h"
#include "core/unicode_text.h"
#include "platform/network_address.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

constexpr std::size_t MAX_NAME_PART = 63;

PantumResult failure(const char* code) { return {false, code}; }

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_server_name(std::string_view server) {
  // Anything the C resolver reads as an address (dotted quads with leading zeros, hex or plain
  // numbers) must pass as a strict address, so no spelling of a public address gets through.
  if (is_lenient_ipv4_text(server)) return is_device_address(std::string(server));
  // The 63-character limit covers the whole name, dots included, not each label. The first
  // character must be a letter or digit, so "-nas" fails while "nas-2.local" passes.
  if (server.empty() || server.size() > MAX_NAME_PART || !is_ascii_alnum(server.front())) return false;
  return std::all_of(server.begin(), server.end(), [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; });
}

// Unlike server names, shares may also hold underscores and spaces after the first character:
// "Scans 2" passes, while "scan$" fails on the dollar sign.
bool is_share_name(std::string_view share) {
  if (share.empty() || share.size() > MAX_NAME_PART || !is_ascii_alnum(share.front())) return false;
  return std::all_of(share.begin(), share.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '-' || c == ' '; });
}

struct SmbTarget {
  std::string server;
  std::string share;
};

// \\server\share with nothing further.
std::optional<SmbTarget> parse_smb_target(std::string_view path) {
  if (path.substr(0, 2) != "\\\\") return std::nullopt;
  // The prefix test above ensures that at least two characters exist here. For \\nas\scans the
  // rest is nas\scans, the separator is at 3, and the parts are nas and scans.
  std::string_view rest = path.substr(2);
  std::size_t slash = rest.find('\\');
  if (slash == std::string_view::npos) return std::nullopt;
  SmbTarget target{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  // A further separator means a subfolder or a trailing backslash, and both are refused.
  if (target.share.find('\\') != std::string::npos) return std::nullopt;
  if (!is_server_name(target.server) || !is_share_name(target.share)) return std::nullopt;
  return target;
}

// Length is counted in code points, not bytes, and text whose length cannot be determined fails.
// No minimum is set here; pantum_request_problem rejects empty values beforehand.
bool is_printable_up_to(std::string_view text, std::size_t maximum) {
  auto length = code_point_length(text);
  return length && *length <= maximum && is_printable_text(text);
}

// Carries one workflow's requests: origin, headers, per-request timeout.
class PantumDevice {
 public:
  PantumDevice(HttpSession& session, const PantumScanRequest& request, const Deadline& deadline)
      : session_(session),
        origin_("http://" + request.printer_ip),
        author_(pantum_author_header(request.admin_username, request.admin_password)),
        deadline_(deadline) {}

  HttpResponse send(HttpRequest request) {
    // Each request takes its time from the shared deadline: with 25 seconds left the timeout is
    // 10, with 3 left it is 3. An expired deadline throws before anything is sent.
    double left = deadline_.remaining();
    if (left <= 0.0) throw TimeoutError(PANTUM_TIMEOUT_MESSAGE);
    request.headers = {{"author", author_}, {"Connection", "close"}};
    return bounded_request(session_, request, HttpTimeout(std::min(PANTUM_REQUEST_SECONDS, left)), deadline_);
  }

  // The address book, or the failure code of the read.
  std::variant<std::vector<PantumAddressBookEntry>, const char*> read_book() {
    HttpRequest request;
    request.url = origin_ + PANTUM_ADDRESS_BOOK_PATH;
    HttpResponse response = send(std::move(request));
    if (response.status == 401 || response.status == 403) return PANTUM_AUTH_FAILED;
    if (response.status != 200) return PANTUM_DEVICE_ERROR;
    return parse_pantum_address_book(response.text());
  }

  // nullptr when the device acknowledged the write, else the failure code.
  const char* write_property(const std::string& property, const std::string& value) {
    HttpRequest request;
    request.method = "POST";
    request.url = origin_ + PANTUM_SET_PROPERTIES_PATH;
    // The value is sent as given, so it must already be encoded; write_destination passes the
    // output of encode_pantum_entry.
    request.body = property + "=" + value;
    request.omitted_headers = {"Content-Type"};
    HttpResponse response = send(std::move(request));
    if (response.status == 401 || response.status == 403) return PANTUM_AUTH_FAILED;
    // Status 200 alone does not count as saved; the body must also pass the acknowledgement check.
    if (response.status != 200 || !is_pantum_save_acknowledged(response.text())) return PANTUM_SAVE_FAILED;
    return nullptr;
  }

 private:
  HttpSession& session_;
  std::string origin_;
  std::string author_;
  Deadline deadline_;
};

PantumResult write_destination(PantumDevice& device, const PantumScanRequest& request, const SmbTarget& target) {
  UILogger& log = logger();
  log.info("Reading the Pantum address book.");
  auto read = device.read_book();
  if (auto* code = std::get_if<const char*>(&read)) return failure(*code);
  const auto& book = std::get<std::vector<PantumAddressBookEntry>>(read);

  // Names are compared case-folded, so "Office" and "office" are duplicates, and the first match
  // in book order is the one replaced.
  std::string folded_name = case_fold(request.entry_name);
  auto match = std::find_if(book.begin(), book.end(),
                            [&](const PantumAddressBookEntry& entry) { return case_fold(entry.name) == folded_name; });
  bool has_match = match != book.end();
  // Checked before capacity, so a full book with a matching name reports the duplicate first. If
  // both flags are set, replacing wins, and it is allowed in a full book because it needs no new
  // slot.
  if (has_match && !request.replace_duplicate && !request.force_add_duplicate) return failure(PANTUM_DUPLICATE_NAME);
  bool replacing = has_match && request.replace_duplicate;
  if (book.size() >= PANTUM_ADDRESS_BOOK_CAPACITY && !replacing) return failure(PANTUM_ADDRESS_BOOK_FULL);

  // A replacement keeps the matched entry's number; a new entry takes the current count, so a book
  // of 5 entries gives number 5.
  auto record = replacing ? parse_pantum_record_number(match->record_id)
                          : parse_pantum_record_number(std::to_string(book.size()));
  if (!record) return failure(PANTUM_DEVICE_ERROR);

  PantumEntryValues values;
  values.name = request.entry_name;
  values.addr = target.server;
  values.path = "/" + target.share;
  values.user = request.username;
  values.pswd = request.password;
  log.info(replacing ? "Replacing Pantum address-book record " + std::to_string(*record) + "."
                     : "Adding Pantum address-book record " + std::to_string(*record) + ".");
  // Once this post is accepted, a failure in the read-back below is reported without undoing the
  // entry on the device.
  if (const char* code = device.write_property(pantum_property_name(*record, replacing), encode_pantum_entry(values)))
    return failure(code);

  log.info("Reading the Pantum address book back.");
  auto again = device.read_book();
  if (auto* code = std::get_if<const char*>(&again)) return failure(*code);
  const auto& written = std::get<std::vector<PantumAddressBookEntry>>(again);
  bool found = std::any_of(written.begin(), written.end(),
                           [&](const PantumAddressBookEntry& entry) { return holds_values(entry, values); });
  if (!found) return failure(PANTUM_READBACK_FAILED);
  return {true, PANTUM_OK};
}

}  // namespace

std::string pantum_request_problem(const PantumScanRequest& request) {
  if (!is_device_address(request.printer_ip)) return PANTUM_INVALID_REQUEST;
  if (!parse_smb_target(request.smb_path)) return PANTUM_INVALID_REQUEST;
  if (!is_printable_text_of_length(request.entry_name, 1, 32) ||
      !is_printable_text_of_length(request.username, 1, 128) || !is_printable_text_of_length(request.password, 1, 32))
    return PANTUM_INVALID_REQUEST;
  if (request.admin_username.empty() || request.admin_password.empty()) return PANTUM_AUTH_REQUIRED;
  if (!is_printable_up_to(request.admin_username, 63) || !is_printable_up_to(request.admin_password, 64))
    return PANTUM_INVALID_REQUEST;
  return "";
}

PantumResult configure_pantum_scan(const PantumScanRequest& request, const Deadline& deadline, HttpSession* session) {
  std::string problem = pantum_request_problem(request);
  if (!problem.empty()) return {false, problem};
  SmbTarget target = *parse_smb_target(request.smb_path);

  std::optional<HttpSession> own_session;
  if (!session) session = &own_session.emplace(false);
  // Declared after own_session, so it runs while that optional still exists, on returns and
  // exceptions alike. own_session stays empty when the caller passed a session, which is therefore
  // left open.
  struct Closer {
    std::optional<HttpSession>& owned;
    ~Closer() {
      if (owned) owned->close();
    }
  } closer{own_session};

  PantumDevice device(*session, request, deadline);
  try {
    PantumResult result = write_destination(device, request, target);
    if (result.success)
      logger().success("Pantum scan destination saved.");
    else
      logger().warn("Pantum scan destination was not saved (" + result.code + ").");
    return result;
  } catch (const BoundedHttpError&) {
    // Rethrown ahead of the handlers below so that it reaches the caller instead of becoming a
    // device error.
    throw;
  } catch (const PantumAddressBookError&) {
    logger().warn("Pantum address book could not be read.");
  } catch (const TimeoutError&) {
    logger().warn("Pantum setup timed out.");
  } catch (const HttpClientError& error) {
    logger().warn("Pantum device request failed (" + http_error_kind(error) + ").");
  }
  return failure(PANTUM_DEVICE_ERROR);
}

}  // namespace quorvan
