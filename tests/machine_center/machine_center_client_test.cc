/*
 * Drives MachineCenterClient over real connections, mostly against a reference server and once
 * against a raw scripted one, and checks answers, error words, statuses and the files left on
 * disk. A test seeds the reference with machines whose fault strings make it misbehave in a chosen
 * way, then calls the client with that machine's setup code or token. failure_of turns a thrown
 * MachineCenterError into a message and status pair, so one table can hold successes and failures
 * side by side. Tests of writes also read server.state() to see what did, or did not, arrive.
 */
#include "core/machine_center/machine_center_client.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/machine_center/setup_result_report.h"
#include "reference_machine_center.h"
#include "support/private_network.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* CODE = "123456";
constexpr const char* TOKEN = "device-token-1";
// Serves both as the seeded file content and as the expected download. It is 44 bytes long
// including its two line feeds, so any newline translation on the way would break the size and
// digest checks.
constexpr const char* BOOK = "name,email\nReception,reception@example.test\n";

// An empty token becomes "token-" plus the code, so machine("300404") is reached with
// "token-300404". Reports are made under the machine code, here "MC-" plus the setup code. Tests
// that need another shape change the returned object before seeding it.
Json machine(const std::string& code, const std::vector<std::string>& faults = {}, const std::string& token = "") {
  Json entry = {{"code", code},
                {"machine_code", "MC-" + code},
                {"customer_name", "Caf\xC3\xA9 Acme"},
                {"machine_model", "IM C3000"},
                {"vendor", "Ricoh"},
                {"printer_id", 77},
                {"counter_token", token.empty() ? "token-" + code : token},
                {"faults", faults},
                {"address_book", {{"filename", "book.csv"}, {"content", BOOK}}}};
  return entry;
}

Json seed_of(std::vector<Json> machines) { return Json{{"machines", Json(machines)}}; }

// Binary mode keeps line endings as they are on disk, which the byte counts depend on. A file that
// cannot be opened yields an empty string rather than an error, so a comparison with non-empty
// content still fails as it should.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Looks only at the directory itself, not at its subdirectories, and treats a directory that was
// never created as holding no temporary file.
bool has_temporary_file(const fs::path& directory) {
  if (!fs::exists(directory)) return false;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().extension() == ".tmp") return true;
  return false;
}

// The message and status of the MachineCenterError `action` throws; "" when it succeeds.
template <class Action>
std::pair<std::string, std::optional<int>> failure_of(Action action) {
  // Only MachineCenterError is turned into a result. Any other exception passes through and fails
  // the test, so an error of the wrong type cannot be mistaken for an expected message.
  try {
    action();
    return {"", std::nullopt};
  } catch (const MachineCenterError& error) {
    return {error.user_message(), error.status_code()};
  }
}

// Sets the file name alone and leaves the expected size and digest at their defaults, for tests
// where the download should end for another reason than a failed comparison.
AddressBookDownloadOptions named(const std::string& filename) {
  AddressBookDownloadOptions options;
  options.filename = filename;
  return options;
}

// Expands to several statements that declare `server` in the caller's scope, so it can't be the
// body of an unbraced if. ASSERT_EQ returns from the enclosing function on failure, which
// therefore has to return void. The variadic part lets arguments contain commas inside braces,
// which the preprocessor would otherwise treat as separate macro arguments.
#define START_REFERENCE(server, ...)                               \
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.10/24");             \
  ReferenceMachineCenter server(__VA_ARGS__);                      \
  ASSERT_EQ(server.failure(), "")

// Passes the reference's own CA bundle, without which its certificate would not be accepted. An
// empty token is enough for calls made by setup code, while reports and address updates need the
// machine's token.
MachineCenterClient client_for(const ReferenceMachineCenter& server, const std::string& token = "",
                               HttpTimeout timeout = {DEFAULT_CONNECT_TIMEOUT_SECONDS, DEFAULT_READ_TIMEOUT_SECONDS}) {
  MachineCenterClientOptions options;
  options.ca_bundle = server.ca_bundle();
  options.counter_token = token;
  options.timeout = timeout;
  return MachineCenterClient(server.base_url(), options);
}

// Walks one machine through its whole life, and the order matters: the seeded book has ID 1, the
// upload creates ID 2 and makes it active, and the later activation goes back to ID 1. Reordering
// the calls changes the IDs and flags expected further down.
TEST(MachineCenterClient, EveryOperationAgainstTheReference) {
  START_REFERENCE(server, seed_of({machine(CODE, {}, TOKEN)}));
  TempDir out;
  MachineCenterClient client = client_for(server, TOKEN);

  Json bootstrap = client.fetch_machine_profile(CODE, Deadline::after(10));
  EXPECT_EQ(bootstrap["machine_code"], "MC-123456");
  EXPECT_EQ(bootstrap["customer_name"], "Caf\xC3\xA9 Acme");
  EXPECT_EQ(bootstrap["counter_token"], TOKEN);
  const Json& book = bootstrap["address_book"];
  ASSERT_TRUE(book.is_object());

  // The size and digest come from the profile just fetched, so both comparisons take place and the
  // status message names both. The "machine" subdirectory is not created by the test, so the
  // download has to provide it.
  AddressBookDownloadResult first = client.download_address_book(
      CODE, book["download_url"].get<std::string>(), out.path() / "machine",
      {book["original_filename"].get<std::string>(), book["sha256"].get<std::string>(),
       book["size_bytes"].get<std::int64_t>()},
      Deadline::after(10));
  EXPECT_EQ(first.path, out.path() / "machine" / "book.csv");
  EXPECT_EQ(read_file(first.path), BOOK);
  EXPECT_EQ(first.size_bytes, std::string(BOOK).size());
  EXPECT_EQ(first.sha256, book["sha256"]);
  EXPECT_EQ(first.status_message(), "book.csv saved (size verified, SHA-256 verified).");

  // The name loses its Windows directory part and the question mark becomes an underscore, while
  // the space survives: "C:\backups\new book?.csv" is stored as "new book_.csv".
  Json uploaded = client.upload_address_book_by_code(CODE, "C:\\backups\\new book?.csv", "a,b\n1,2\n", "text/csv");
  EXPECT_EQ(uploaded["id"], 2);
  EXPECT_EQ(uploaded["filename"], "new book_.csv");
  EXPECT_EQ(uploaded["content_type"], "text/csv");

  // The limit of 1000 is far above what exists, so both versions come back. The upload leads the
  // list, and being listed as active shows that uploading also activates.
  Json versions = client.list_address_book_versions_by_code(CODE, 1000, Deadline::after(10));
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["id"], 2);
  EXPECT_EQ(versions[0]["active"], true);
  EXPECT_EQ(versions[1]["original_filename"], "book.csv");

  // Without an expected size or digest there is nothing to compare. The message then ends after
  // "saved" and size_verified stays empty, which differs from a comparison that took place and
  // failed.
  AddressBookDownloadResult older = client.download_address_book_version_by_code(
      CODE, 1, out.path() / "restores", {"restore.csv", "", std::nullopt});
  EXPECT_EQ(read_file(older.path), BOOK);
  EXPECT_EQ(older.status_message(), "restore.csv saved.");
  EXPECT_FALSE(older.size_verified.has_value());

  Json activated = client.activate_address_book_version_by_code(CODE, 1);
  EXPECT_EQ(activated["id"], 1);
  // Reads the profile again instead of relying on the activation's own answer, which proves that
  // the change was stored by the server.
  EXPECT_EQ(client.fetch_machine_profile(CODE)["address_book"]["id"], 1);

  Json counters = {{"source", SOURCE_NAME}, {"total", 1234}};
  EXPECT_EQ(client.report_counters("MC-123456", counters, Deadline::after(10))["status"], "recorded");

  // The padding, the upper-case status and the two secret-like keys are deliberate. The stored
  // record checked below must hold "success" and "done" without spaces, and a payload reduced to
  // the vendor and the step.
  SetupResultReport report = report_setup_result(
      client, "  MC-123456 ", "  SUCCESS ", "  done ",
      Json{{"vendor", "Ricoh"}, {"ricoh_admin_password", "pw"}, {"details", {{"Token", "x"}, {"step", 3}}}});
  EXPECT_TRUE(report.reported) << report.warning;
  EXPECT_EQ(report.response->at("status"), "recorded");

  // Uses the address URL handed out in the profile. The argument is optional, as other tests call
  // the method with the IP alone.
  Json address = client.update_printer_ip("192.168.77.20", bootstrap["ip_address_url"].get<std::string>());
  EXPECT_EQ(address["machine_id"], 77);
  EXPECT_EQ(address["ip_address"], "192.168.77.20");

  // The client's return values show only what the server answered. The state shows what it
  // received, so the payloads, the source names and the new address are checked here.
  Json state = server.state();
  EXPECT_EQ(state["counter_reports"][0]["payload"], counters);
  const Json& result = state["setup_results"][0];
  EXPECT_EQ(result["status"], "success");
  EXPECT_EQ(result["message"], "done");
  EXPECT_EQ(result["source"], SOURCE_NAME);
  EXPECT_EQ(result["payload"].dump(), R"({"details":{"step":3},"vendor":"Ricoh"})");  // stored sorted
  EXPECT_EQ(state["ip_updates"][0]["source"], "Quorvan Deskwright");
  EXPECT_EQ(state["machines"][0]["ip_address"], "192.168.77.20");
  EXPECT_FALSE(has_temporary_file(out.path() / "machine"));
}

// Maps HTTP statuses to the words a user sees. The same status can read differently by operation:
// a 404 on a setup-code call means an invalid or expired code, while on a report made by machine
// code it means an unknown machine. Statuses without words of their own, such as 418 or 401, fall
// back to a text containing the number.
TEST(MachineCenterClient, StatusTable) {
  START_REFERENCE(server, seed_of({machine("300302", {"status:302"}), machine("300410", {"status:410"}),
                                   machine("300422", {"status:422"}), machine("300500", {"status:500"}),
                                   machine("300503", {"status:503"}), machine("300418", {"status:418"}),
                                   machine("300401", {"status:401"}), machine("300404", {"status:404"}),
                                   machine("300200", {})}));
  // Code 999999 is left out of the seed, so its 404 is a genuine lookup failure rather than a
  // fault. The row for version 99 uses the faultless machine 300200 for the same reason.
  struct Case {
    const char* name;
    std::function<void(MachineCenterClient&)> action;
    const char* message;
    int status;
  } cases[] = {
      {"redirect", [](auto& c) { c.fetch_machine_profile("300302"); }, "Machine Center redirect was rejected.", 302},
      {"unknown code", [](auto& c) { c.fetch_machine_profile("999999"); }, "Setup code is invalid or expired.", 404},
      {"gone", [](auto& c) { c.list_address_book_versions_by_code("300410"); },
       "Address-book metadata exists, but the backend file is missing.", 410},
      {"rejected", [](auto& c) { c.activate_address_book_version_by_code("300422", 1); },
       "Machine Center rejected the setup code or payload.", 422},
      {"server error", [](auto& c) { c.fetch_machine_profile("300500"); }, "Machine Center is temporarily unavailable.",
       500},
      {"unavailable", [](auto& c) { c.upload_address_book_by_code("300503", "b.csv", "x"); },
       "Machine Center is temporarily unavailable.", 503},
      {"other 4xx", [](auto& c) { c.fetch_machine_profile("300418"); }, "Machine Center request failed with HTTP 418.",
       418},
      {"unauthorised", [](auto& c) { c.fetch_machine_profile("300401"); },
       "Machine Center request failed with HTTP 401.", 401},
      {"missing version", [](auto& c) { c.activate_address_book_version_by_code("300200", 99); },
       "Setup code is invalid or expired.", 404},
      {"download redirect",
       [](auto& c) {
         // Lives inside the lambda so that it exists only for this row. It is destroyed when the
         // expected exception unwinds the call.
         TempDir dir;
         c.download_address_book_version_by_code("300302", 1, dir.path(), {});
       },
       "Machine Center redirect was rejected.", 302},
      {"counters not found", [](auto& c) { c.report_counters("MC-300404", Json::object()); },
       "Machine Center machine was not found.", 404},
      {"setup result not found", [](auto& c) { c.record_setup_result("MC-300404", "success"); },
       "Machine Center machine was not found.", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One token serves the whole table because only the last two rows, which report for MC-300404,
    // depend on it. The other rows find their machine by setup code.
    MachineCenterClient client = client_for(server, "token-300404");
    auto [message, status] = failure_of([&] { c.action(client); });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(status, c.status);
  }
  // A token the backend does not know.
  MachineCenterClient stranger = client_for(server, "unknown-token");
  // MC-1 is not a seeded machine either, yet the expected answer is 401 and not 404, so the token
  // is what decides here.
  auto [message, status] = failure_of([&] { stranger.report_counters("MC-1", Json::object()); });
  EXPECT_EQ(message, "Machine Center request failed with HTTP 401.");
  EXPECT_EQ(status, 401);
}

// Shows that the three kinds of answer are read with different strictness. Repeated keys pass in a
// profile or a list but are refused in the answer to a write. An empty or blank body is the
// reverse: a write accepts it as an empty object, while a profile or a list calls it malformed.
TEST(MachineCenterClient, JsonAnswerRules) {
  std::vector<std::string> faults = {"malformed", "repeated_keys", "wrong_type", "empty_body", "whitespace_body"};
  std::vector<Json> machines;
  // The position in `faults` gives the last digit of the code, so "wrong_type" at index 2 belongs
  // to machine 400002. The loop below rebuilds the code in the same way, and ten or more faults
  // would make it longer than six digits.
  for (std::size_t i = 0; i < faults.size(); ++i)
    machines.push_back(machine("40000" + std::to_string(i), {faults[i]}, "token-" + faults[i]));
  START_REFERENCE(server, seed_of(machines));
  constexpr const char* MALFORMED = "Machine Center returned malformed JSON.";
  constexpr const char* UNEXPECTED = "Machine Center returned an unexpected response.";
  constexpr const char* UNEXPECTED_LIST = "Machine Center returned an unexpected address-book version list.";
  // Unscoped on purpose of use: the values convert to int for the trace, where bootstrap, list and
  // mutation appear as 0, 1 and 2.
  enum Answer { bootstrap, list, mutation };
  struct Case {
    const char* fault;
    Answer answer;
    const char* message;  // "" = accepted
  } cases[] = {
      {"malformed", bootstrap, MALFORMED},       {"malformed", list, MALFORMED},
      {"malformed", mutation, MALFORMED},        {"repeated_keys", bootstrap, ""},
      {"repeated_keys", list, ""},               {"repeated_keys", mutation, MALFORMED},
      {"wrong_type", bootstrap, UNEXPECTED},     {"wrong_type", list, UNEXPECTED_LIST},
      {"wrong_type", mutation, UNEXPECTED},      {"empty_body", bootstrap, MALFORMED},
      {"empty_body", list, MALFORMED},           {"empty_body", mutation, ""},
      {"whitespace_body", mutation, ""},         {"whitespace_body", bootstrap, MALFORMED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.answer));
    // Compares by content, since the vector holds std::string. A fault missing from the vector
    // would give index 5 and a code that is not seeded, so new rows need their fault listed above.
    std::size_t index = std::find(faults.begin(), faults.end(), c.fault) - faults.begin();
    std::string code = "40000" + std::to_string(index);
    MachineCenterClient client = client_for(server, std::string("token-") + c.fault);
    // Declared outside the lambda so that the checks after the call can read it. It stays null
    // when the call throws, which is why its content is examined only when the message is empty.
    Json answer;
    auto [message, status] = failure_of([&] {
      if (c.answer == bootstrap) answer = client.fetch_machine_profile(code);
      if (c.answer == list) answer = client.list_address_book_versions_by_code(code);
      if (c.answer == mutation) answer = client.report_counters("MC-" + code, Json{{"n", 1}});
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(status, std::nullopt);
    if (message.empty() && c.answer == mutation) {
      EXPECT_EQ(answer, Json::object());
    }
    if (message.empty() && c.answer == bootstrap) {
      EXPECT_EQ(answer["duplicate"], 2);  // the last one wins
    }
  }
}

// Runs four operations against a body whose size is announced and one that arrives in chunks. A
// chunked answer carries no total length, so the limit has to hold while reading as well as on the
// header. Each operation has its own words for the refusal.
TEST(MachineCenterClient, CapsOnAnnouncedAndStreamedBodies) {
  START_REFERENCE(server, seed_of({machine("500001", {"oversized"}, "token-a"),
                                   machine("500002", {"oversized_chunked"}, "token-b")}));
  struct Case {
    const char* name;
    const char* code;
    const char* token;
    int operation;  // 0 bootstrap, 1 list, 2 mutation, 3 download
    const char* message;
  } cases[] = {
      {"bootstrap announced", "500001", "token-a", 0, "Machine Center profile response was too large."},
      {"bootstrap streamed", "500002", "token-b", 0, "Machine Center profile response was too large."},
      {"list announced", "500001", "token-a", 1, "Machine Center address-book version list was too large."},
      {"list streamed", "500002", "token-b", 1, "Machine Center address-book version list was too large."},
      {"mutation announced", "500001", "token-a", 2, "Machine Center mutation response was too large."},
      {"mutation streamed", "500002", "token-b", 2, "Machine Center mutation response was too large."},
      {"download announced", "500001", "token-a", 3, "Address-book download was too large."},
      {"download streamed", "500002", "token-b", 3, "Address-book download was too large."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Puts a file at the download's destination beforehand. After each refusal it must still read
    // "previous", which shows that an oversized body never replaces a good copy.
    fs::path kept = dir.write("book.csv", "previous");
    MachineCenterClient client = client_for(server, c.token);
    auto [message, status] = failure_of([&] {
      if (c.operation == 0) client.fetch_machine_profile(c.code, Deadline::after(20));
      if (c.operation == 1) client.list_address_book_versions_by_code(c.code, 50, Deadline::after(20));
      // "MC" matches no seeded machine code, yet the row expects the oversized answer, so the
      // reference picks the faulty machine by the token.
      if (c.operation == 2) client.record_setup_result("MC", "success", std::nullopt, std::nullopt, std::nullopt,
                                                       Deadline::after(20));
      std::int64_t version = std::string(c.code) == "500001" ? 1 : 2;  // ids count across machines
      if (c.operation == 3) client.download_address_book_version_by_code(c.code, version, dir.path(), named("book.csv"),
                                                                         Deadline::after(20));
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(read_file(kept), "previous");
    EXPECT_FALSE(has_temporary_file(dir.path()));
  }
}

// Exact limits and lying headers, from a raw server that says what the test wants.
TEST(MachineCenterClient, AnnouncedLengthEdges) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.11/24");
  // A body of exactly 65536 bytes passes the size check and fails only as JSON, which proves that
  // the cap is inclusive. One byte more in the header is refused. "12abc" is an invalid size and
  // must not be read as 12.
  struct Case {
    const char* name;
    std::string head;
    std::size_t body_bytes;
    const char* message;  // "" = accepted
  } cases[] = {
      {"at the cap", "Content-Length: 65536\r\n", 65536, "Machine Center returned malformed JSON."},
      {"one above the cap", "Content-Length: 65537\r\n", 0, "Machine Center mutation response was too large."},
      {"not a number", "Content-Length: 12abc\r\n", 0, "Machine Center mutation response had an invalid size."},
      {"streamed past the cap", "Transfer-Encoding: chunked\r\n", 65537,
       "Machine Center mutation response was too large."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> body_requested{false};
    ScriptedHttpServer raw("192.168.77.11", 80, [&](ScriptedConnection& connection) {
      std::string head = "HTTP/1.1 200 OK\r\n" + c.head + "Connection: close\r\n\r\n";
      // A failed send means that the client has gone, which is a normal end once it has refused
      // the answer, so the handler just returns.
      if (!connection.send(head)) return;
      // Zero marks the rows that must be decided from the headers alone; no body is sent for them.
      if (c.body_bytes == 0) {
        connection.pause(5);  // a client that waits for the body would hang here
        return;
      }
      body_requested = true;
      if (c.head.find("chunked") != std::string::npos) {
        std::string piece(4096, ' ');
        // The loop sends whole pieces until it reaches the requested size. For 65537 bytes that
        // makes 17 pieces of 4096, or 69632 bytes: the first 16 fill the cap exactly and the 17th
        // goes over it.
        for (std::size_t sent = 0; sent < c.body_bytes; sent += piece.size()) {
          std::ostringstream chunk;
          chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
          if (!connection.send(chunk.str())) return;
        }
        connection.send("0\r\n\r\n");
      } else {
        // The letter x is not valid JSON, so a body that is read to its end must be reported as
        // malformed.
        connection.send(std::string(c.body_bytes, 'x'));
      }
    });
    MachineCenterClientOptions options;
    options.counter_token = "t";
    MachineCenterClient client("http://192.168.77.11", options);
    auto started = std::chrono::steady_clock::now();
    auto [message, status] = failure_of([&] { client.report_counters("MC", Json::object(), Deadline::after(10)); });
    EXPECT_EQ(message, c.message);
    // The bound lies below the handler's pause of 5 seconds and the deadline of 10. A client that
    // waited for a body after a bad header would miss it, even if it reported the right message in
    // the end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

// Checks which test a download fails first and what is left on disk. A machine that lies about
// both size and digest must be reported for its size. A body of the right size with other bytes is
// caught only by the digest, and passes when the caller expects nothing.
TEST(MachineCenterClient, DownloadChecksAndTheirOrder) {
  START_REFERENCE(server, seed_of({machine("600001", {"lying_size"}), machine("600002", {"wrong_digest"}),
                                   machine("600003", {"lying_size", "wrong_digest"}),
                                   machine("600004", {"corrupt_body"}), machine("600005", {"empty_body@download"}),
                                   machine("600006", {"foreign_url"}), machine("600007", {"absolute_url"}),
                                   machine("600008", {})}));
  constexpr const char* SIZE = "Address-book download size did not match Machine Center metadata.";
  constexpr const char* DIGEST = "Address-book download SHA-256 did not match Machine Center metadata.";
  // The "@download" suffix keeps the empty body away from the profile request, which would
  // otherwise fail before the download starts. A foreign URL is the one row with a status, because
  // the client itself refuses it with 422.
  struct Case {
    const char* name;
    const char* code;
    bool with_expectations;
    const char* message;
    std::optional<int> status;
  } cases[] = {
      {"size announced wrongly", "600001", true, SIZE, std::nullopt},
      {"digest announced wrongly", "600002", true, DIGEST, std::nullopt},
      {"size checked before digest", "600003", true, SIZE, std::nullopt},
      {"same size, other bytes", "600004", true, DIGEST, std::nullopt},
      {"other bytes, nothing expected", "600004", false, "", std::nullopt},
      {"empty without expectations", "600005", false, "Address-book download was empty.", std::nullopt},
      {"foreign download URL", "600006", true,
       "Address-book download URL must use the configured Machine Center origin.", 422},
      {"absolute URL on the same origin", "600007", true, "", std::nullopt},
      {"plain", "600008", true, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path kept = dir.write("book.csv", "previous");
    MachineCenterClient client = client_for(server);
    Json book = client.fetch_machine_profile(c.code)["address_book"];
    AddressBookDownloadOptions options{"book.csv", "", std::nullopt};
    if (c.with_expectations) {
      // Padding and upper-casing the digest shows that the comparison ignores surrounding spaces
      // and letter case. The rows that expect success would fail if the text were compared as it
      // stands.
      options.expected_sha256 = " " + book["sha256"].get<std::string>() + " ";
      for (char& ch : options.expected_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      options.expected_size_bytes = book["size_bytes"].get<std::int64_t>();
    }
    AddressBookDownloadResult result;
    auto [message, status] = failure_of([&] {
      result = client.download_address_book(c.code, book["download_url"].get<std::string>(), dir.path(), options,
                                            Deadline::after(10));
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(has_temporary_file(dir.path()));
    if (message.empty()) {
      // Works because of how the rows are chosen: the accepted rows with expectations receive the
      // genuine bytes, and the only one without them receives altered bytes. An accepted row with
      // genuine bytes and no expectations would need a separate flag.
      EXPECT_EQ(result.sha256 == book["sha256"], c.with_expectations);
      EXPECT_EQ(read_file(kept).size(), result.size_bytes);
      EXPECT_EQ(result.sha256_verified.has_value(), c.with_expectations);
    } else {
      // A refused download leaves the earlier file in place, whether it was stopped by the URL
      // check or only after the bytes had arrived.
      EXPECT_EQ(read_file(kept), "previous");
    }
  }
}

// Covers arguments that the client turns down by itself. The statuses 422 and 401 are therefore
// its own and not the server's: a missing token gives "Load a fresh setup code", whereas a 401
// from the server gives the generic HTTP text.
TEST(MachineCenterClient, InputCheckedBeforeAnyRequest) {
  START_REFERENCE(server, seed_of({machine(CODE, {}, TOKEN)}));
  TempDir dir;
  // The last row pairs a bad code with a path containing a good one, so the code argument must be
  // checked on its own. A foreign URL for the IP update produces the address-book wording, as both
  // share one message.
  struct Case {
    const char* name;
    std::string token;
    std::function<void(MachineCenterClient&)> action;
    const char* message;
    int status;
  } cases[] = {
      {"short code", TOKEN, [](auto& c) { c.fetch_machine_profile("12345"); }, "Setup code must be exactly 6 digits.",
       422},
      {"letter in code", TOKEN, [](auto& c) { c.list_address_book_versions_by_code("12345a"); },
       "Setup code must be exactly 6 digits.", 422},
      {"version zero", TOKEN, [](auto& c) { c.activate_address_book_version_by_code(CODE, 0); },
       "Address-book version ID must be positive.", 422},
      {"empty backup", TOKEN, [](auto& c) { c.upload_address_book_by_code(CODE, "b.csv", ""); },
       "Address-book backup is empty.", 422},
      {"bad address", TOKEN, [](auto& c) { c.update_printer_ip("192.168.77.300"); },
       "Printer IP must be a valid IPv4 or IPv6 address.", 422},
      {"host name as address", TOKEN, [](auto& c) { c.update_printer_ip("printer.local"); },
       "Printer IP must be a valid IPv4 or IPv6 address.", 422},
      {"foreign address URL", TOKEN, [](auto& c) { c.update_printer_ip("192.168.77.20", "https://evil.test/ip"); },
       "Address-book download URL must use the configured Machine Center origin.", 422},
      {"blank machine code for counters", TOKEN, [](auto& c) { c.report_counters("  ", Json::object()); },
       "Machine code is required before counters can be reported.", 422},
      {"blank machine code for results", TOKEN, [](auto& c) { c.record_setup_result("", "success"); },
       "Machine code is required before setup results can be reported.", 422},
      {"empty token", "", [](auto& c) { c.report_counters("MC", Json::object()); },
       "Load a fresh setup code to enable device reporting.", 401},
      {"token with a space", "device token", [](auto& c) { c.record_setup_result("MC", "success"); },
       "Load a fresh setup code to enable device reporting.", 401},
      {"token with a line break", "tok\r\nX-Injected: 1", [](auto& c) { c.update_printer_ip("192.168.77.20"); },
       "Load a fresh setup code to enable device reporting.", 401},
      {"bad code for download", TOKEN,
       [&](auto& c) { c.download_address_book("abcdef", "/api/v1/deskwright/bootstrap/123456/address-books/1", dir.path()); },
       "Setup code must be exactly 6 digits.", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineCenterClient client = client_for(server, c.token);
    auto [message, status] = failure_of([&] { c.action(client); });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(status, c.status);
  }
  // The writes refused above must have left no trace: no reports, no address change, still only
  // the seeded book, and nothing in the download directory.
  Json state = server.state();
  EXPECT_TRUE(state["counter_reports"].empty());
  EXPECT_TRUE(state["setup_results"].empty());
  EXPECT_TRUE(state["ip_updates"].empty());
  EXPECT_EQ(state["machines"][0]["address_books"].size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The limit is kept within 1 to 50 instead of being refused: 1000 gives 50 entries, while 0 and -5
// give one.
TEST(MachineCenterClient, VersionListLimit) {
  Json many = machine("700001");
  Json books = Json::array();
  // Odd indexes get a name and even ones an empty name. The last, index 119, becomes ID 120 and is
  // called v119.csv; index 118 comes second in the list and shows the fallback name.
  for (int i = 0; i < 120; ++i)
    books.push_back({{"filename", i % 2 ? "v" + std::to_string(i) + ".csv" : ""}, {"content", "x"}});
  many["address_book"] = books;
  START_REFERENCE(server, seed_of({many}));
  MachineCenterClient client = client_for(server);
  struct Case {
    int limit;
    std::size_t count;
  } cases[] = {{1000, 50}, {50, 50}, {10, 10}, {1, 1}, {0, 1}, {-5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Json versions = client.list_address_book_versions_by_code("700001", c.limit);
    ASSERT_EQ(versions.size(), c.count);
    EXPECT_EQ(versions[0]["id"], 120);  // the backend's order: newest first
  }
  Json versions = client.list_address_book_versions_by_code("700001", 3);
  EXPECT_EQ(versions[0]["original_filename"], "v119.csv");
  EXPECT_EQ(versions[1]["original_filename"], "address_book.bin");  // empty names fall back
}

// Each row runs out of time at a different point and expects its own words: before the request,
// while the body arrives, or through the read timeout when no deadline is given. The upper bounds
// on elapsed time show that the client really stops early instead of reporting the timeout after
// the whole body.
TEST(MachineCenterClient, DeadlinesAndTimeouts) {
  Json slow = machine("800001", {"slow_body:200"}, "token-slow");
  slow["address_book"] = {{"filename", "big.bin"}, {"generated_size", 100000}};
  START_REFERENCE(server, seed_of({slow, machine("800002")}));
  TempDir dir;
  fs::path kept = dir.write("book.csv", "previous");
  // The first row uses the healthy machine 800002, so only the exhausted deadline can make it
  // fail. In the third row the pair 3.0 and 0.1 means connect and read seconds, so the short read
  // limit is what ends the call.
  struct Case {
    const char* name;
    std::function<void()> action;
    const char* message;
    double at_most_seconds;
  } cases[] = {
      {"no time left", [&] { client_for(server).fetch_machine_profile("800002", Deadline::after(0)); },
       "Machine Center profile request timed out.", 0.5},
      {"deadline during the body", [&] { client_for(server).fetch_machine_profile("800001", Deadline::after(1.0)); },
       "Machine Center profile response timed out.", 2.0},
      {"read timeout without a deadline",
       [&] { client_for(server, "", HttpTimeout(3.0, 0.1)).fetch_machine_profile("800001"); },
       "Machine Center did not respond before the timeout.", 2.0},
      {"download deadline",
       [&] {
         client_for(server).download_address_book_version_by_code("800001", 1, dir.path(), named("book.csv"),
                                                                  Deadline::after(0.3));
       },
       "Address-book download timed out.", 1.5},
      {"mutation deadline",
       [&] {
         client_for(server, "token-slow").report_counters("MC", Json::object(), Deadline::after(1.0));
       },
       "Machine Center mutation response timed out.", 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    auto [message, status] = failure_of(c.action);
    EXPECT_EQ(message, c.message);
    // A timeout has no HTTP answer behind it, so there is no status to report.
    EXPECT_EQ(status, std::nullopt);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), c.at_most_seconds);
  }
  // An abandoned download never replaces the destination and cleans up after itself.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_file(kept), "previous");
  EXPECT_FALSE(has_temporary_file(dir.path()));
}

// Wine's Schannel accepts any certificate when no CA is given, so the system store's refusal
// can be shown only on Linux and on Windows itself.
bool system_store_verifies() {
#ifdef _WIN32
  // Wine exports this function from its ntdll and Windows does not, so a failed lookup means real
  // Windows. The module is loaded in every Windows process, which makes GetModuleHandleW
  // sufficient and leaves nothing to release.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
#else
  return true;
#endif
}

TEST(MachineCenterClient, CertificatesAreAlwaysVerified) {
  START_REFERENCE(server, seed_of({machine(CODE)}));
  if (system_store_verifies()) {
    // Built without client_for so that no CA bundle is given. The reference's certificate is then
    // unknown to the system store, and the call must end as unreachable.
    MachineCenterClient untrusted(server.base_url());  // system trust store only
    auto [message, status] = failure_of([&] { untrusted.fetch_machine_profile(CODE, Deadline::after(10)); });
    EXPECT_EQ(message, "Machine Center is unreachable. Check the URL or network.");
  }
  auto unverified = std::make_shared<HttpSession>(false);
  MachineCenterClientOptions unverified_options;
  unverified_options.session = unverified;
  // A session created with false is turned down when the client is constructed, before any
  // request. The error is a ValueError, which failure_of would not catch.
  EXPECT_THROW(MachineCenterClient(server.base_url(), unverified_options), ValueError);
  auto [refused, refused_status] = failure_of([] { MachineCenterClient("ftp://192.168.77.10"); });
  EXPECT_EQ(refused, "Machine Center URL must start with http:// or https://.");
  // Nothing listens on this port: a transport failure, told in the operation's words.
  MachineCenterClientOptions trusted;
  // Supplies the right CA so that the refused connection is the only thing that can fail. Unlike
  // the certificate case above, the message names the operation.
  trusted.ca_bundle = server.ca_bundle();
  MachineCenterClient nowhere("https://192.168.77.10:8443", trusted);
  auto [unreachable, none] = failure_of([&] { nowhere.list_address_book_versions_by_code(CODE); });
  EXPECT_EQ(unreachable, "Address-book version list failed. Check the backend connection.");
}

TEST(ReferenceMachineCenterTool, DemoSetupCodeAnswersTheClient) {
  // The seed holds no machines, so the only code that can answer is the one passed through the
  // extra arguments. These come last in the parameter list, which is why the earlier ones are
  // written out.
  START_REFERENCE(server, seed_of({}), {}, "192.168.77.10", {"--seed-code", "654321"});
  TempDir dir;
  MachineCenterClient client = client_for(server);
  Json bootstrap = client.fetch_machine_profile("654321", Deadline::after(10));
  EXPECT_EQ(bootstrap["machine_code"], "DEMO-654321");
  std::string token = bootstrap["counter_token"].get<std::string>();
  EXPECT_GE(token.size(), 32u);  // a fresh random token, not a built-in one
  const Json& book = bootstrap["address_book"];
  AddressBookDownloadResult result = client.download_address_book(
      "654321", book["download_url"].get<std::string>(), dir.path(),
      {book["original_filename"].get<std::string>(), book["sha256"].get<std::string>(),
       book["size_bytes"].get<std::int64_t>()});
  EXPECT_EQ(result.status_message(), "address_book.csv saved (size verified, SHA-256 verified).");
  // The first client was built without a token, which is enough for the profile and the download.
  // Reporting needs the token that the profile delivered, so a second client is made with it.
  MachineCenterClientOptions options;
  options.ca_bundle = server.ca_bundle();
  options.counter_token = token;
  EXPECT_EQ(MachineCenterClient(server.base_url(), options).report_counters("DEMO-654321", Json{{"total", 1}})["status"],
            "recorded");
}

// One expiry lies far in the past and the other far in the future, so the result does not depend
// on the clock of the machine running the test. An expired code gets the same 404 and words as an
// unknown one.
TEST(ReferenceMachineCenterTool, ExpiredCodesAnswerNotFound) {
  Json expired = machine("111111");
  expired["expires_at"] = "2001-01-01T00:00:00Z";
  Json current = machine("222222");
  current["expires_at"] = "2999-01-01T00:00:00Z";
  START_REFERENCE(server, seed_of({expired, current}));
  MachineCenterClient client = client_for(server);
  auto [message, status] = failure_of([&] { client.fetch_machine_profile("111111"); });
  EXPECT_EQ(message, "Setup code is invalid or expired.");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(client.fetch_machine_profile("222222")["expires_at"], "2999-01-01T00:00:00Z");
}

// report_setup_result tells its outcome in the returned report, so a failing backend or a missing
// token becomes a warning rather than an exception. A blank machine code or status is skipped with
// a reason and no warning.
TEST(SetupResultReporting, SkipsAndWarnings) {
  START_REFERENCE(server, seed_of({machine(CODE, {}, TOKEN), machine("900500", {"server_error"}, "token-down")}));
  // The payload flag separates the two ways of not reporting. A skipped call returns no payload,
  // while a call that was attempted and failed still returns the cleaned one.
  struct Case {
    const char* name;
    const char* token;
    const char* machine_code;
    const char* status;
    bool reported;
    const char* skipped;
    const char* warning;
    bool payload;
  } cases[] = {
      {"reported", TOKEN, "MC-123456", " Failed ", true, "", "", true},
      {"blank machine code", TOKEN, "   ", "success", false, "missing_machine_code", "", false},
      {"blank status", TOKEN, "MC-123456", "  ", false, "missing_status", "", false},
      {"backend failure", "token-down", "MC-900500", "success", false, "", "Machine Center is temporarily unavailable.",
       true},
      {"no token", "", "MC-123456", "success", false, "", "Load a fresh setup code to enable device reporting.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineCenterClient client = client_for(server, c.token);
    SetupResultReport report =
        report_setup_result(client, c.machine_code, c.status, "", Json{{"secret_key", "s"}, {"model", "X"}}, SOURCE_NAME,
                            Deadline::after(10));
    EXPECT_EQ(report.reported, c.reported);
    EXPECT_EQ(report.skipped_reason, c.skipped);
    EXPECT_EQ(report.warning, c.warning);
    EXPECT_EQ(report.payload.has_value(), c.payload);
    if (report.payload) {
      // The secret_key entry must be gone even in rows where the report never reached the server.
      EXPECT_EQ(report.payload->dump(), R"({"model":"X"})");
    }
  }
  // Of the five rows only the first is stored. Its status " Failed " arrives trimmed and in lower
  // case, and the empty message is left out of the record instead of being sent as an empty
  // string.
  Json results = server.state()["setup_results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "failed");
  EXPECT_FALSE(results[0].contains("message"));
}

}  // namespace
}  // namespace quorvan
