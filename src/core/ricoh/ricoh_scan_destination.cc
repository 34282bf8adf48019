/*
 * Registers or updates an SMB scan destination in a printer's address book by walking through the
 * printer's web forms. configure_printer owns one DeviceExchange, which holds the HTTP session and
 * applies the timeout, deadline and retry rules to each request. run_sequence uses it to log in,
 * look for duplicates, submit three wizard steps and read the entry back, passing along the newest
 * wimToken it has found. Its order is fixed, since later requests need the token and entry index
 * from earlier pages. Logout is attempted after the run whenever a log-in was posted, whatever the
 * result.
 */
#include "core/ricoh/ricoh_scan_destination.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "core/device/bounded_http.h"
#include "core/ricoh/ricoh_wim_pages.h"
#include "core/timeout_error.h"
#include "core/unicode_text.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

constexpr const char* TIMED_OUT = "Printer configuration timed out.";
constexpr const char* USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// A type of its own lets the duplicate check tell a list it could not parse from a request that
// failed, and log a different message for each.
class UnreadableAddressList : public ValueError {
 public:
  UnreadableAddressList() : ValueError("unreadable address list") {}
};

// One configure run's HTTP: the session, the time rules and the GET retries.
class DeviceExchange {
 public:
  // Only a reference to the request is kept, so the request must outlive this object.
  explicit DeviceExchange(const RicohScanDestinationRequest& request)
      : request_(request), origin_("http://" + request.ip_address), session_(false) {}
  ~DeviceExchange() { session_.close(); }

  const std::string& origin() const { return origin_; }

  // Makes up to three attempts, pausing 0.25 s after the first failure and 0.5 s after the second;
  // the third failure goes to the caller. The cap applies to each attempt separately, not to the
  // whole call.
  HttpResponse get(const std::string& path, HttpFields query, bool xhr,
                   double cap = std::numeric_limits<double>::infinity()) {
    static const double pauses[] = {0.25, 0.5};
    for (int attempt = 1;; ++attempt) {
      try {
        return send("GET", path, query, std::nullopt, xhr, cap);
      } catch (const HttpClientError& error) {
        // Only connection failures and socket timeouts are tried again. Other client errors are
        // rethrown at once.
        bool transport = dynamic_cast<const HttpConnectionError*>(&error) ||
                         dynamic_cast<const HttpSocketTimeoutError*>(&error);
        if (!transport || attempt >= 3) throw;
        logger().warn("Printer read interrupted; retrying the current read.");
        pause(pauses[attempt - 1]);
      }
    }
  }

  // Sent once, without retries: when a reply is lost, the printer may already have acted on the
  // form, and sending it again could apply the change twice.
  HttpResponse post(const std::string& path, HttpFields form, bool xhr) {
    return send("POST", path, {}, std::move(form), xhr, std::numeric_limits<double>::infinity());
  }

  // Sleeps `seconds`, cut to the deadline; no time left fails with the timeout error.
  void pause(double seconds) const {
    if (request_.deadline) {
      double remaining = request_.deadline->remaining();
      if (remaining <= 0.0) throw TimeoutError(TIMED_OUT);
      seconds = std::min(seconds, remaining);
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Sleeps in slices of at most 25 ms so that the deadline is noticed soon. With 0.3 s left,
    // pause(1.0) lasts about 0.3 s. Running out of time here returns quietly, and the next request
    // then raises the timeout error.
    while (Clock::now() < until) {
      if (request_.deadline && request_.deadline->remaining() <= 0.0) return;
      Clock::duration left = until - Clock::now();
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(25)));
    }
  }

 private:
  // Takes the smallest of the request timeout, the cap and the time left: 10 s, 2 s and 0.5 s give
  // 0.5 s. A spent deadline throws before anything is sent, and the 1 ms floor applies when only a
  // sliver of time remains.
  double request_timeout(double cap) const {
    double timeout = std::min(request_.timeout, cap);
    if (!request_.deadline) return timeout;
    double remaining = request_.deadline->remaining();
    if (remaining <= 0.0) throw TimeoutError(TIMED_OUT);
    return std::max(0.001, std::min(timeout, remaining));
  }

  HttpResponse send(const std::string& method, const std::string& path, HttpFields query,
                    std::optional<HttpFields> form, bool xhr, double cap) {
    HttpRequest request;
    request.method = method;
    request.url = origin_ + path;
    request.query = std::move(query);
    request.form = std::move(form);
    request.headers = {{"Connection", "close"}};
    if (xhr) {
      HttpFields extra = {{"X-Requested-With", "XMLHttpRequest"},
                          {"Accept", "text/plain, */*"},
                          {"Origin", origin_},
                          {"Referer", origin_ + WIM_ADDRESS_LIST_PATH},
                          {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
                          {"User-Agent", USER_AGENT},
                          {"Accept-Encoding", "gzip, deflate"},
                          {"Accept-Language", "en-US,en;q=0.9"}};
      request.headers.insert(request.headers.end(), extra.begin(), extra.end());
    }
    // Worked out for each send, so a retry gets what is left of the deadline and not the allowance
    // of the first attempt.
    double timeout = request_timeout(cap);
    return bounded_request(session_, request, timeout, request_.deadline);
  }

  const RicohScanDestinationRequest& request_;
  std::string origin_;
  HttpSession session_;
};

// The steps up to the read-back; `logout_owed` turns true as the log-in is posted.
RicohSetupResult run_sequence(const RicohScanDestinationRequest& r, DeviceExchange& device, bool& logout_owed) {
  UILogger& log = logger();
  const RicohSetupResult failed{RicohSetupOutcome::failed, ""};
  // Logs the reason and gives the plain failed result. A refused log-in and a duplicate name
  // return their own outcomes instead, because callers can tell those apart.
  auto fail = [&](const std::string& message) {
    log.error(message);
    return failed;
  };

  log.log("Connecting to Printer at " + r.ip_address + "...");
  log.log("Initializing session with printer...");
  // The status is not examined. An unreachable printer shows up here as an exception, which
  // configure_printer turns into a log message.
  device.get("/", {}, false);

  log.log("Fetching login form token...");
  HttpResponse form = device.get(WIM_LOGIN_FORM_PATH, {{"redirectUrl", WIM_LOGIN_REDIRECT}}, false);
  if (form.status != 200)
    return fail("Cannot reach printer login form (HTTP " + std::to_string(form.status) + "). Check the IP address.");
  std::optional<std::string> token = find_wim_token(form.text());
  if (!token) return fail("Could not find wimToken in login form. Printer firmware may differ.");
  log.success("Login form loaded.");

  log.log("Logging in to Web Image Monitor...");
  // Set before the request, not after it: if the reply is lost, the printer may still have opened
  // a session. A refused log-in therefore also leads to a logout attempt.
  logout_owed = true;
  HttpResponse login = device.post(WIM_LOGIN_PATH, wim_login_fields(*token, r.wim_username, r.wim_password), false);
  if (!is_wim_login_accepted(login, device.origin())) {
    log.error("Login failed (HTTP " + std::to_string(login.status) + ").");
    return {RicohSetupOutcome::auth_failed, ""};
  }
  log.success("Login successful.");
  device.pause(1.0);

  log.log("Loading Address Book list...");
  HttpResponse list = device.get(WIM_ADDRESS_LIST_PATH, {}, false);
  // A list page that does not answer 200, or has no token, counts as no access to the address
  // book. Otherwise its token replaces the one from the login form in the requests that follow.
  std::optional<std::string> list_token = list.status == 200 ? find_wim_token(list.text()) : std::nullopt;
  if (!list_token) return fail("Address book could not be opened. Check printer administrator access and retry.");
  token = list_token;

  // Skipped when an existing entry is being replaced, since that entry may well carry the same
  // name, and when the caller insists on adding.
  if (!r.replace_index && !r.force_add) {
    log.log("Checking for duplicate address book entries...");
    try {
      HttpResponse entries = device.get(std::string(WIM_ADDRESS_DIR) + "adrsListLoadEntry.cgi",
                                        {{"listCountIn", "2000"}, {"getCountIn", "1"}, {"wimToken", *token}}, true);
      std::vector<WimListEntry> rows;
      try {
        rows = read_entry_list(entries.text());
      } catch (const ValueError&) {
        // Rethrown as the special type so that the outer handlers can separate it from transport
        // errors.
        throw UnreadableAddressList();
      }
      // Names are compared in lower case, so "Scans" and "SCANS" count as duplicates. The first
      // match ends the run before the wizard is opened, and its index goes back to the caller.
      std::string wanted = to_lower(r.entry_name);
      for (const auto& row : rows) {
        if (to_lower(row.name) == wanted) {
          log.warn("Duplicate name '" + r.entry_name + "' found at index " + row.index);
          return {RicohSetupOutcome::duplicate_name, row.index};
        }
      }
    } catch (const UnreadableAddressList&) {
      return fail("Printer returned an unreadable address list; no entry was added.");
    } catch (const std::exception& error) {
      return fail("Duplicate check failed (" + http_error_kind(error) + "); retry setup before adding an entry.");
    }
  }

  log.log("Initializing address book wizard...");
  std::string mode = r.replace_index ? "MODUSER" : "ADDUSER";
  // Replacing opens the stored entry by its index, while adding asks for a new one and sends no
  // index.
  HttpFields wizard_query = r.replace_index
                                ? HttpFields{{"wimToken", *token}, {"mode", "MODUSER"}, {"outputSpecifyModeIn", "PROGRAMMED"},
                                             {"entryIndexIn", *r.replace_index}}
                                : HttpFields{{"wimToken", *token}, {"mode", "ADDUSER"}, {"outputSpecifyModeIn", "RENEW"}};
  std::string wizard_path = std::string(WIM_ADDRESS_DIR) + "adrsGetUserWizard.cgi";
  HttpResponse wizard = device.get(wizard_path, wizard_query, true);
  std::string wizard_page = wizard.text();
  // The wizard page may carry a newer token; if it has none, the one from the list page stays in
  // use for the three steps and the read-back.
  if (auto page_token = find_wim_token(wizard_page)) token = page_token;

  // The index is settled once and used in the steps and the read-back. A replacement keeps the
  // caller's index; an addition prefers the number the wizard page offers and only then works out
  // the next free one from that page.
  std::string index;
  if (r.replace_index)
    index = *r.replace_index;
  else if (auto input = find_entry_index_input(wizard_page))
    index = *input;
  else
    index = next_free_entry_index(wizard_page);
  log.log("Address book wizard ready. Registration No: " + index + " | Mode: " + mode);

  std::string step_path = std::string(WIM_ADDRESS_DIR) + "adrsSetUserWizard.cgi";
  log.log("Submitting Step 1 - Basic Information...");
  // entryTagInfoIn is sent four times on purpose. The fields are an ordered list of pairs, and a
  // map would merge the repeats into one.
  HttpResponse step1 = device.post(step_path,
                                   {{"mode", mode},
                                    {"step", "BASE"},
                                    {"entryIndexIn", index},
                                    {"entryNameIn", r.entry_name},
                                    {"entryReadNameIn", ""},
                                    {"entryDisplayNameIn", r.entry_name},
                                    {"entryTagInfoIn", "1"},
                                    {"entryTagInfoIn", "1"},
                                    {"entryTagInfoIn", "1"},
                                    {"entryTagInfoIn", "1"},
                                    {"wimToken", *token}},
                                   true);
  if (step1.status != 200) return fail("Step 1 (BASE) failed (HTTP " + std::to_string(step1.status) + ").");
  // A status of 200 only means that the page was served; the printer's refusal is found in the
  // body, so both are checked after each step.
  if (!is_step_accepted(step1.text()))
    return fail("Printer rejected Step 1 (BASE). Check the entry name and administrator permissions.");
  log.success("Step 1 complete.");
  device.pause(0.5);

  log.log("Submitting Step 2 - SMB Folder destination (" + r.smb_path + ")...");
  // Encoded once and used for both the password and its confirmation, so the two fields cannot
  // differ.
  std::string password = base64_encode(r.password);
  HttpResponse step2 = device.post(step_path,
                                   {{"mode", mode},
                                    {"step", "FOLDER"},
                                    {"folderProtocolIn", "SMB_O"},
                                    {"folderPortNoIn", "21"},
                                    {"folderServerNameIn", ""},
                                    {"folderPathNameIn", r.smb_path},
                                    {"folderAuthUserNameIn", r.username},
                                    {"folderPasswordUpdateIn", "ACCOUNTPWD_ON_RB"},
                                    {"wk_folderPasswordIn", ""},
                                    {"folderPasswordIn", password},
                                    {"wk_folderPasswordConfirmIn", ""},
                                    {"folderPasswordConfirmIn", password},
                                    {"wimToken", *token}},
                                   true);
  if (step2.status != 200) return fail("Step 2 (FOLDER) failed (HTTP " + std::to_string(step2.status) + ").");
  if (!is_step_accepted(step2.text()))
    return fail("Printer rejected Step 2 (FOLDER). Check the SMB destination and printer session.");
  log.success("Step 2 complete.");
  device.pause(0.5);

  log.log("Submitting Step 3 - Confirming entry registration...");
  // Names both earlier steps in stepListIn, so BASE and FOLDER must have been accepted before this
  // request is made.
  HttpResponse step3 = device.post(
      step_path, {{"wimToken", *token}, {"stepListIn", "BASE"}, {"stepListIn", "FOLDER"}, {"mode", mode}, {"step", "CONFIRM"}},
      true);
  if (step3.status != 200) return fail("Step 3 (CONFIRM) failed (HTTP " + std::to_string(step3.status) + ").");
  // The reply is matched against this index and name, so a page about some other entry does not
  // pass as confirmation.
  if (!is_confirmation_accepted(step3.text(), index, r.entry_name))
    return fail("Printer rejected address book confirmation. The entry was not confirmed saved.");

  // Opens the entry again as if to modify it and compares name, path and user name with the
  // request; the password is not part of the comparison. The outcome becomes saved only after this
  // check. A failure here does not prove that the printer stored nothing, since the confirmation
  // was already accepted.
  HttpResponse readback = device.get(
      wizard_path,
      {{"wimToken", *token}, {"mode", "MODUSER"}, {"outputSpecifyModeIn", "PROGRAMMED"}, {"entryIndexIn", index}}, true);
  if (readback.status != 200 || !is_saved_destination(readback.text(), r.entry_name, r.smb_path, r.username))
    return fail("Address book save could not be verified. Read-back did not match the requested scan destination.");
  log.success("Address book entry saved to printer.");
  return {RicohSetupOutcome::saved, ""};
}

}  // namespace

// A duplicate at index 12 gives "DUPLICATE_NAME 12". The final return covers a value outside the
// enumeration.
std::string to_string(const RicohSetupResult& result) {
  switch (result.outcome) {
    case RicohSetupOutcome::saved: return "true";
    case RicohSetupOutcome::failed: return "false";
    case RicohSetupOutcome::auth_failed: return "AUTH_FAILED";
    case RicohSetupOutcome::duplicate_name: return "DUPLICATE_NAME " + result.duplicate_index;
  }
  return "false";
}

RicohSetupResult configure_printer(const RicohScanDestinationRequest& request) {
  UILogger& log = logger();
  DeviceExchange device(request);
  bool logout_owed = false;
  // Starts as failed, so a run that ends in an exception returns that without any handler setting
  // it.
  RicohSetupResult result{RicohSetupOutcome::failed, ""};
  try {
    result = run_sequence(request, device, logout_owed);
  } catch (const HttpSocketTimeoutError&) {
    log.error("Connection to printer " + request.ip_address + " timed out. Check the IP.");
  } catch (const HttpConnectionError&) {
    log.error("Cannot reach printer at " + request.ip_address + ". Check network.");
  } catch (const std::exception& error) {
    log.error("Printer configuration failed (" + http_error_kind(error) + "). Retry setup after checking printer access.");
  }
  // Runs after the handlers so that a run cut short by an exception still logs out. A logout
  // problem is only a warning and leaves the result as it was.
  if (logout_owed) {
    try {
      // The 2 s cap is per attempt. Three timeouts plus the two pauses allow about 6.75 s, less if
      // the deadline comes sooner.
      device.get(WIM_LOGOUT_PATH, {}, false, 2.0);
    } catch (const std::exception& error) {
      log.warn("Printer logout failed (" + http_error_kind(error) + ").");
    }
  }
  return result;
}

}  // namespace quorvan
