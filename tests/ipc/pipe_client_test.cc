/*
 * Exercises the client's side of the pipe in two stages: getting a verified connection, then
 * sending a request over it. The opening tests script connect and start failures and check both
 * the error code and how often the service was started. The handle tests skip verification by
 * wrapping a fake connection directly, and check that a failed request leaves the handle closed.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/protocol/service_frame.h"
#include "core/ipc/service_pipe_client.h"
#include "core/ipc/service_pipe_errors.h"
#include "fake_endpoint_api.h"

namespace quorvan {
namespace {

using testing::FakeConnection;
using testing::FakeEndpointApi;

const std::string INSTALLED = "/opt/Quorvan AI Deskwright/quorvan-ai-deskwright";
const ServiceEndpointLocation LOCATION{"/run/quorvan-ai-deskwright", INSTALLED};

void good_service(FakeEndpointApi& api) {
  api.images[INSTALLED] = {INSTALLED, {1, 2}};
  api.process_image = {INSTALLED, {1, 2}};
  api.arguments = {INSTALLED, "service-run"};
  // Matches the command the service must have. Rows that alter the registration expect no start at
  // all, so it has to be checked before the service manager is asked to start anything.
  api.registration = ServiceRegistration{"root", {INSTALLED, "service-run"}};
}

std::string open_code(FakeEndpointApi& api, double timeout) {
  try {
    PipeHandle handle = open_verified_service_pipe(Deadline::after(timeout), LOCATION, api);
    // A handle that comes back already closed gets its own word, so it cannot count as opened.
    return handle.is_closed() ? "closed" : "opened";
  } catch (const ServicePipeError& error) {
    return error.code();
  }
}

TEST(OpenServicePipe, StartsAStoppedServiceOnceAndWaitsForIt) {
  FakeEndpointApi api;
  good_service(api);
  // One entry is used up by each attempt, so the fourth connect succeeds: three failures and one
  // success make four calls, with a single start among them.
  api.connect_failures = {EndpointFailure::not_found, EndpointFailure::not_found, EndpointFailure::not_found};
  EXPECT_EQ(open_code(api, 5.0), "opened");
  EXPECT_EQ(api.start_calls, 1);
  EXPECT_EQ(api.connect_calls, 4);
}

TEST(OpenServicePipe, RecoveryRefusalsAndBudgets) {
  struct Case {
    const char* name;
    std::function<void(FakeEndpointApi&)> change;
    double timeout;
    const char* expected;
    // Starts asked for, including a refused one: the row in which the manager denies access still
    // expects 1.
    int starts;
  } cases[] = {
      {"served at once", [](FakeEndpointApi&) {}, 1.0, "opened", 0},
      {"never served: one start, then unavailable", [](FakeEndpointApi& api) { api.connect_always_fails = true; },
       0.4, "service_unavailable", 1},
      {"service manager refuses the start",
       [](FakeEndpointApi& api) {
         api.connect_always_fails = true;
         api.start_failure = EndpointFailure::access_denied;
       },
       1.0, "service_unavailable", 1},
      {"registered with another command: not started",
       [](FakeEndpointApi& api) {
         api.connect_always_fails = true;
         api.registration->arguments.push_back("--extra");
       },
       1.0, "service_authentication_failed", 0},
      {"registered with another account: not started",
       [](FakeEndpointApi& api) {
         api.connect_always_fails = true;
         api.registration->account = "quorvan";
       },
       1.0, "service_authentication_failed", 0},
      {"installed executable is a link: not started",
       [](FakeEndpointApi& api) {
         api.connect_always_fails = true;
         api.images[INSTALLED].links = 2;
       },
       1.0, "service_authentication_failed", 0},
      {"endpoint busy until the budget ends",
       [](FakeEndpointApi& api) {
         // A busy endpoint shows that a server exists, so the client keeps trying without a start
         // and ends with timeout. A missing endpoint that stays missing ends with
         // service_unavailable instead, even though its budget of 0.4 seconds runs out too.
         api.connect_always_fails = true;
         api.connect_failure = EndpointFailure::busy;
       },
       0.3, "timeout", 0},
      {"connect fails otherwise", [](FakeEndpointApi& api) {
         api.connect_always_fails = true;
         api.connect_failure = EndpointFailure::failed;
       }, 1.0, "service_unavailable", 0},
      {"server is not the service", [](FakeEndpointApi& api) { api.server_peer.uid = 1000; }, 1.0,
       "service_authentication_failed", 0},
      {"budget already spent", [](FakeEndpointApi&) {}, 0.0, "timeout", 0},
  };
  for (const auto& c : cases) {
    FakeEndpointApi api;
    good_service(api);
    c.change(api);
    EXPECT_EQ(open_code(api, c.timeout), c.expected) << c.name;
    EXPECT_EQ(api.start_calls, c.starts) << c.name;
  }
}

// The budget of 60 seconds is far beyond the recovery limit, so the limit alone ends the wait.
// This test really takes about five seconds.
TEST(OpenServicePipe, RecoveryWaitsAtMostFiveSeconds) {
  FakeEndpointApi api;
  good_service(api);
  api.connect_always_fails = true;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(open_code(api, 60.0), "service_unavailable");
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // The window around five seconds leaves room for the pause between attempts and for a loaded
  // machine.
  EXPECT_GE(waited, 4.8);
  EXPECT_LT(waited, 6.0);
  EXPECT_EQ(api.start_calls, 1);
}

TEST(PipeHandle, OneRequestOneAnswerAndEveryFailureCloses) {
  struct Case {
    const char* name;
    // Sets what the fake connection will answer or how it will fail, before the handle takes it
    // over.
    std::function<void(FakeConnection&)> script;
    std::string payload;
    double timeout;
    const char* expected;  // "answer" for success
  } cases[] = {
      {"answered", [](FakeConnection& c) { c.answer = frame_message("{\"ok\":true}"); }, "{}", 1.0, "answer"},
      {"time-out", [](FakeConnection& c) { c.read_failure = EndpointFailure::timeout; }, "{}", 1.0, "timeout"},
      {"over-long answer", [](FakeConnection& c) { c.answer = std::string(65541, 'a'); }, "{}", 1.0,
       "invalid_frame"},
      {"answer with a wrong length", [](FakeConnection& c) { c.answer = frame_message("abc").substr(0, 6); }, "{}",
       1.0, "invalid_frame"},
      {"server went away", [](FakeConnection& c) { c.read_failure = EndpointFailure::closed; }, "{}", 1.0,
       "service_unavailable"},
      {"write refused", [](FakeConnection& c) { c.write_failure = EndpointFailure::failed; }, "{}", 1.0,
       "service_unavailable"},
      {"request too large", [](FakeConnection&) {}, std::string(65537, 'a'), 1.0, "message_too_large"},
      {"deadline spent", [](FakeConnection&) {}, "{}", 0.0, "timeout"},
  };
  // The bad answers sit close to the limits. 65541 bytes is one more than a full frame of 4 +
  // 65536, and the cut answer has 6 of its 7 bytes, so its header says 3 while 2 follow.
  for (const auto& c : cases) {
    auto connection = std::make_unique<FakeConnection>(PeerCredentials{1, 0});
    // Ownership moves to the handle below, but the object stays where it is, so this pointer can
    // still be used while the handle keeps the connection.
    FakeConnection* raw = connection.get();
    c.script(*raw);
    PipeHandle handle(std::move(connection));
    std::string outcome;
    try {
      EXPECT_EQ(handle.request(c.payload, Deadline::after(c.timeout)), "{\"ok\":true}") << c.name;
      outcome = "answer";
      // Exactly one framed message may have been written; a repeated or split write would change
      // the list.
      EXPECT_EQ(raw->written, std::vector<std::string>{frame_message(c.payload)}) << c.name;
      EXPECT_FALSE(handle.is_closed()) << c.name;
    } catch (const ServicePipeError& error) {
      outcome = error.code();
      // Holds even for a request that is too large or out of time before it starts. A closed
      // handle cannot hand a late answer to the next request.
      EXPECT_TRUE(handle.is_closed()) << c.name;
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
}

TEST(PipeHandle, AClosedHandleIsUnavailable) {
  PipeHandle handle(std::make_unique<FakeConnection>(PeerCredentials{1, 0}));
  handle.close();
  // Closing again must do nothing.
  handle.close();
  try {
    // The deadline still has a second left, so the error can only come from the handle being
    // closed.
    handle.request("{}", Deadline::after(1));
    FAIL();
  } catch (const ServicePipeError& error) {
    EXPECT_EQ(error.code(), "service_unavailable");
  }
}

}  // namespace
}  // namespace quorvan
