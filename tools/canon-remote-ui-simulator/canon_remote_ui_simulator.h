#pragma once

// A Canon Remote UI simulator (cpp-httplib) that behaves like a device towards the product:
// a root page, form log-in with one accepted field layout and a session cookie, the login-limit
// page, and two address-book flows:
//   address_lists  imageRUNNER style: address page with menu_obj entries, the Import/Export
//                  Address Lists page, cimport.cgi preparations with a Token, abook.csv export
//                  (form) and import (multipart), twelve address lists
//   direct         Export Addresses / Import Addresses links; the export is CSV, LDIF or
//                  a .vcf file, the import a multipart "file" part
// HTTP on one port and optionally HTTPS (self-signed certificate made at start) on another.
// Header-only so that tests run it in-process; main.cc runs it standalone.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "../hostile-device/hostile_device_front.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvan::sim {

enum class CanonFlow { address_lists, direct };

// Fault switches; all off by default.
struct CanonFaults {
  bool login_limit = false;             // every page is the login-limit page
  bool export_login_limit = false;      // the abook.csv export answers the login-limit page
  bool login_answer_limit = false;      // the log-in answers the login-limit page
  std::string root_refresh_to;          // root page carries a meta refresh to this URL
  bool oversized_root = false;          // root page larger than 1 MiB
  bool export_as_html = false;          // exports answer text/html without objectclass
  bool export_too_large = false;        // export announces 33554433 bytes
  long import_status = 0;               // imports answer this status instead of storing
  bool import_ignored = false;          // imports answer success but keep nothing
  bool not_remote_ui = false;           // the root page is an unrelated web page
  bool no_address_book = false;         // neither export/import links nor address-lists menu
  double answer_delay_seconds = 0.0;    // every answer waits this long first
};

struct CanonSimulatorOptions {
  CanonFlow flow = CanonFlow::address_lists;
  std::string model = "imageRUNNER ADVANCE C5535";
  // Field names of the one login layout the device accepts.
  std::string user_field = "system_manager_id";
  std::string password_field = "system_manager_pin";
  std::string admin_user = "7654321";
  std::string admin_password = "7654321";
  // direct flow: "csv", "ldif" or "vcf"
  std::string export_format = "csv";
  // Address book contents: list id (1-12) to file text. The direct flow uses list 1.
  std::map<int, std::string> lists;
  CanonFaults faults;
};

// The hostile_page answer: a Remote UI page of the 1 MiB page cap aimed at the client's
// scanners: a title, meta refresh, links, menu_obj calls and Token inputs whose quotes and tags
// never close, and a model name without end.
inline HostilePage canon_hostile_page(const std::string&) {
  constexpr std::size_t CAP = 1048576;
  std::string body = "<html><head><title>Remote UI " + hostile_fill("imageRUNNER ", CAP / 16);
  body += hostile_fill("<meta http-equiv=\"refresh\" content=\"0;url=", CAP / 8);
  body += hostile_fill("<a href=\"export address", CAP / 8);
  body += hostile_fill("menu_obj(\"Address Lists\", \"asubinex.cgi?AMOD=2", CAP / 8);
  body += hostile_fill("<input name='Token' value='", CAP / 8);
  body += "Device Name" + hostile_fill(" ", CAP / 16);
  body += hostile_fill("<a><a>", CAP - body.size());
  return {"text/html; charset=UTF-8", body};
}

struct CanonRecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string, httplib::detail::ci> headers;
  std::multimap<std::string, std::string> params;  // query and form fields
  std::map<std::string, std::string> files;        // multipart part name -> content
  std::map<std::string, std::string> file_names;   // multipart part name -> file name
  std::map<std::string, std::string> file_types;   // multipart part name -> content type
  bool https = false;
};

class CanonRemoteUiSimulator {
 public:
  explicit CanonRemoteUiSimulator(CanonSimulatorOptions options = {}) : options_(std::move(options)) {
    install_routes(http_, false);
  }
  ~CanonRemoteUiSimulator() { stop(); }
  CanonRemoteUiSimulator(const CanonRemoteUiSimulator&) = delete;
  CanonRemoteUiSimulator& operator=(const CanonRemoteUiSimulator&) = delete;

  // Listens for HTTP on host:port on a background thread; throws std::runtime_error if it cannot.
  void start(const std::string& host, int port) { start_server(http_, host, port, http_thread_); }
  // Listens for HTTP on host and a free port (behind a HostileDeviceFront); returns the port.
  int start_on_free_port(const std::string& host) {
    int port = http_.bind_to_any_port(host.c_str());
    if (port < 0) throw std::runtime_error("cannot listen on " + host);
    http_thread_ = std::thread([this] { http_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !http_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return port;
  }
  // Also listens for HTTPS with a fresh self-signed certificate.
  void start_https(const std::string& host, int port) {
    make_certificate(host);
    https_ = std::make_unique<httplib::SSLServer>(certificate_, key_);
    if (!https_->is_valid()) throw std::runtime_error("cannot create the TLS server");
    install_routes(*https_, true);
    start_server(*https_, host, port, https_thread_);
  }
  // Runs HTTP in the calling thread until stop() (standalone use).
  bool listen(const std::string& host, int port) { return http_.listen(host.c_str(), port); }
  void stop() {
    http_.stop();
    if (https_) https_->stop();
    if (http_thread_.joinable()) http_thread_.join();
    if (https_thread_.joinable()) https_thread_.join();
    if (certificate_) X509_free(std::exchange(certificate_, nullptr));
    if (key_) EVP_PKEY_free(std::exchange(key_, nullptr));
  }

  void set_faults(const CanonFaults& faults) {
    std::lock_guard lock(mutex_);
    options_.faults = faults;
  }
  std::vector<CanonRecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // "METHOD path" of every request, in arrival order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : requests()) lines.push_back(r.method + " " + r.path);
    return lines;
  }
  std::string list(int id) const {
    std::lock_guard lock(mutex_);
    auto it = options_.lists.find(id);
    return it == options_.lists.end() ? std::string() : it->second;
  }
  int imports() const { return imports_; }

 private:
  static constexpr const char* SESSION_COOKIE = "CookieID";

  void start_server(httplib::Server& server, const std::string& host, int port, std::thread& thread) {
    if (!server.bind_to_port(host.c_str(), port))
      throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    thread = std::thread([&server] { server.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  void make_certificate(const std::string& host) {
    key_ = EVP_EC_gen("P-256");
    if (!key_) throw std::runtime_error("cannot make a key");
    certificate_ = X509_new();
    X509_set_version(certificate_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate_), static_cast<long>(std::random_device{}() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(certificate_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate_), 86400);
    X509_set_pubkey(certificate_, key_);
    X509_NAME* name = X509_get_subject_name(certificate_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate_, name);
    if (!X509_sign(certificate_, key_, EVP_sha256())) throw std::runtime_error("cannot sign the certificate");
  }

  void record(const httplib::Request& req, bool https) {
    CanonRecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.headers.insert(req.headers.begin(), req.headers.end());
    r.params.insert(req.params.begin(), req.params.end());
    for (const auto& [name, part] : req.files) {
      r.files[name] = part.content;
      if (!part.filename.empty()) r.file_names[name] = part.filename;
      if (!part.content_type.empty()) r.file_types[name] = part.content_type;
    }
    r.https = https;
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  }

  bool logged_in(const httplib::Request& req) const {
    std::string cookies = req.get_header_value("Cookie");
    std::lock_guard lock(mutex_);
    return !session_.empty() && cookies.find(std::string(SESSION_COOKIE) + "=" + session_) != std::string::npos;
  }

  CanonFaults faults() const {
    std::lock_guard lock(mutex_);
    return options_.faults;
  }

  static std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body>\n" + body +
           "\n</body></html>\n";
  }

  std::string login_limit_page() const {
    return page("Remote UI", "<p>The maximum number of users who can login at the same time has been reached.</p>");
  }

  std::string root_page(bool logged) const {
    std::string title = std::string(logged ? "Remote UI: Portal: " : "Remote UI: Login: ") + options_.model;
    std::string body = "<h1>Canon Remote UI</h1>\n";
    if (options_.flow == CanonFlow::direct && !faults().no_address_book) {
      body += "<a href=\"/abook/export\"><span>Export</span> <span>Addresses</span></a>\n";
      body += "<a href=\"/abook/import\">Import Addresses</a>\n";
    }
    if (!logged) {
      body +=
          "<form method=\"post\" action=\"/login\">System Manager ID <input name=\"" + options_.user_field +
          "\"> PIN <input type=\"password\" name=\"" + options_.password_field + "\"><input type=\"submit\" value=\"Log In\"></form>\n";
    } else {
      body += "<p>Device Name: " + options_.model + "</p>\n";
      std::lock_guard lock(mutex_);
      for (const auto& [id, content] : options_.lists) body += "<pre>" + escape(content) + "</pre>\n";
    }
    return page(title, body);
  }

  static std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '&') out += "&amp;";
      else out += c;
    }
    return out;
  }

  std::string new_token() {
    static std::atomic<unsigned> counter{0};
    std::lock_guard lock(mutex_);
    token_ = "T" + std::to_string(std::random_device{}()) + std::to_string(++counter);
    return token_;
  }
  bool token_ok(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return !token_.empty() && token == token_;
  }

  static std::string part_value(const httplib::Request& req, const std::string& name) {
    if (req.has_file(name)) return req.get_file_value(name).content;
    return req.get_param_value(name);
  }

  static int list_id(const std::string& text) {
    try {
      int id = std::stoi(text);
      return id >= 1 && id <= 12 ? id : 0;
    } catch (...) {
      return 0;
    }
  }

  std::string export_content_type() const {
    if (options_.export_format == "ldif") return "application/octet-stream";
    if (options_.export_format == "vcf") return "text/vcard";
    return "text/csv; charset=UTF-8";
  }

  void install_routes(httplib::Server& server, bool https) {
    // Recorded once the body has been read and parsed.
    server.set_post_routing_handler([this, https](const httplib::Request& req, httplib::Response&) { record(req, https); });
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      CanonFaults f = faults();
      if (f.answer_delay_seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(f.answer_delay_seconds));
      if (f.login_limit) {
        res.set_content(login_limit_page(), "text/html; charset=UTF-8");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      CanonFaults f = faults();
      if (f.not_remote_ui) {
        res.set_content(page("Welcome", "<p>It works.</p>"), "text/html");
        return;
      }
      if (!f.root_refresh_to.empty()) {
        res.set_content("<html><head><meta http-equiv=\"Refresh\" content=\"0; URL=" + f.root_refresh_to +
                            "\"></head><body>Canon Remote UI</body></html>",
                        "text/html");
        return;
      }
      std::string body = root_page(logged_in(req));
      if (f.oversized_root) body += std::string(1048577, ' ');
      res.set_content(body, "text/html; charset=UTF-8");
    });

    server.Get("/portal", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(root_page(logged_in(req)), "text/html; charset=UTF-8");
    });

    server.Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
      if (faults().login_answer_limit) {
        res.set_content(login_limit_page(), "text/html");
        return;
      }
      if (req.get_param_value(options_.user_field) == options_.admin_user &&
          req.get_param_value(options_.password_field) == options_.admin_password && req.has_param(options_.user_field)) {
        std::string session = std::to_string(std::random_device{}());
        {
          std::lock_guard lock(mutex_);
          session_ = session;
        }
        res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + session + "; Path=/; HttpOnly");
        res.status = 302;
        res.set_header("Location", "/portal");
        return;
      }
      res.set_content(page("Remote UI", "<p>Login failed. The ID or PIN is incorrect.</p>"), "text/html");
    });

    // imageRUNNER address pages.
    server.Get("/address", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(page("Not Found", "<p>Not Found</p>"), "text/html");
    });
    server.Get("/rps/nativetop.cgi", [this](const httplib::Request& req, httplib::Response& res) {
      if (!logged_in(req) || options_.flow != CanonFlow::address_lists || faults().no_address_book) {
        res.set_content(page("Remote UI", "<p>Log in first.</p>"), "text/html");
        return;
      }
      res.set_content(page("Remote UI: Address Book",
                           "<script type=\"text/javascript\">\n"
                           "var m1 = new menu_obj(\"Address Book\", \"/rps/abook.cgi\");\n"
                           "var m2 = new menu_obj(\n  \"Address Lists\",\n  \"/rps/asubinex.cgi?AMOD=2\");\n"
                           "</script>"),
                      "text/html");
    });
    server.Get("/rps/asubinex.cgi", [this](const httplib::Request& req, httplib::Response& res) {
      if (!logged_in(req)) {
        res.set_content(page("Remote UI", "<p>Log in first.</p>"), "text/html");
        return;
      }
      res.set_content(page("Remote UI: Import/Export Address Lists",
                           "<h2>Import/Export Address Lists</h2><form action=\"cimport.cgi\" method=\"post\"></form>"),
                      "text/html");
    });
    server.Post("/rps/cimport.cgi", [this](const httplib::Request& req, httplib::Response& res) {
      if (!logged_in(req)) {
        res.status = 403;
        return;
      }
      std::string flag = req.get_param_value("PageFlag");
      std::string title = flag == "c_topiae.tpl" ? "Export" : "Import";
      res.set_content(page("Remote UI: " + title,
                           "<form action=\"abook.csv\" method=\"post\"><INPUT type=hidden name='Token' value=\"" +
                               new_token() + "\"></form>"),
                      "text/html");
    });
    server.Post("/rps/abook.csv", [this](const httplib::Request& req, httplib::Response& res) {
      CanonFaults f = faults();
      if (!logged_in(req) || !token_ok(part_value(req, "Token"))) {
        res.status = 403;
        res.set_content(page("Error", "<p>Operation not permitted.</p>"), "text/html");
        return;
      }
      int id = list_id(part_value(req, "AID"));
      if (!id) {
        res.status = 400;
        return;
      }
      if (req.is_multipart_form_data()) {
        if (f.import_status) {
          res.status = static_cast<int>(f.import_status);
          return;
        }
        ++imports_;
        if (!f.import_ignored && req.has_file("FILE")) {
          std::lock_guard lock(mutex_);
          options_.lists[id] = req.get_file_value("FILE").content;
        }
        res.set_content(page("Remote UI", "<p>Import completed.</p>"), "text/html");
        return;
      }
      if (f.export_login_limit) {
        res.set_content(login_limit_page(), "text/html");
        return;
      }
      if (f.export_as_html) {
        res.set_content(page("Remote UI", "<p>Export is not available.</p>"), "text/html");
        return;
      }
      if (f.export_too_large) {
        res.set_content_provider(
            33554433, "text/csv",
            [](std::size_t, std::size_t, httplib::DataSink& sink) {
              std::string chunk(65536, 'x');
              sink.write(chunk.data(), chunk.size());
              return true;
            });
        return;
      }
      res.set_content(list(id), "text/csv; charset=UTF-8");
    });

    // Direct export and import links.
    server.Get("/abook/export", [this](const httplib::Request& req, httplib::Response& res) {
      CanonFaults f = faults();
      if (!logged_in(req)) {
        res.status = 403;
        return;
      }
      if (f.export_too_large) {
        res.set_content_provider(
            33554433, "text/csv",
            [](std::size_t, std::size_t, httplib::DataSink& sink) {
              std::string chunk(65536, 'x');
              sink.write(chunk.data(), chunk.size());
              return true;
            });
        return;
      }
      res.set_header("Content-Disposition", "attachment; filename=\"abook." + options_.export_format + "\"");
      res.set_content(list(1), export_content_type());
    });
    server.Post("/abook/import", [this](const httplib::Request& req, httplib::Response& res) {
      CanonFaults f = faults();
      if (!logged_in(req)) {
        res.status = 403;
        return;
      }
      if (f.import_status) {
        res.status = static_cast<int>(f.import_status);
        return;
      }
      ++imports_;
      if (!f.import_ignored && req.has_file("file")) {
        std::lock_guard lock(mutex_);
        options_.lists[1] = req.get_file_value("file").content;
      }
      res.set_content(page("Remote UI", "<p>Imported.</p>"), "text/html");
    });
  }

  CanonSimulatorOptions options_;
  httplib::Server http_;
  std::unique_ptr<httplib::SSLServer> https_;
  std::thread http_thread_;
  std::thread https_thread_;
  X509* certificate_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<CanonRecordedRequest> requests_;
  std::string session_;
  std::string token_;
  std::atomic<int> imports_{0};
};

}  // namespace quorvan::sim
