// Hostile peers on a private network: a device or a machine center that dribbles its head a byte
// at a time, sends an endless chunked body, a gzip bomb, a 100,000-level JSON answer or a 1 MiB
// header line, or never answers. Every client call ends within its deadline plus 250 ms with
// the message its contract names.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/device/bounded_http.h"
#include "core/hard_deadline.h"
#include "core/machine_center/machine_center_client.h"
#include "core/machine_center/machine_center_error.h"
#include "core/pantum/pantum_health.h"
#include "core/ricoh/ricoh_wim_pages.h"
#include "../machine_center/reference_machine_center.h"
#include "../../tools/hostile-device/hostile_device_front.h"
#include "support/private_network.h"
#include "support/scripted_http_server.h"

namespace quorvan {
namespace {

// Both servers in these tests listen on this address, and the network each test requires is made
// from it by appending "/24".
constexpr const char* PEER = "192.168.77.10";
// Shorter than the 5.0 s HttpTimeout the device call passes, so a stalled read there has to be
// ended by the deadline. With the grace added, a call may take at most 1.75 s.
constexpr double DEADLINE_SECONDS = 1.5;
constexpr double GRACE_SECONDS = 0.25;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t k = 0; k < times; ++k) out.append(piece);
  return out;
}

// gzip of `size` zero bytes: a small body that inflates past every cap.
// The hostile behaviours, each a script for every connection.
struct Behaviour {
  // Compared as text with the name in each expectation table, so a renamed behaviour has to be
  // renamed in those tables too.
  const char* name;
  ScriptedHttpServer::Script script;
};

// The order of this list matters: expect_bounded pairs entry k with expectation k. A new behaviour
// therefore needs a row at the same position in every table passed to it.
std::vector<Behaviour> behaviours() {
  // Static storage lets the scripts below use both strings without capturing them, and keeps the
  // strings alive for as long as any test's server runs.
  static const std::string& bomb = sim::hostile_gzip_bomb();
  // 100,000 opening and 100,000 closing brackets make valid JSON of 200,000 bytes, the figure the
  // device test expects in "read 200000 bytes".
  static const std::string deep = repeat("[", 100000) + repeat("]", 100000);
  return {
      {"head dribbled a byte at a time",
       [](ScriptedConnection& c) {
         // No blank line follows X-Slow, so the head would stay incomplete even if all of it were
         // sent. Its 4,153 bytes at 20 ms each need about 83 seconds. Bytes keep arriving all that
         // time, so a limit on silence alone would not end the call; a limit on the total time
         // does.
         std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Slow: " + std::string(4096, 'a');
         for (char byte : head)
           if (!c.send(std::string_view(&byte, 1)) || !c.pause(0.02)) return;
       }},
      {"endless chunked body",
       [](ScriptedConnection& c) {
         if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
         // Chunk sizes are hexadecimal: 1000 is 4096, the number of brackets that follow. The size
         // line and the trailing line break must agree with the data, or the client would fail on
         // bad framing instead of on size.
         std::string chunk = "1000\r\n" + std::string(4096, '[') + "\r\n";
         // The closing zero-length chunk is never sent, so the loop runs until a send fails.
         while (c.send(chunk)) {
         }
       }},
      {"gzip bomb",
       [](ScriptedConnection& c) {
         // Content-Length counts the compressed bytes, as HTTP requires, so the declared length
         // says nothing of the inflated size. The cap has to be applied to the decoded data.
         c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
       }},
      {"100,000-level JSON",
       [](ScriptedConnection& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(deep.size()) +
                "\r\n\r\n" + deep);
       }},
      {"1 MiB header line",
       [](ScriptedConnection& c) {
         // The value alone is 1,048,576 bytes. The rest of the answer is well formed, with a
         // two-byte body, so the long line is the only reason for the call to fail.
         c.send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\nContent-Length: 2\r\n\r\n{}");
       }},
      {"never answers", [](ScriptedConnection& c) { c.pause(30.0); }},
  };
}

// What a call threw (its message), timed.
struct Outcome {
  std::string message;
  double seconds;
};

// Uses the steady clock, so a change of the system time cannot distort the measurement. The time
// is taken whether the call returns or throws; something thrown that is not a std::exception
// passes through to the caller.
Outcome timed(const std::function<void()>& call) {
  auto start = std::chrono::steady_clock::now();
  // No expectation table contains this text, so a call that wrongly succeeds fails the message
  // check.
  std::string message = "(returned)";
  try {
    call();
  } catch (const std::exception& error) {
    message = error.what();
  }
  return {message, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// One client call against each behaviour, with the message each must end with.
struct Expectation {
  const char* behaviour;
  std::string message;
};

// Runs the call once per behaviour, each time against a new server on the same address and port,
// and checks both the message and the time taken.
void expect_bounded(int port, const std::function<void(const std::string& origin, const Deadline&)>& call,
                    const std::vector<Expectation>& expectations) {
  auto all = behaviours();
  // Keeps expectations[k] in range. A failed ASSERT returns from this function only, so a test
  // that calls it twice still makes its second call.
  ASSERT_EQ(all.size(), expectations.size());
  for (std::size_t k = 0; k < all.size(); ++k) {
    SCOPED_TRACE(all[k].name);
    ASSERT_STREQ(all[k].name, expectations[k].behaviour);
    // Destroyed at the end of each pass, before the next server takes the same port.
    ScriptedHttpServer server(PEER, port, all[k].script);
    std::string origin = std::string(PEER) + ":" + std::to_string(port);
    // The deadline is created inside the timed call, so starting the server uses up none of it.
    Outcome outcome = timed([&] { call(origin, Deadline::after(DEADLINE_SECONDS)); });
    EXPECT_EQ(outcome.message, expectations[k].message);
    EXPECT_LE(outcome.seconds, DEADLINE_SECONDS + GRACE_SECONDS);
  }
}

TEST(HostilePeers, DeviceHttpEndsWithinItsDeadline) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK(std::string(PEER) + "/24");
  expect_bounded(
      8080,
      [](const std::string& origin, const Deadline& deadline) {
        HttpSession session;
        HttpRequest request;
        request.url = "http://" + origin + "/";
        HttpResponse response = bounded_request(session, request, HttpTimeout(5.0), deadline, MAX_DEVICE_TEXT_BYTES);
        // A body that arrives whole is still read without harm.
        if (is_step_accepted(response.body) || is_confirmation_accepted(response.body, "00001", "Scan"))
          throw std::runtime_error("accepted");
        // An Outcome carries only a message, so a successful read is reported by throwing its
        // size.
        throw std::runtime_error("read " + std::to_string(response.body.size()) + " bytes");
      },
      {{"head dribbled a byte at a time", HARD_DEADLINE_TIMEOUT_MESSAGE},
       {"endless chunked body", HTTP_SIZE_EXCEEDED_MESSAGE},
       {"gzip bomb", HTTP_SIZE_EXCEEDED_MESSAGE},
       {"100,000-level JSON", "read 200000 bytes"},
       {"1 MiB header line", "Out of memory"},  // libcurl's word for a header line past its limit
       {"never answers", HARD_DEADLINE_TIMEOUT_MESSAGE}});
}

TEST(HostilePeers, PantumHealthEndsWithinItsDeadline) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK(std::string(PEER) + "/24");
  // read_pantum_health is given an address and no port, so the server listens on port 80 and the
  // origin goes unused.
  expect_bounded(
      80, [](const std::string&, const Deadline& deadline) { read_pantum_health(PEER, deadline); },
      {{"head dribbled a byte at a time", HARD_DEADLINE_TIMEOUT_MESSAGE},
       {"endless chunked body", HTTP_SIZE_EXCEEDED_MESSAGE},
       {"gzip bomb", HTTP_SIZE_EXCEEDED_MESSAGE},
       {"100,000-level JSON", HTTP_SIZE_EXCEEDED_MESSAGE},  // above the status page's cap
       {"1 MiB header line", "Out of memory"},  // libcurl's word for a header line past its limit
       {"never answers", HARD_DEADLINE_TIMEOUT_MESSAGE}});
}

TEST(HostilePeers, MachineCenterEndsWithinItsDeadline) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK(std::string(PEER) + "/24");
  const std::vector<Expectation> bootstrap = {
      {"head dribbled a byte at a time", "Machine Center profile request timed out."},
      {"endless chunked body", "Machine Center profile response was too large."},
      {"gzip bomb", "Machine Center profile response was too large."},
      {"100,000-level JSON", "Machine Center returned malformed JSON."},
      {"1 MiB header line", "Machine Center is unreachable. Check the URL or network."},
      {"never answers", "Machine Center profile request timed out."}};
  expect_bounded(
      8443,
      [](const std::string& origin, const Deadline& deadline) {
        MachineCenterClient("http://" + origin).fetch_machine_profile("123456", deadline);
      },
      bootstrap);
  // The same six behaviours as above. Only the malformed JSON message is shared; the others name
  // the version list instead of the profile.
  const std::vector<Expectation> versions = {
      {"head dribbled a byte at a time", "Address-book version list timed out."},
      {"endless chunked body", "Machine Center address-book version list was too large."},
      {"gzip bomb", "Machine Center address-book version list was too large."},
      {"100,000-level JSON", "Machine Center returned malformed JSON."},
      {"1 MiB header line", "Address-book version list failed. Check the backend connection."},
      {"never answers", "Address-book version list timed out."}};
  expect_bounded(
      8443,
      [](const std::string& origin, const Deadline& deadline) {
        MachineCenterClient("http://" + origin).list_address_book_versions_by_code("123456", 50, deadline);
      },
      versions);
}

// The reference machine center's hostile switches, each on a machine of its own, over TLS.
TEST(HostilePeers, ReferenceMachineCenterSwitchesEndWithinTheDeadline) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK(std::string(PEER) + "/24");
  // One row holds the expected message of both client calls, since each machine is asked for its
  // profile and then for its version list.
  struct Switch {
    const char* fault;
    const char* code;
    std::string bootstrap;
    std::string versions;
  };
  const std::vector<Switch> switches = {
      {"deep_json", "710001", "Machine Center returned malformed JSON.", "Machine Center returned malformed JSON."},
      {"endless_chunked", "710002", "Machine Center profile response was too large.",
       "Machine Center address-book version list was too large."},
      {"gzip_bomb", "710003", "Machine Center profile response was too large.",
       "Machine Center address-book version list was too large."},
      {"huge_header", "710004", "Machine Center is unreachable. Check the URL or network.",
       "Address-book version list failed. Check the backend connection."},
      {"hang", "710005", "Machine Center profile request timed out.", "Address-book version list timed out."},
  };
  Json machines = Json::array();
  // The code ties a row to its machine: the center gets one machine per code with a single fault,
  // and the calls below choose the fault by passing that code.
  for (const Switch& s : switches)
    machines.push_back({{"code", s.code},
                        {"machine_code", std::string("MC-") + s.code},
                        {"machine_model", "IM C3000"},
                        {"vendor", "Ricoh"},
                        {"printer_id", 77},
                        {"counter_token", std::string("token-") + s.code},
                        {"faults", {s.fault}},
                        {"address_book", {{"filename", "book.csv"}, {"content", "name\nA\n"}}}});
  ReferenceMachineCenter center(Json{{"machines", machines}}, {}, PEER);
  ASSERT_EQ(center.failure(), "");
  MachineCenterClientOptions options;
  // The center is reached over TLS, so the client needs this bundle to verify its certificate.
  options.ca_bundle = center.ca_bundle();
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.fault);
    Outcome bootstrap = timed([&] {
      MachineCenterClient(center.base_url(), options).fetch_machine_profile(s.code, Deadline::after(DEADLINE_SECONDS));
    });
    EXPECT_EQ(bootstrap.message, s.bootstrap);
    EXPECT_LE(bootstrap.seconds, DEADLINE_SECONDS + GRACE_SECONDS);
    // A new client and a new deadline: after "hang" has used up the first call's 1.5 s, this one
    // still has its full time.
    Outcome versions = timed([&] {
      MachineCenterClient(center.base_url(), options)
          .list_address_book_versions_by_code(s.code, 50, Deadline::after(DEADLINE_SECONDS));
    });
    EXPECT_EQ(versions.message, s.versions);
    EXPECT_LE(versions.seconds, DEADLINE_SECONDS + GRACE_SECONDS);
  }
}

}  // namespace
}  // namespace quorvan
