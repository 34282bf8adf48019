/*
 * Answers the machine-center requests from the shared state and, on demand, spoils the answers
 * with named faults. A request first passes a pre-routing check that may replace it with a bare
 * status; otherwise its handler collects the faults in force, locks the state, finds the machine
 * by setup code or bearer token, does the work and sends the result through respond_json or
 * respond_file. Those two apply the body faults, so a change to the state is already saved when
 * its answer is spoiled. The machine lookups and version pointers rely on the handler holding the
 * state's mutex.
 */
#include "reference_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "../hostile-device/hostile_device_front.h"

namespace quorvan::machine_center {
namespace {

constexpr const char* API = "/api/v1/deskwright";
// This cap and the next three are sizes that the oversized faults exceed by one byte. Ordinary
// answers are not checked against them.
constexpr std::size_t PROFILE_CAP = 262144;
constexpr std::size_t LIST_CAP = 2097152;
constexpr std::size_t MUTATION_CAP = 65536;
constexpr std::size_t DOWNLOAD_CAP = 33554432;
// Enforced, unlike the caps above: install_routes gives it to the server as the limit for request
// bodies, 67108864 bytes.
constexpr std::size_t MAX_UPLOAD_BYTES = 64 * 1024 * 1024;

// Chooses the cap and the wrong_type body in respond_json.
enum class Kind { bootstrap, list, mutation };

using Faults = std::vector<std::string>;

// Compares whole names, so "oversized" does not find "oversized_chunked"; code that means both has
// to ask for both.
bool has(const Faults& faults, const std::string& name) {
  return std::find(faults.begin(), faults.end(), name) != faults.end();
}

// The number after "name:" for the first such fault, else nullopt.
std::optional<int> numeric(const Faults& faults, const std::string& name) {
  // Global faults stand first in the list, so a global status:503 wins over a machine's own
  // status:404.
  for (const std::string& fault : faults)
    if (fault.starts_with(name + ":")) return std::stoi(fault.substr(name.size() + 1));
  return std::nullopt;
}

// A member that is absent or not a string reads as empty text, so callers need no type check of
// their own.
std::string text_member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

void send_error(httplib::Response& res, int status, const std::string& detail) {
  res.status = status;
  res.set_content(Json{{"detail", detail}}.dump(), "application/json");
}

// Sends `text` in pieces of `piece` bytes with `pause_ms` between them, without Content-Length.
void send_chunked(httplib::Response& res, std::string text, const char* type, std::size_t piece, int pause_ms) {
  // httplib runs the provider after the handler has returned, so the text moves into a shared
  // object that the lambda keeps alive.
  auto body = std::make_shared<std::string>(std::move(text));
  res.set_chunked_content_provider(type, [body, piece, pause_ms](std::size_t offset, httplib::DataSink& sink) {
    // done() ends the chunked body. An empty text gets here on the first call.
    if (offset >= body->size()) {
      sink.done();
      return true;
    }
    // The first piece goes out without a pause: 100 bytes in pieces of 4 with 50 ms between them
    // make 25 pieces and 24 pauses, 1.2 seconds.
    if (offset > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    std::size_t size = std::min(piece, body->size() - offset);
    return sink.write(body->data() + offset, size);
  });
}

// The hostile answers: true when one of them was sent instead of the real one.
bool respond_hostile(httplib::Response& res, const Faults& faults) {
  // Adds a 1 MiB header value and goes on, so it can accompany the real answer as well as one of
  // the bodies below.
  if (has(faults, "huge_header")) res.set_header("X-Padding", std::string(std::size_t(1) << 20, 'a'));
  if (has(faults, "hang")) {
    // Silence until the client gives up (bounded so that the server can always stop).
    std::this_thread::sleep_for(std::chrono::seconds(10));
    res.status = 504;
    return true;
  }
  if (has(faults, "deep_json")) {
    // Well-formed JSON of 200000 bytes, nested 100000 arrays deep: it tries a parser's depth
    // limit, not its syntax checks.
    res.set_content(std::string(100000, '[') + std::string(100000, ']'), "application/json");
    return true;
  }
  if (has(faults, "gzip_bomb")) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(sim::hostile_gzip_bomb(), "application/octet-stream");
    return true;
  }
  if (has(faults, "endless_chunked")) {
    // done() is never called here, so the body goes on until a write fails or the server shuts
    // down.
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string piece(65536, '[');
      return sink.write(piece.data(), piece.size());
    });
    return true;
  }
  return false;
}

// Faults are applied in the order written and a later one replaces the text of an earlier one, so
// oversized wins over empty_body. Apart from hang, the status stays the one the handler chose,
// which gives the client a success status with a bad body.
void respond_json(httplib::Response& res, const Faults& faults, const Json& answer, Kind kind, int status = 200) {
  res.status = status;
  if (respond_hostile(res, faults)) return;
  std::string text = answer.dump();
  std::size_t cap = kind == Kind::bootstrap ? PROFILE_CAP : kind == Kind::list ? LIST_CAP : MUTATION_CAP;
  // Half the text plus a stray brace cannot parse: {"id":1} becomes {"id{.
  if (has(faults, "malformed")) text = text.substr(0, text.size() / 2) + "{";
  if (has(faults, "repeated_keys")) {
    std::size_t brace = text.find('{');
    if (brace == std::string::npos) {
      text = R"({"duplicate":1,"duplicate":2})";
    } else {
      // The pair goes in right after the first brace, and the comma is left out for an empty
      // object to keep the syntax valid: {"id":1} becomes {"duplicate":1,"duplicate":2,"id":1}. In
      // a list the first item gets the pair; a text without a brace, such as [], is replaced.
      bool empty = brace + 1 < text.size() && text[brace + 1] == '}';
      text.insert(brace + 1, std::string(R"("duplicate":1,"duplicate":2)") + (empty ? "" : ","));
    }
  }
  // A list answer stays an array but holds numbers in place of objects; the other kinds get an
  // array where an object belongs.
  if (has(faults, "wrong_type")) text = kind == Kind::list ? "[1,2]" : R"(["unexpected"])";
  if (has(faults, "empty_body")) text.clear();
  if (has(faults, "whitespace_body")) text = "   \n ";
  bool oversized = has(faults, "oversized") || has(faults, "oversized_chunked");
  // The wrapper takes 14 characters, 12 before the padding and 2 after it, so the text is cap + 1
  // bytes long: for a mutation 65523 x's make 65537 bytes.
  if (oversized) text = R"({"padding":")" + std::string(cap + 1 - 14, 'x') + "\"}";
  // Tested first, so together with oversized_chunked the body goes out in slow pieces of 4 bytes.
  if (auto pause = numeric(faults, "slow_body")) {
    send_chunked(res, text, "application/json", 4, *pause);
  } else if (has(faults, "oversized_chunked")) {
    send_chunked(res, text, "application/json", 65536, 0);
  } else {
    res.set_content(text, "application/json");
  }
}

// Streams a stored file (or a faulty variant of it) in 64 KiB pieces.
void respond_file(httplib::Response& res, const Faults& faults, const std::filesystem::path& path,
                  const std::string& content_type, std::uint64_t size) {
  if (respond_hostile(res, faults)) return;
  if (has(faults, "empty_body")) {
    res.set_content("", content_type);
    return;
  }
  bool oversized = has(faults, "oversized") || has(faults, "oversized_chunked");
  // This is the number of bytes sent, whatever the file holds; normally it is the size recorded
  // with the version.
  std::uint64_t length = oversized ? DOWNLOAD_CAP + 1 : size;
  bool corrupt = has(faults, "corrupt_body");
  int pause = numeric(faults, "slow_body").value_or(0);
  // Shared because the provider must be copyable and outlives this call. The file is read from
  // front to back, one piece per call.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  auto produce = [file, length, corrupt, pause](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= length) return true;
    if (pause > 0 && offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    std::size_t piece = pause > 0 ? 4096 : 65536;
    // Filled with x first, so bytes the file cannot supply go out as padding. That is how an
    // oversized body continues after the end of a short file.
    std::string buffer(std::min<std::uint64_t>(piece, length - offset), 'x');
    file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // Changes the first byte and keeps the length, so a size check still passes and the digest
    // check has to notice.
    if (corrupt && offset == 0) buffer[0] = static_cast<char>(buffer[0] ^ 0x5a);
    return sink.write(buffer.data(), buffer.size());
  };
  // Chunked sending leaves out Content-Length. A 10000-byte file with a pause goes out as 4096,
  // 4096 and 1808 bytes with two pauses.
  if (has(faults, "oversized_chunked") || pause > 0) {
    res.set_chunked_content_provider(content_type, [produce, length](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= length) {
        sink.done();
        return true;
      }
      return produce(offset, sink);
    });
  } else {
    // Here the length is announced in Content-Length, so with plain oversized the client can
    // refuse before reading the body.
    res.set_content_provider(static_cast<std::size_t>(length), content_type,
                             [produce](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return produce(offset, sink);
                             });
  }
}

// The 16 bytes hold the larger IPv6 form. Host names and empty text fail both conversions.
bool is_ip_address(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Holds the handlers and what they share. global_ is not changed after construction and is read
// without the lock; the state is reached under its mutex.
class Routes {
 public:
  Routes(ReferenceState& state, Faults global) : state_(state), global_(std::move(global)) {}

  // The handlers capture this as a plain pointer, so the object must outlive the server's use of
  // them; install_routes sees to that.
  void install(httplib::Server& server) {
    const std::string code = "/bootstrap/([^/]+)";
    // Runs before a route is chosen, so a status fault also hits unknown paths, and an upload or
    // restore answered this way leaves the state untouched.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return status_fault(req, res) ? httplib::Server::HandlerResponse::Handled
                                    : httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(API + code, [this](const auto& req, auto& res) { bootstrap(req, res); });
    server.Post(API + code + "/address-book", [this](const auto& req, auto& res) { upload(req, res); });
    server.Get(API + code + "/address-books", [this](const auto& req, auto& res) { versions(req, res); });
    // A setup code cannot contain a slash, so the first group never runs into the rest of the
    // path. The second group takes a minus sign, so "-1" reaches the handler and gets its own 404.
    server.Get(API + code + "/address-books/(-?[0-9]+)", [this](const auto& req, auto& res) { download(req, res); });
    server.Post(API + code + "/address-books/(-?[0-9]+)/restore",
                [this](const auto& req, auto& res) { restore(req, res); });
    server.Post(std::string(API) + "/counters", [this](const auto& req, auto& res) { counters(req, res); });
    server.Post(std::string(API) + "/setup-results", [this](const auto& req, auto& res) { setup_result(req, res); });
    server.Patch(std::string(API) + "/ip-address", [this](const auto& req, auto& res) { ip_address(req, res); });
    // Fills in a body only where there is none, so the details written by send_error are kept.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) res.set_content(Json{{"detail", "not found"}}.dump(), "application/json");
    });
  }

 private:
  // The endpoint a request is for, as named in scoped faults ("NAME@endpoint").
  static std::string endpoint_of(const httplib::Request& req) {
    const std::string& path = req.path;
    // The order matters: a restore path also contains "/address-books/", and the setup-code paths
    // all contain "/bootstrap/", so the narrower tests come first.
    if (path.ends_with("/restore")) return "restore";
    if (path.ends_with("/address-book")) return "upload";
    if (path.ends_with("/address-books")) return "versions";
    if (path.find("/address-books/") != std::string::npos) return "download";
    if (path.find("/bootstrap/") != std::string::npos) return "bootstrap";
    if (path.ends_with("/counters")) return "counters";
    if (path.ends_with("/setup-results")) return "setup-results";
    if (path.ends_with("/ip-address")) return "ip-address";
    return "";
  }

  // The faults that apply to this request: the global ones and its machine's, those scoped to
  // another endpoint left out.
  Faults faults_for(const httplib::Request& req) {
    Faults all = all_faults_for(req);
    Faults faults;
    std::string endpoint = endpoint_of(req);
    for (const std::string& fault : all) {
      // For an upload, "malformed@upload" is passed on as "malformed" and "malformed@counters" is
      // dropped; a name without @ applies to any endpoint.
      std::size_t at = fault.find('@');
      if (at == std::string::npos) faults.push_back(fault);
      else if (fault.substr(at + 1) == endpoint) faults.push_back(fault.substr(0, at));
    }
    return faults;
  }

  Faults all_faults_for(const httplib::Request& req) {
    Faults faults = global_;
    // Locks the mutex itself, so the handlers collect their faults before they take their own
    // lock.
    std::lock_guard lock(state_.mutex());
    std::optional<std::size_t> index;
    // The code is taken from the path again because this also runs before routing, when
    // req.matches is not filled yet.
    static const std::regex by_code(std::string(API) + "/bootstrap/([^/]+).*");
    std::smatch match;
    if (std::regex_match(req.path, match, by_code)) {
      index = state_.machine_by_code(match[1]);
    } else {
      index = state_.machine_by_token(bearer(req));
    }
    if (index) {
      const Json& machine = state_.data()["machines"][*index];
      if (machine.contains("faults"))
        for (const Json& fault : machine["faults"])
          if (fault.is_string()) faults.push_back(fault.get<std::string>());
    }
    return faults;
  }

  // Later tests override earlier ones: server_error wins over redirect, and redirect over
  // status:NNN. A status from 300 to 399 also gets a Location on another host, to show whether the
  // client follows it.
  bool status_fault(const httplib::Request& req, httplib::Response& res) {
    Faults faults = faults_for(req);
    std::optional<int> status = numeric(faults, "status");
    if (has(faults, "redirect")) status = 302;
    if (has(faults, "server_error")) status = 500;
    if (!status) return false;
    if (*status >= 300 && *status < 400) res.set_header("Location", "https://elsewhere.invalid/moved");
    send_error(res, *status, "fault");
    return true;
  }

  static std::string bearer(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    // The scheme must match exactly, with one space: "Bearer abc" gives "abc", and another scheme
    // gives empty text.
    if (!header.starts_with("Bearer ")) return "";
    return header.substr(7);
  }

  // The machine for a setup-code path, or an error answer (404 unknown or expired).
  std::optional<std::size_t> code_machine(const httplib::Request& req, httplib::Response& res) {
    // Needs the route's matches and the caller's lock. An unknown and an expired code get the same
    // answer, so the client cannot tell them apart.
    std::optional<std::size_t> index = state_.machine_by_code(req.matches[1]);
    if (!index || state_.expired(state_.data()["machines"][*index])) {
      send_error(res, 404, "Setup code not found or expired.");
      return std::nullopt;
    }
    return index;
  }

  // Needs the caller's lock. On nullopt the 401 is already written and the handler just returns.
  std::optional<std::size_t> token_machine(const httplib::Request& req, httplib::Response& res) {
    std::optional<std::size_t> index = state_.machine_by_token(bearer(req));
    if (!index) send_error(res, 401, "Invalid or missing device token.");
    return index;
  }

  // The pointer leads into the shared state, so it may be used only under the lock and before the
  // list changes.
  static const Json* active_version(const Json& machine) {
    if (!machine.contains("address_books")) return nullptr;
    for (const Json& version : machine["address_books"])
      if (version.value("active", false)) return &version;
    return nullptr;
  }

  void bootstrap(const httplib::Request& req, httplib::Response& res) {
    Faults faults = faults_for(req);
    std::lock_guard lock(state_.mutex());
    auto index = code_machine(req, res);
    if (!index) return;
    const Json& machine = state_.data()["machines"][*index];
    std::string code = req.matches[1];
    // With an empty prefix the URLs are paths such as /api/v1/deskwright/counters. absolute_url
    // puts the request's Host in front and adds :443 if it has no port; foreign_url replaces
    // either form with another host.
    std::string prefix = has(faults, "absolute_url") ? "https://" + req.get_header_value("Host") : "";
    if (has(faults, "absolute_url") && req.get_header_value("Host").find(':') == std::string::npos)
      prefix += ":443";
    if (has(faults, "foreign_url")) prefix = "https://foreign.invalid";
    Json answer = Json::object();
    answer["code"] = code;
    // Copied through text_member, so each of these keys is present in the answer, with empty text
    // where the machine lacks it.
    for (const char* key : {"vendor", "location", "expires_at", "ip_address", "machine_code", "machine_name",
                            "machine_uuid", "counter_token", "customer_name", "machine_model", "serial_number"})
      answer[key] = text_member(machine, key);
    answer["metadata"] = machine.contains("metadata") ? machine["metadata"] : Json::object();
    answer["printer_id"] = machine.contains("printer_id") ? machine["printer_id"] : Json(nullptr);
    answer["counters_url"] = prefix + API + "/counters";
    answer["setup_results_url"] = prefix + API + "/setup-results";
    answer["ip_address_url"] = prefix + API + "/ip-address";
    answer["code_created_at"] = text_member(machine, "code_created_at");
    answer["printer_created_at"] = text_member(machine, "printer_created_at");
    answer["printer_updated_at"] = text_member(machine, "printer_updated_at");
    if (const Json* version = active_version(machine)) {
      std::int64_t size = (*version)["size_bytes"].get<std::int64_t>();
      // wrong_digest and lying_size alter just the announced values; the download still sends the
      // stored bytes, so the client's own comparison has to fail.
      answer["address_book"] = {
          {"id", (*version)["id"]},
          {"sha256", has(faults, "wrong_digest") ? std::string(64, '0') : (*version)["sha256"].get<std::string>()},
          {"size_bytes", has(faults, "lying_size") ? size + 1 : size},
          {"uploaded_at", (*version)["uploaded_at"]},
          {"content_type", (*version)["content_type"]},
          {"download_url",
           prefix + API + "/bootstrap/" + code + "/address-books/" + std::to_string((*version)["id"].get<std::int64_t>())},
          {"original_filename", (*version)["filename"]}};
    } else {
      answer["address_book"] = nullptr;
    }
    respond_json(res, faults, answer, Kind::bootstrap);
  }

  void upload(const httplib::Request& req, httplib::Response& res) {
    Faults faults = faults_for(req);
    std::lock_guard lock(state_.mutex());
    auto index = code_machine(req, res);
    if (!index) return;
    // Both checks come before add_version, so a refused upload leaves no version behind.
    if (!req.is_multipart_form_data() || !req.has_file("file")) return send_error(res, 422, "A file part is required.");
    httplib::MultipartFormData file = req.get_file_value("file");
    if (file.content.empty()) return send_error(res, 422, "The address book is empty.");
    Json version = state_.add_version(*index, file.filename.empty() ? "address_book.bin" : file.filename,
                                      file.content_type.empty() ? "application/octet-stream" : file.content_type,
                                      file.content);
    // Saved before answering, so a version exists even when a fault spoils the answer to its
    // upload.
    state_.save();
    Json answer = version;
    answer["original_filename"] = version["filename"];
    respond_json(res, faults, answer, Kind::mutation, 201);
  }

  void versions(const httplib::Request& req, httplib::Response& res) {
    Faults faults = faults_for(req);
    std::lock_guard lock(state_.mutex());
    auto index = code_machine(req, res);
    if (!index) return;
    Json list = Json::array();
    const Json& machine = state_.data()["machines"][*index];
    if (machine.contains("address_books"))
      for (auto it = machine["address_books"].rbegin(); it != machine["address_books"].rend(); ++it) {
        Json item = *it;
        item["original_filename"] = item["filename"];
        list.push_back(item);
      }
    respond_json(res, faults, list, Kind::list);
  }

  // Needs the caller's lock, and the pointer has the same short life as that of active_version.
  // The route has already limited id_text to digits with an optional minus.
  const Json* find_version(std::size_t index, const std::string& id_text) {
    std::int64_t id = std::stoll(id_text);
    const Json& machine = state_.data()["machines"][index];
    if (!machine.contains("address_books")) return nullptr;
    for (const Json& version : machine["address_books"])
      if (version["id"].get<std::int64_t>() == id) return &version;
    return nullptr;
  }

  void download(const httplib::Request& req, httplib::Response& res) {
    Faults faults = faults_for(req);
    std::lock_guard lock(state_.mutex());
    auto index = code_machine(req, res);
    if (!index) return;
    const Json* version = find_version(*index, req.matches[2]);
    if (!version) return send_error(res, 404, "Address-book version not found.");
    std::filesystem::path path = state_.book_path((*version)["id"].get<std::int64_t>());
    // Answers 410 when the version is still listed but its file is gone, as distinct from 404 for
    // an id that was never found.
    if (!std::filesystem::exists(path)) return send_error(res, 410, "Address-book file is missing.");
    respond_file(res, faults, path, (*version)["content_type"].get<std::string>(),
                 (*version)["size_bytes"].get<std::uint64_t>());
  }

  void restore(const httplib::Request& req, httplib::Response& res) {
    Faults faults = faults_for(req);
    std::lock_guard lock(state_.mutex());
    auto index = code_machine(req, res);
    if (!index) return;
    const Json* found = find_version(*index, req.matches[2]);
    if (!found) return send_error(res, 404, "Address-book version not found.");
    std::int64_t id = (*found)["id"].get<std::int64_t>();
    // Sets the flag on each version, not just the chosen one, so the one active before is switched
    // off in the same pass.
    for (Json& version : state_.data()["machines"][*index]["address_books"])
      version["active"] = version["id"].get<std::int64_t>() == id;
    state_.save();
    respond_json(res, faults, Json{{"id", id}, {"active", true}, {"restored", true}}, Kind::mutation);
  }

  // The JSON object body of a token request, or an error answer.
  static std::optional<Json> object_body(const httplib::Request& req, httplib::Response& res) {
    try {
      Json body = read_strict_json(req.body);
      // Valid JSON that is not an object leaves the try block and gets the same 422 as text that
      // does not parse.
      if (body.is_object()) return body;
    } catch (const std::exception&) {
    }
    send_error(res, 422, "A JSON object body is required.");
    return std::nullopt;
  }

  // Stamps an entry, appends it to the named list and saves. The stamped keys overwrite keys of
  // the same name sent by the client.
  void record(const char* list, std::size_t index, Json entry) {
    const Json& machine = state_.data()["machines"][index];
    entry["machine_code"] = machine["machine_code"];
    entry["received_at"] = iso_now();
    // Ids count from 1 within each list: after two entries the next gets 3. The handlers report
    // the list's size as the id, which agrees because they still hold the lock.
    entry["id"] = state_.data()[list].size() + 1;
    state_.data()[list].push_back(entry);
    state_.save();
  }

  void counters(const httplib::Request& req, httplib::Response& res) {
    Faults faults = faults_for(req);
    std::lock_guard lock(state_.mutex());
    auto index = token_machine(req, res);
    if (!index) return;
    auto body = object_body(req, res);
    if (!body) return;
    // The reading is nested under "payload", so its own keys cannot clash with the stamped ones.
    record("counter_reports", *index, {{"payload", *body}});
    respond_json(res, faults, Json{{"status", "recorded"}, {"id", state_.data()["counter_reports"].size()}},
                 Kind::mutation, 201);
  }

  void setup_result(const httplib::Request& req, httplib::Response& res) {
    Faults faults = faults_for(req);
    std::lock_guard lock(state_.mutex());
    auto index = token_machine(req, res);
    if (!index) return;
    auto body = object_body(req, res);
    if (!body) return;
    if (!body->contains("status") || !(*body)["status"].is_string())
      return send_error(res, 422, "A status is required.");
    // Stored flat, unlike a counter reading, so an "id" in the body gives way to the stamped one.
    record("setup_results", *index, *body);
    respond_json(res, faults, Json{{"status", "recorded"}, {"id", state_.data()["setup_results"].size()}},
                 Kind::mutation, 201);
  }

  void ip_address(const httplib::Request& req, httplib::Response& res) {
    Faults faults = faults_for(req);
    std::lock_guard lock(state_.mutex());
    auto index = token_machine(req, res);
    if (!index) return;
    auto body = object_body(req, res);
    if (!body) return;
    std::string address = text_member(*body, "ip_address");
    if (!is_ip_address(address)) return send_error(res, 422, "A valid IP address is required.");
    Json& machine = state_.data()["machines"][*index];
    // Set before record, whose save then writes the new address and the log entry together.
    machine["ip_address"] = address;
    record("ip_updates", *index, *body);
    Json printer_id = machine.contains("printer_id") ? machine["printer_id"] : Json(nullptr);
    respond_json(res, faults, Json{{"machine_id", printer_id}, {"ip_address", address}}, Kind::mutation);
  }

  ReferenceState& state_;
  Faults global_;
};

}  // namespace

void install_routes(httplib::Server& server, ReferenceState& state, std::vector<std::string> global_faults) {
  sim::hostile_gzip_bomb();  // made once before serving, so that no answer waits for it
  // Shared ownership lets the object stay at a fixed address, which the handlers' captured pointer
  // needs after this function returns.
  auto routes = std::make_shared<Routes>(state, std::move(global_faults));
  routes->install(server);
  // The routes live as long as the server's handlers do.
  static std::vector<std::shared_ptr<Routes>> keep;
  keep.push_back(routes);
  server.set_payload_max_length(MAX_UPLOAD_BYTES);
}

}  // namespace quorvan::machine_center
