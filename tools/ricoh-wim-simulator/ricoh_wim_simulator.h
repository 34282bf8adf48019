/*
 * Plays the device side of an address-book dialogue over HTTP, with state kept per session cookie.
 * A client fetches the login form, posts Base64 credentials with the form's token, and then takes
 * a fresh token from one page to the next request that needs it. The wizard gathers an entry in
 * the session's draft and writes it to the shared list at its last step, while maintenance offers
 * a generated backup and keeps an uploaded one. Handlers run on server threads and share their
 * state under one mutex. Set-up and routes are finished in the constructor, before listening, and
 * stop() ends both the server and long-running answers.
 */
#pragma once

// A Ricoh Web Image Monitor simulator (cpp-httplib) that behaves like a device towards the
// product: session cookies, wimToken rotation, administrator log-in and refusal, the address
// list and entry list, the three-step address-book wizard and its read-back page, Address Book
// Maintenance with backup download and restore upload, log-out, and switches for faults.
// Header-only so that tests and benchmarks run it in-process; main.cc runs it standalone.

#include <httplib.h>

#include "../hostile-device/hostile_device_front.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvan::sim {

// The index is the key: the wizard looks entries up by it and decides with it between adding and
// replacing.
struct RicohEntry {
  std::string index;  // five digits
  std::string name;
  std::string folder_path;
  std::string folder_user;
  std::string folder_password;  // as the device received it (Base64 text)
};

// Fault switches; all off by default.
struct RicohFaults {
  double answer_delay_seconds = 0.0;  // every answer waits this long first
  bool oversized_pages = false;       // the address list page is larger than 1 MiB
  bool user_limit = false;            // the address list reports the user limit
  // Compared with the posted step as plain text. Empty rejects nothing extra, because a request
  // with an empty step is refused anyway.
  std::string reject_step;            // "BASE", "FOLDER" or "CONFIRM" answers [15]
  // The entry has been stored by then; only the answer differs.
  bool confirm_answers_14 = false;    // the confirmation answers [14] instead of the saved row
  bool readback_mismatch = false;     // the read-back page shows another folder path
  bool no_entry_index_input = false;  // the wizard page lacks the entryIndexIn input
  bool login_redirect_elsewhere = false;  // a good log-in redirects to another host
  bool unreadable_entry_list = false;     // the entry list is not an array literal
  bool no_backup_control = false;     // the maintenance page has no DownloadFile and no mainform
  bool html_backup = false;           // the backup download answers the login page with 200
  bool backup_lies_length = false;    // Content-Length larger than the bytes sent, then close
  bool backup_too_large = false;      // Content-Length 33554433
  bool backup_endless = false;        // chunked backup that never ends
  bool backup_trickle = false;        // backup body one byte every 50 ms
  bool restore_status_idle = false;   // the upload status lacks "uploadExec"
  bool restore_fails = false;         // the upload answer says "Failed to restore the address book."
};

struct RicohSimulatorOptions {
  std::string admin_user = "admin";
  std::string admin_password;
  // Also the live address book: the wizard's CONFIRM step changes this list, and entries() returns
  // its current state.
  std::vector<RicohEntry> entries;
  std::size_t backup_bytes = 8192;
  // Appears only in the maintenance page's button. The download route accepts any path after
  // adrsFileDownload.cgi/ and serves the same backup.
  std::string backup_control_path = "/var/abook/backup/abook.udf";  // DownloadFile argument
  std::string backup_disposition_name = "addressbook.udf";         // Content-Disposition filename
  RicohFaults faults;
};

// The hostile_page answer: a page of the 1 MiB page cap aimed at the client's scanners: tags
// and quotes that never close, a token whose digits run on, entry indexes without end, an
// array literal nested past any depth, and a DownloadFile call whose quote never closes.
inline HostilePage ricoh_hostile_page(const std::string&) {
  // Five fills take six eighths of CAP between them, and the last fill asks for what then remains.
  constexpr std::size_t CAP = 1048576;
  std::string body = "<html><input name=\"wimToken\" value=\"" + hostile_fill("1", CAP / 8);
  body += hostile_fill("<input name='entryIndexIn' value='", CAP / 8);
  body += hostile_fill("entryIndex", CAP / 8);
  body += hostile_fill("[", CAP / 4);
  body += "DownloadFile('" + hostile_fill("/", CAP / 8);
  // Measured from body.size() because the literal fragments above add bytes of their own; a fixed
  // quarter would go past CAP.
  body += hostile_fill("<a href=\"&#", CAP - body.size());
  return {"text/html; charset=UTF-8", body};
}

// Stored in two steps: method, target and headers on arrival, the body once the handler has run. A
// copy taken in between can show an empty body for a POST.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  // Header names compare without regard to case. When a header is repeated, the last value copied
  // replaces the earlier ones.
  std::map<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
};

class RicohWimSimulator {
 public:
  // Builds the backup and registers the routes before a server can run, so neither needs the
  // mutex.
  explicit RicohWimSimulator(RicohSimulatorOptions options = {}) : options_(std::move(options)) {
    rebuild_backup();
    install_routes();
  }
  // The thread must be joined before the members go: handlers use them through this, and
  // destroying a joinable std::thread terminates the program.
  ~RicohWimSimulator() { stop(); }
  // The route handlers have captured this, so a copied or moved object would have handlers that
  // point at the old one.
  RicohWimSimulator(const RicohWimSimulator&) = delete;
  RicohWimSimulator& operator=(const RicohWimSimulator&) = delete;

  // Listens on host:port on a background thread; throws std::runtime_error if it cannot bind.
  void start(const std::string& host, int port) {
    host_ = host;
    // Binding happens in the calling thread so that a failure can be thrown to the caller; only
    // the accept loop moves to the background.
    if (!server_.bind_to_port(host.c_str(), port))
      throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits at most 1000 times 2 ms, about two seconds, for the accept loop to come up. Without
    // the wait, an immediate stop() could find no running server to stop and then block in join.
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Listens on host and a free port on a background thread (behind a HostileDeviceFront);
  // returns the port or throws std::runtime_error.
  int start_on_free_port(const std::string& host) {
    host_ = host;
    // The library picks the port and reports failure as a negative number.
    int port = server_.bind_to_any_port(host.c_str());
    if (port < 0) throw std::runtime_error("cannot listen on " + host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return port;
  }
  // Runs in the calling thread until stop() (standalone use).
  bool listen(const std::string& host, int port) {
    host_ = host;
    return server_.listen(host.c_str(), port);
  }
  void stop() {
    // Set before the server is stopped, because delay() and the backup providers watch it.
    // Otherwise the join could wait for a worker that is still sending an endless backup. It is
    // not cleared again, so a stopped simulator is not meant to be restarted.
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // May be called while the server runs. A handler already holding the mutex finishes with the old
  // switches, and a download in progress keeps the copy it took.
  void set_faults(const RicohFaults& faults) {
    std::lock_guard lock(mutex_);
    options_.faults = faults;
  }
  // Returns a copy made under the mutex, so the caller can walk through it while more requests
  // arrive.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // "METHOD path" of every request (query cut off), in arrival order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    // Without a query, find gives npos and substr keeps the whole target. The mutex is taken
    // inside requests() and must not be taken here too, since it is not recursive.
    for (const auto& r : requests()) lines.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
    return lines;
  }
  std::vector<RicohEntry> entries() const {
    std::lock_guard lock(mutex_);
    return options_.entries;
  }
  int logouts() const { return logouts_; }
  std::string restored_backup() const {
    std::lock_guard lock(mutex_);
    return restored_;
  }
  std::string restored_filename() const {
    std::lock_guard lock(mutex_);
    return restored_filename_;
  }
  // Returned by reference without the mutex, which holds because backup_ is assigned only in the
  // constructor.
  const std::string& backup() const { return *backup_; }

 private:
  // What the simulator remembers for one cookie. logged_in is set by login.cgi, and a log-out
  // removes the whole session.
  struct Session {
    bool logged_in = false;
    // The last token handed out. A new page's token replaces it, so one taken from an older page
    // stops working; it is empty until the first page that carries one.
    std::string token;
    // The mode with which the wizard page was opened; each wizard POST must repeat it.
    std::string mode;
    // Entry under construction. BASE starts it afresh, FOLDER completes it, and nothing reaches
    // the address book before CONFIRM.
    RicohEntry draft;
  };

  // Used both as the route and as the redirect target, so the two cannot drift apart.
  static constexpr const char* AUTH_FORM = "/web/guest/en/websys/webArch/authForm.cgi";

  void rebuild_backup() {
    auto data = std::make_shared<std::string>();
    data->reserve(options_.backup_bytes);
    std::string head = "RABK\x01\x00";
    // After the header, each byte is computed from its position, so the content is the same in
    // every run and a misplaced block shows up in a comparison. Byte 10 is 10 * 131 + 7 = 1317,
    // whose low eight bits are 37. A size below the header length cuts the header short, and zero
    // gives an empty backup.
    for (std::size_t i = 0; data->size() < options_.backup_bytes; ++i)
      data->push_back(i < head.size() ? head[i] : static_cast<char>((i * 131 + 7) & 0xFF));
    backup_ = data;
  }

  // Works character by character on the input, so the ampersand of an entity it has just written
  // is not escaped again.
  static std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
      }
    }
    return out;
  }

  // Text inside a quoted JavaScript string.
  static std::string js(const std::string& text) {
    std::string out;
    for (char c : text) {
      // Both quote kinds are escaped because callers use either: the entry list has single-quoted
      // strings and the saved row double-quoted ones. O'Neil becomes O\'Neil.
      if (c == '\\' || c == '\'' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }

  // Collects six bits per character and emits a byte whenever at least eight are waiting. For
  // "YQ==", Y is 24 and Q is 16, so value is 24 * 64 + 16 = 1552 with 12 bits; shifting by the 4
  // left over gives 97, the letter a, and the first = ends the loop.
  static std::string base64_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0, value = 0;
    for (char c : text) {
      if (c == '=') break;
      std::size_t at = alphabet.find(c);
      // A marker rather than an empty string: with the default empty administrator password, an
      // empty result for malformed text would count as a match.
      if (at == std::string::npos) return "\x01invalid";
      value = (value << 6) | static_cast<int>(at);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((value >> bits) & 0xFF));
      }
    }
    return out;
  }

  std::string session_id(const httplib::Request& request) const {
    std::string cookies = request.get_header_value("Cookie");
    std::size_t at = cookies.find("wimsesid=");
    if (at == std::string::npos) return "";
    std::size_t end = cookies.find(';', at);
    // Nine is the length of "wimsesid=". For "wimsesid=12; x=1" the semicolon is at 11, so 11 - 0
    // - 9 = 2 characters are taken; without a semicolon the rest of the header is the id.
    return cookies.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
  }

  // The caller's session (created with a cookie when it has none). Holds mutex_.
  Session& session_for(const httplib::Request& request, httplib::Response& response) {
    std::string id = session_id(request);
    // An id the simulator does not know is treated like a missing cookie, so a client that comes
    // back after logging out gets a new session and a new cookie.
    if (id.empty() || !sessions_.count(id)) {
      id = std::to_string(random_()) + std::to_string(random_());
      response.set_header("Set-Cookie", "wimsesid=" + id + "; path=/");
      sessions_[id] = Session{};
    }
    // Adding other sessions to a std::map leaves this reference valid; erasing this one does not,
    // which is why the caller must keep the mutex while using it.
    return sessions_[id];
  }

  std::string new_token(Session& session) {
    // Gives nine digits without a leading zero, from 100000000 to 999999999; a random value of
    // 900000005 leaves the remainder 5 and becomes 100000005. The caller must hold mutex_, which
    // also guards random_.
    session.token = std::to_string(100000000 + random_() % 900000000);
    return session.token;
  }

  void delay() {
    double seconds;
    {
      // The lock covers just the read of the setting. Sleeping with it held would make the other
      // requests wait as well.
      std::lock_guard lock(mutex_);
      seconds = options_.faults.answer_delay_seconds;
    }
    // Waits in 5 ms steps against a steady clock, so stop() cuts a long delay short and a change
    // of the system time does not affect it.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The one answer both for a request without a logged-in session and for a refused log-in: a
  // redirect, not an error status.
  void to_login(httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", std::string(AUTH_FORM) + "?redirectUrl=/web/guest/en/websys/webArch/mainFrame.cgi");
  }

  // Inserts title and body as they are, so callers escape entry texts first. The script naming
  // authForm.cgi is in each page built here, which means that a client cannot take this name alone
  // as the sign of a login page.
  static std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"UTF-8\"><title>" + title +
           "</title><script type=\"text/javascript\">var authForm = 'authForm.cgi';</script></head><body>" + body +
           "</body></html>\n";
  }

  std::string entry_rows() const {
    std::string rows;
    for (const auto& e : options_.entries)
      rows += "<tr class=\"entry\" data-entryIndex=\"" + e.index + "\"><td>" + escape(e.name) + "</td></tr>\n";
    return rows;
  }

  // The pointer leads into the entries vector, so it is good only while the mutex is held and no
  // entry is added.
  const RicohEntry* find_entry(const std::string& index) const {
    for (const auto& e : options_.entries)
      if (e.index == index) return &e;
    return nullptr;
  }

  // One above the largest index, not the first gap: 00001 and 00007 lead to 00008, and an empty
  // book to 00001. After 99999 the result has six digits, which the BASE step refuses.
  std::string next_index() const {
    int largest = 0;
    for (const auto& e : options_.entries) largest = std::max(largest, std::stoi(e.index));
    std::string text = std::to_string(largest + 1);
    return std::string(text.size() < 5 ? 5 - text.size() : 0, '0') + text;
  }

  void install_routes() {
    // Runs ahead of the routes for each request. It records first and delays afterwards, so a
    // request is visible in requests() while its answer is still being held back.
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      RecordedRequest record{request.method, request.target, {}, request.body};
      for (const auto& [name, value] : request.headers) record.headers[name] = value;
      {
        std::lock_guard lock(mutex_);
        // Remembers the position and not a pointer, because requests_ may move its elements when
        // it grows. The request object's address identifies it until the post-routing handler
        // runs.
        in_flight_[&request] = requests_.size();
        requests_.push_back(std::move(record));
      }
      delay();
      // Unhandled tells the library to go on to the normal routes.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Bodies are read after routing starts: complete the record once the handler has run.
    server_.set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      auto found = in_flight_.find(&request);
      if (found == in_flight_.end()) return;
      requests_[found->second].body = request.body;
      // Removed once used, since a later request object may lie at the same address.
      in_flight_.erase(found);
    });

    server_.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      session_for(request, response);
      response.set_content(page("Web Image Monitor", "<frameset><frame src=\"/web/guest/en/websys/webArch/mainFrame.cgi\"></frameset>"),
                           "text/html");
    });

    server_.Get(AUTH_FORM, [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      Session& session = session_for(request, response);
      // Each fetch of the form replaces the token, so a log-in must use the most recently fetched
      // form.
      std::string token = new_token(session);
      response.set_content(
          page("Login",
               // A decoy with the value first: the name-first tag below must win.
               "<input value=\"111\" name=\"wimToken\" type=\"hidden\">\n"
               "<form name=\"form1\" method=\"post\" action=\"login.cgi\">\n"
               "<input type=\"hidden\" name=\"wimToken\" value=\"" + token + "\">\n"
               "<input type=\"text\" name=\"userid_work\" value=\"\"><input type=\"hidden\" name=\"userid\">\n"
               "<input type=\"password\" name=\"password_work\"><input type=\"hidden\" name=\"password\">\n"
               "<input type=\"submit\" name=\"open\" value=\"Login\"></form>"),
          "text/html");
    });

    server_.Post("/web/guest/en/websys/webArch/login.cgi", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      std::string id = session_id(request);
      auto found = sessions_.find(id);
      // Looks the session up and does not create one, so a client that never fetched the form is
      // refused. The order of the tests matters: found is checked before it is dereferenced, and
      // an empty token is ruled out before it could equal a missing parameter. The credentials
      // arrive as Base64, so admin is sent as YWRtaW4=.
      bool good = found != sessions_.end() && !found->second.token.empty() &&
                  request.get_param_value("wimToken") == found->second.token &&
                  base64_decode(request.get_param_value("userid")) == options_.admin_user &&
                  base64_decode(request.get_param_value("password")) == options_.admin_password;
      if (!good) {
        to_login(response);
        return;
      }
      found->second.logged_in = true;
      response.status = 302;
      response.set_header("Location", options_.faults.login_redirect_elsewhere
                                          ? "http://192.168.77.99/web/guest/en/websys/webArch/mainFrame.cgi"
                                          : "/web/guest/en/websys/webArch/mainFrame.cgi");
    });

    server_.Get("/web/guest/en/websys/webArch/logout.cgi", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      auto found = sessions_.find(session_id(request));
      // Drops token and draft together with the log-in. The counter below also counts a log-out
      // that came without a known session.
      if (found != sessions_.end()) sessions_.erase(found);
      ++logouts_;
      response.set_content(page("Logout", "<p>Logged out.</p>"), "text/html");
    });

    server_.Get("/web/entry/en/address/adrsList.cgi", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      Session* session = logged_in(request, response);
      if (!session) return;
      // Answered before a token is issued, so this page carries none and the session's previous
      // token stays valid.
      if (options_.faults.user_limit) {
        response.set_content(page("Error", "<p>The number of users Exceeds the Maximum Allowable Limit.</p>"), "text/html");
        return;
      }
      // 1100000 characters in a comment push the page past 1048576 bytes. They follow the table,
      // so the form and the rows still come first.
      std::string padding = options_.faults.oversized_pages ? "<!--" + std::string(1100000, 'p') + "-->" : "";
      response.set_content(page("Address Book", "<form name=\"form1\"><input type=\"hidden\" name=\"wimToken\" value=\"" +
                                                    new_token(*session) + "\"></form><table>" + entry_rows() +
                                                    "</table>" + padding),
                           "text/html");
    });

    server_.Get("/web/entry/en/address/adrsListLoadEntry.cgi", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      Session* session = logged_in(request, response);
      if (!session) return;
      // The token must be the one from the latest page. It is checked here but not replaced, so
      // the same token still opens the wizard. A wrong token gives 403, whereas a missing log-in
      // gives the redirect.
      if (request.get_param_value("wimToken") != session->token) {
        response.status = 403;
        return;
      }
      if (options_.faults.unreadable_entry_list) {
        response.set_content("<html>session error</html>", "text/plain");
        return;
      }
      // A comment stands before the array, so a client has to skip it to reach the literal.
      std::string list = "/* address entries */\n[";
      int row = 0;
      for (const auto& e : options_.entries) {
        if (row) list += ",";
        // row is raised before use, so numbering starts at 1 and the comma test above is false for
        // the first row alone. A row reads [1,true,'00001','Anna','/Scan',null].
        list += "[" + std::to_string(++row) + ",true,'" + e.index + "','" + js(e.name) + "','" + js(e.folder_path) + "',null]";
      }
      list += "]";
      response.set_content(list, "text/plain");
    });

    server_.Get("/web/entry/en/address/adrsGetUserWizard.cgi", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      Session* session = logged_in(request, response);
      if (!session) return;
      if (request.get_param_value("wimToken") != session->token) {
        response.status = 403;
        return;
      }
      std::string mode = request.get_param_value("mode");
      // When changing an entry, the client names the index; in any other mode the simulator
      // proposes the next one and ignores what was sent.
      std::string index = mode == "MODUSER" ? request.get_param_value("entryIndexIn") : next_index();
      session->mode = mode;
      std::string inputs;
      if (!options_.faults.no_entry_index_input)
        inputs += "<input type=\"hidden\" name=\"entryIndexIn\" value=\"" + index + "\">\n";
      // This is also the read-back: opening a stored entry with MODUSER shows its name, path and
      // user, but not its password. An unknown index gives the form without these inputs.
      if (const RicohEntry* e = mode == "MODUSER" ? find_entry(index) : nullptr) {
        // The stored path is left alone; only the page shows the altered one.
        std::string path = options_.faults.readback_mismatch ? e->folder_path + "_other" : e->folder_path;
        inputs += "<input type=\"text\" name=\"entryNameIn\" value=\"" + escape(e->name) + "\">\n"
                  "<input type=\"text\" name=\"folderPathNameIn\" value=\"" + escape(path) + "\">\n"
                  "<input type=\"text\" name=\"folderAuthUserNameIn\" value=\"" + escape(e->folder_user) + "\">\n";
      }
      response.set_content(page("Address Book Wizard", "<form name=\"form1\"><input type=\"hidden\" name=\"wimToken\" value=\"" +
                                                           new_token(*session) + "\">\n" + inputs + "</form><table>" +
                                                           entry_rows() + "</table>"),
                           "text/html");
    });

    server_.Post("/web/entry/en/address/adrsSetUserWizard.cgi", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      Session* session = logged_in(request, response);
      if (!session) return;
      std::string step = request.get_param_value("step");
      // Conditions shared by the three steps. The token is not replaced here, so the one from the
      // wizard page serves BASE, FOLDER and CONFIRM in turn.
      bool valid = request.get_param_value("wimToken") == session->token && !step.empty() &&
                   step != options_.faults.reject_step && request.get_param_value("mode") == session->mode;
      if (valid && step == "BASE") {
        // A fresh entry with empty folder fields, so values left by an abandoned earlier run
        // cannot slip into this one.
        session->draft = RicohEntry{request.get_param_value("entryIndexIn"), request.get_param_value("entryNameIn"), "", "", ""};
        valid = !session->draft.name.empty() && session->draft.index.size() == 5;
      } else if (valid && step == "FOLDER") {
        session->draft.folder_path = request.get_param_value("folderPathNameIn");
        session->draft.folder_user = request.get_param_value("folderAuthUserNameIn");
        session->draft.folder_password = request.get_param_value("folderPasswordIn");
        // The password is compared with its confirmation in the form received, without decoding.
        valid = request.get_param_value("folderProtocolIn") == "SMB_O" &&
                session->draft.folder_password == request.get_param_value("folderPasswordConfirmIn");
      } else if (valid && step == "CONFIRM") {
        // The empty path catches a CONFIRM that follows BASE directly, as BASE has just cleared
        // it.
        valid = request.get_param_value_count("stepListIn") == 2 && !session->draft.folder_path.empty();
        if (valid) {
          const RicohEntry& draft = session->draft;
          auto existing = std::find_if(options_.entries.begin(), options_.entries.end(),
                                       [&](const RicohEntry& e) { return e.index == draft.index; });
          // MODUSER needs an entry with this index and ADDUSER needs it to be free. If two
          // sessions were offered the same next index, the second CONFIRM is therefore refused and
          // does not overwrite the first.
          if (session->mode == "MODUSER" && existing != options_.entries.end())
            *existing = draft;
          else if (session->mode == "ADDUSER" && existing == options_.entries.end())
            options_.entries.push_back(draft);
          else
            valid = false;
        }
        if (valid && !options_.faults.confirm_answers_14) {
          // Going through a number drops the leading zeros: index 00007 is reported as 7, unlike
          // in the entry list.
          std::string number = std::to_string(std::stoi(session->draft.index));
          response.set_content("[[1,\"" + js(session->draft.folder_user) + "\"," + number + ",\"" + js(session->draft.name) + "\"]]",
                               "text/plain");
          return;
        }
      } else {
        valid = false;
      }
      // [14] accepts a step and [15] refuses it. A successful CONFIRM returns its row above and
      // gets here only with confirm_answers_14.
      response.set_content(valid ? "[14]" : "[15]", "text/plain");
    });

    server_.Get("/web/entry/en/address/adrsMaintenance.cgi", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      Session* session = logged_in(request, response);
      if (!session) return;
      if (request.get_param_value("wimToken") != session->token || request.get_param_value("mode") != "BACKUP") {
        response.status = 403;
        return;
      }
      // Issued even when no_backup_control leaves it off the page; the client then holds an
      // outdated token and must load another page.
      std::string token = new_token(*session);
      std::string form =
          options_.faults.no_backup_control
              ? "<p>Maintenance</p>"
              : "<form name=\"MainForm\" method=\"post\" action=\"adrsUploadFile.cgi\">\n"
                "<input type=\"hidden\" name=\"wimToken\" value=\"" + token + "\">\n"
                "<input type=\"hidden\" name=\"mode\" value=\"\">\n<input type=\"hidden\" name=\"kind\" value=\"\">\n"
                "<input type=\"checkbox\" name=\"keepIndex\" value=\"1\" checked>\n"
                "<input type=\"checkbox\" name=\"overwrite\" value=\"1\">\n"
                "<input type=\"button\" name=\"backupButton\" value=\"Backup\" "
                "onclick=\"javascript:DownloadFile( '" + options_.backup_control_path + "' );\">\n"
                "<input type=\"file\" name=\"restoreFile\">\n</form>";
      response.set_content(page("Address Book Maintenance", form), "text/html");
    });

    server_.Get(R"(/web/entry/en/address/adrsFileDownload\.cgi/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
      // A copy, so that the mutex is released before any content is sent. The providers below run
      // after this handler has returned, and a slow download would otherwise hold up the other
      // requests.
      RicohFaults faults;
      {
        std::lock_guard lock(mutex_);
        if (!logged_in(request, response)) return;
        faults = options_.faults;
      }
      // Status 200 with blank space before the tag and HTML in capitals, so neither the status nor
      // a plain comparison of the first bytes reveals the login page.
      if (faults.html_backup) {
        response.set_content("\n  <HTML><body><form action=\"authForm.cgi\">Login</form></body></html>", "text/html");
        return;
      }
      response.set_header("Content-Disposition", "attachment; filename=\"" + options_.backup_disposition_name + "\"");
      // The providers capture this shared pointer by value, which keeps the bytes alive for as
      // long as a transfer needs them.
      auto data = backup_;
      if (faults.backup_too_large || faults.backup_lies_length) {
        // backup_too_large wins when both are set. Otherwise the default backup of 8192 bytes is
        // announced as 9192.
        std::size_t announced = faults.backup_too_large ? 33554433 : data->size() + 1000;
        response.set_content_provider(announced, "application/octet-stream",
                                      [data, this](size_t offset, size_t length, httplib::DataSink& sink) {
                                        // Returning false at the end of the real data aborts the
                                        // answer, so the client sees the connection end before the
                                        // announced length.
                                        if (offset >= data->size() || stopping_) return false;
                                        sink.write(data->data() + offset, std::min({length, data->size() - offset, size_t(65536)}));
                                        return true;
                                      });
        return;
      }
      if (faults.backup_endless || faults.backup_trickle) {
        bool trickle = faults.backup_trickle;
        // Chunked, so no length is announced, and the provider does not signal an end. It goes on
        // until the client leaves or stop() sets stopping_; with both switches on, the trickle is
        // chosen.
        response.set_chunked_content_provider("application/octet-stream", [this, trickle](size_t, httplib::DataSink& sink) {
          if (stopping_) return false;
          if (trickle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return sink.write("x", 1);
          }
          static const std::string block(65536, 'z');
          return sink.write(block.data(), block.size());
        });
        return;
      }
      response.set_content_provider(data->size(), "application/octet-stream",
                                    [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                      // Sends at most 64 KiB per call; the library calls again
                                      // with the next offset until the full size is out.
                                      return sink.write(data->data() + offset, std::min({length, data->size() - offset, size_t(65536)}));
                                    });
    });

    server_.Post("/web/entry/en/address/adrsUploadFile.cgi", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      Session* session = logged_in(request, response);
      if (!session) return;
      // First half of a restore, without the file. It accepts only a request that keeps the
      // indexes and does not contain overwrite, whatever its value.
      if (request.get_param_value("wimToken") != session->token || request.get_param_value("kind") != "RESTORE" ||
          request.get_param_value("mode") != "BACKUP" || request.get_param_value("keepIndex") != "1" ||
          request.has_param("overwrite")) {
        response.status = 403;
        return;
      }
      response.set_content(page("Restore", "<form name=\"restoreform\"><input type=\"hidden\" name=\"wimToken\" value=\"" +
                                               new_token(*session) + "\"></form>"),
                           "text/html");
    });

    server_.Get("/web/entry/en/address/adrsGetUploadStatus.cgi", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      // Asks for the log-in but not for a token, and issues none, so a client may poll the status
      // without spoiling the token it needs for the upload.
      if (!logged_in(request, response)) return;
      response.set_content(options_.faults.restore_status_idle ? "{\"status\":\"idle\"}" : "{\"status\":\"uploadExec\"}",
                           "text/plain");
    });

    server_.Post("/web/entry/en/address/adrsFileUpload.cgi", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      Session* session = logged_in(request, response);
      if (!session) return;
      // A missing part yields "\x01" and not an empty string. Otherwise an absent wayTo would pass
      // the test below, which expects the part to be present and empty.
      auto field = [&](const char* name) { return request.has_file(name) ? request.get_file_value(name).content : "\x01"; };
      if (!request.has_file("restoreFile") || field("wimToken") != session->token || field("kind") != "RESTORE" ||
          field("mode") != "BACKUP" || field("wayFrom") != "adrsMaintenance.cgi" || field("wayTo") != "" ||
          request.get_file_value("restoreFile").content_type != "application/octet-stream") {
        response.status = 400;
        return;
      }
      // Kept for restored_backup() to hand out; the entries of the address book stay as they are.
      // This happens before the outcome is chosen, so restore_fails keeps the upload too.
      restored_ = request.get_file_value("restoreFile").content;
      restored_filename_ = request.get_file_value("restoreFile").filename;
      // The failure text is broken by extra spaces and a line break, so a client has to normalise
      // white space to recognise it.
      std::string text = options_.faults.restore_fails ? "<p class=\"err\">Failed   to restore\nthe address book.</p>"
                                                       : "<p>Restore completed.</p>";
      // Script and style mention a failure even after a success, so only the visible text of the
      // page tells the outcome.
      response.set_content(page("Restore",
                                "<script>var failed = 'Failed to restore the address book.';</script>"
                                "<style>.x:after{content:'failed to restore address book'}</style>" + text),
                           "text/html");
    });
  }

  // The logged-in session of the request, or nullptr after sending the login redirect.
  Session* logged_in(const httplib::Request& request, httplib::Response& response) {
    // The pointer returned stays valid only under the mutex, since a log-out on another thread may
    // erase the session.
    auto found = sessions_.find(session_id(request));
    if (found == sessions_.end() || !found->second.logged_in) {
      to_login(response);
      return nullptr;
    }
    return &found->second;
  }

  RicohSimulatorOptions options_;
  std::shared_ptr<const std::string> backup_;
  httplib::Server server_;
  // Not started when listen() is used; stop() therefore checks that it is joinable.
  std::thread thread_;
  std::string host_;
  // Atomic because sleeping handlers and content providers read it without the mutex.
  std::atomic<bool> stopping_{false};
  std::atomic<int> logouts_{0};
  // Guards the options with their entries and faults, the sessions, the records, the restored
  // upload and random_. It is not recursive: route handlers lock it, and the helpers they call
  // under it must not. mutable lets the const getters lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::vector<RecordedRequest> requests_;
  // Requests recorded but not yet complete, each with its position in requests_.
  std::map<const httplib::Request*, std::size_t> in_flight_;
  std::string restored_;
  std::string restored_filename_;
  // Seeded from the system, so session ids and tokens differ from run to run and a test has to
  // read them from the answers.
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace quorvan::sim
