/*
 * Runs the client check and the service check against a scripted machine. Each test sets up a peer
 * that would be accepted, lets one table row spoil or vary a single fact, and compares the
 * resulting error code with the expected one. A shared ledger in the fake counts open handles, so
 * every row also proves that nothing stays open after acceptance or refusal. The last test covers
 * the path comparison on its own.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/ipc/peer_verification.h"
#include "core/ipc/service_pipe_errors.h"
#include "fake_endpoint_api.h"

namespace quorvan {
namespace {

using testing::FakeConnection;
using testing::FakeEndpointApi;

const std::string INSTALLED = "/opt/Quorvan AI Deskwright/quorvan-ai-deskwright";
// Rows that keep the path but change the second number stand for a different file found under the
// same name.
const FileIdentity INSTALLED_ID{64769, 1234};

// A machine on which everything is as it should be for an accepted client.
void good_client(FakeEndpointApi& api) {
  // The installed file and the running image must agree in both path and identity. Rows break one
  // side of this pair at a time, or change both where a link is involved.
  api.images[INSTALLED] = {INSTALLED, INSTALLED_ID};
  api.process_image = {INSTALLED, INSTALLED_ID};
  api.session = {LoginSessionState::active_local, 1000};
}

// Turns the outcome into one comparable word. Other exception types are not caught here, so they
// fail the test instead of passing for a refusal.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ServicePipeError& error) {
    return error.code();
  }
  return "accepted";
}

TEST(ClientVerification, AcceptsOnlyTheInstalledFileRunByTheSignedInUser) {
  struct Case {
    const char* name;
    std::int64_t uid;
    // Applied after the good setup, so a row states only how it differs from an accepted client.
    std::function<void(FakeEndpointApi&)> change;
    const char* expected;
  } cases[] = {
      {"installed executable, active local session", 1000, [](FakeEndpointApi&) {}, "accepted"},
      {"no login manager: the account rule alone", 1000,
       [](FakeEndpointApi& api) { api.session = {LoginSessionState::no_login_manager, -1}; }, "accepted"},
      {"root client", 0, [](FakeEndpointApi& api) { api.session.uid = 0; }, "client_authentication_failed"},
      {"system account", 999, [](FakeEndpointApi& api) { api.session.uid = 999; }, "client_authentication_failed"},
      {"copy at another path", 1000,
       [](FakeEndpointApi& api) { api.process_image = {"/home/u/quorvan-ai-deskwright", {64769, 99}}; },
       "client_authentication_failed"},
      {"copy placed over the path after start (same path, other file)", 1000,
       [](FakeEndpointApi& api) { api.process_image.identity = {64769, 99}; }, "client_authentication_failed"},
      {"hard link to the installed file", 1000,
       [](FakeEndpointApi& api) {
         // A hard link shares the identity of the installed file, so comparing identities cannot
         // tell them apart. The path and the link count of 2 are what give it away, and the count
         // shows on both names.
         api.images[INSTALLED].links = 2;
         api.process_image = {"/home/u/link", INSTALLED_ID, FileKind::regular, 2};
       },
       "client_authentication_failed"},
      {"installed path is a symbolic link", 1000,
       [](FakeEndpointApi& api) { api.images[INSTALLED].kind = FileKind::symbolic_link; },
       "client_authentication_failed"},
      {"installed path reached through a linked directory", 1000,
       [](FakeEndpointApi& api) { api.images[INSTALLED].final_path = "/srv/elsewhere/quorvan-ai-deskwright"; },
       "client_authentication_failed"},
      {"installed path is a directory", 1000,
       [](FakeEndpointApi& api) { api.images[INSTALLED].kind = FileKind::directory; },
       "client_authentication_failed"},
      {"process of another executable", 1000,
       [](FakeEndpointApi& api) { api.process_image = {"/usr/bin/python3.11", {64769, 7}}; },
       "client_authentication_failed"},
      {"session in the background or remote", 1000,
       [](FakeEndpointApi& api) { api.session = {LoginSessionState::not_active_local, 1000}; },
       "client_authentication_failed"},
      {"active session of another user", 1000, [](FakeEndpointApi& api) { api.session.uid = 1001; },
       "client_authentication_failed"},
      {"process ended while being checked", 1000, [](FakeEndpointApi& api) { *api.process_running = false; },
       "client_authentication_failed"},
      {"running image cannot be read", 1000, [](FakeEndpointApi& api) { api.process_image_fails = true; },
       "client_authentication_failed"},
      {"installed executable missing", 1000, [](FakeEndpointApi& api) { api.images.clear(); },
       "client_authentication_failed"},
      {"request written by another process than the one that connected", 1000,
       [](FakeEndpointApi& api) { api.sender = 778; }, "client_authentication_failed"},
      {"request written by the process that connected", 1000, [](FakeEndpointApi& api) { api.sender = 777; },
       "accepted"},
  };
  for (const auto& c : cases) {
    FakeEndpointApi api;
    good_client(api);
    c.change(api);
    // 777 is the process that connected. The sender rows build on it: a request written by 777 is
    // accepted, one written by 778 is refused.
    FakeConnection connection({777, c.uid});
    // Must follow the row's change, or the sender set by that row would never reach the
    // connection.
    connection.sender = api.sender;
    std::string outcome = code_of([&] {
      // Held inside the lambda, so a refusal throws before any of the checks below and leaves only
      // the handles taken so far to be released.
      RetainedIdentity identity = verify_client_identity(api, connection, INSTALLED);
      // The process, its running image and the installed image stay pinned while connected.
      EXPECT_EQ(identity.size(), 3u) << c.name;
      // Three open handles for three retained items: anything opened only in passing must already
      // be closed again.
      EXPECT_EQ(api.ledger->open, 3) << c.name;
      api.ledger->closed.clear();  // the image opened again after the request was read
      // Explicit, so that the order of release can be read from the ledger before the object goes
      // out of scope.
      identity.close();
      // The process goes last. A changed order fails here even if everything is closed.
      EXPECT_EQ(api.ledger->closed, (std::vector<std::string>{"installed image", "running image", "process"}))
          << c.name;
    });
    EXPECT_EQ(outcome, c.expected) << c.name;
    // Counts for refused rows too: a check that throws halfway must give back what it had opened.
    EXPECT_EQ(api.ledger->open, 0) << c.name << ": every handle is closed afterwards";
  }
}

// The public error carries only a general code, so the endpoint error that led to it has to travel
// along as a nested exception.
TEST(ClientVerification, KeepsTheUnderlyingFailureAsCause) {
  FakeEndpointApi api;
  good_client(api);
  api.process_image_fails = true;
  FakeConnection connection({777, 1000});
  try {
    verify_client_identity(api, connection, INSTALLED);
    FAIL();
  } catch (const ServicePipeError& error) {
    try {
      // Does nothing when no exception is nested, in which case the next line fails the test.
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const EndpointError& cause) {
      EXPECT_EQ(cause.code(), 5);
    }
  }
}

// Unlike the client setup this one has a command line and no login session, because a service is
// judged by its account and its command.
void good_service(FakeEndpointApi& api) {
  api.images[INSTALLED] = {INSTALLED, INSTALLED_ID};
  api.process_image = {INSTALLED, INSTALLED_ID};
  api.arguments = {INSTALLED, "service-run"};
}

// Two different refusals are told apart. A server that is provably wrong gives
// service_authentication_failed, while a question that could not be answered gives
// service_unavailable. Being denied a look at root's image is neither: the client has no right to
// see it, and the remaining checks decide.
TEST(ServiceVerification, AcceptsOnlyRootRunningTheRegisteredCommand) {
  struct Case {
    const char* name;
    std::int64_t uid;
    std::function<void(FakeEndpointApi&)> change;
    const char* expected;
  } cases[] = {
      {"root running the installed service", 0, [](FakeEndpointApi&) {}, "accepted"},
      {"service manager names the server as main process", 0, [](FakeEndpointApi& api) { api.main_pid = 4242; },
       "accepted"},
      {"unprivileged client cannot see root's image", 0,
       [](FakeEndpointApi& api) { api.process_image_denied = true; }, "accepted"},
      {"server not root", 1000, [](FakeEndpointApi&) {}, "service_authentication_failed"},
      {"extra argument", 0, [](FakeEndpointApi& api) { api.arguments.push_back("--debug"); },
       "service_authentication_failed"},
      {"another mode", 0, [](FakeEndpointApi& api) { api.arguments = {INSTALLED, "tray"}; },
       "service_authentication_failed"},
      {"another program path in the command", 0,
       [](FakeEndpointApi& api) { api.arguments = {"/tmp/quorvan-ai-deskwright", "service-run"}; },
       "service_authentication_failed"},
      {"another executable image", 0,
       [](FakeEndpointApi& api) { api.process_image = {"/usr/bin/socat", {64769, 5}}; },
       "service_authentication_failed"},
      {"copy of the executable", 0, [](FakeEndpointApi& api) { api.process_image.identity = {64769, 6}; },
       "service_authentication_failed"},
      {"main process of the service is another one", 0, [](FakeEndpointApi& api) { api.main_pid = 4243; },
       "service_authentication_failed"},
      {"service manager says the service does not run", 0, [](FakeEndpointApi& api) { api.main_pid = 0; },
       "service_authentication_failed"},
      {"installed path is a symbolic link", 0,
       [](FakeEndpointApi& api) { api.images[INSTALLED].kind = FileKind::symbolic_link; },
       "service_authentication_failed"},
      {"server ended while being checked", 0, [](FakeEndpointApi& api) { *api.process_running = false; },
       "service_authentication_failed"},
      {"service manager cannot be asked", 0, [](FakeEndpointApi& api) { api.main_pid_fails = true; },
       "service_unavailable"},
      {"server image cannot be read for another reason", 0,
       [](FakeEndpointApi& api) { api.process_image_fails = true; }, "service_unavailable"},
  };
  for (const auto& c : cases) {
    FakeEndpointApi api;
    good_service(api);
    c.change(api);
    // The server's process is 4242, so a main process of 4242 agrees with it, while 4243 and 0
    // contradict it.
    FakeConnection connection({4242, c.uid});
    // The result is dropped within the lambda, so accepted rows must end with no open handle as
    // well.
    EXPECT_EQ(code_of([&] { verify_service_identity(api, connection, INSTALLED); }), c.expected) << c.name;
    EXPECT_EQ(api.ledger->open, 0) << c.name;
  }
}

TEST(ServiceVerification, ExpectedCommandIsTheExecutableAndTheServiceMode) {
  EXPECT_EQ(expected_service_command(INSTALLED), (std::vector<std::string>{INSTALLED, "service-run"}));
}

// The comparison works on the text of the paths, so dots and a trailing slash vanish while letter
// case counts. The row ending in " (deleted)" matters because Linux adds that suffix to the image
// path of a process whose file was removed, and such a path must not match the installed one.
TEST(PathKey, ComparesLexicallyNormalPaths) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/opt/q/x", "/opt/q/x", true},        {"/opt/q/x", "/opt/q/./x", true}, {"/opt/q/x", "/opt/r/../q/x", true},
      {"/opt/q/", "/opt/q", true},           {"/opt/q/x", "/opt/q/X", false},  {"/opt/q/x", "/opt/q/x2", false},
      {"/opt/q/x", "/opt/q/x (deleted)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_key(c.a) == path_key(c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace quorvan
