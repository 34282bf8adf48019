/*
 * Drives a ServiceDispatcher with framed requests, scripted handlers and a fake connection, then
 * checks the answer, the log lines and the cancellations that result. The fixture builds a frame,
 * passes it through the dispatcher, and collects the decoded response with the log lines that this
 * one call added. Dispatcher and tests share a clock moved by hand, so budgets and rate limits are
 * exercised without waiting. Handlers may advance that clock or call the dispatcher again from
 * inside, which is how overruns and overlapping actions are produced without the tests starting
 * threads.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/ipc/service_dispatch.h"
#include "core/protocol/service_frame.h"
#include "core/ipc/service_pipe_errors.h"
#include "fake_endpoint_api.h"
#include "support/ipc_test_support.h"
#include "test_handlers.h"

namespace quorvan {
namespace {

using namespace quorvan::testing;

// A monotonic clock the test moves by hand.
struct ManualClock {
  // Held through a shared pointer so that a clock already handed to a dispatcher sees later calls
  // to advance.
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
  // The lambda captures a copy of the pointer and not `this`, so the returned clock stays valid
  // even after the ManualClock is gone.
  Clock clock() const {
    auto shared = now;
    return [shared] { return shared->load(); };
  }
  // The load and the store are two separate atomic steps, so only one thread at a time may advance
  // the clock. The method can be const because it changes the shared value, not the pointer.
  void advance(double seconds) const { now->store(now->load() + seconds); }
};

// What a single pass through the dispatcher left behind, as seen from the client side and from the
// log.
struct Served {
  std::optional<ServiceResponse> response;  // nullopt: closed without an answer
  std::vector<std::string> log;
};

// Each test gets a new fixture, so its clock starts at 1000.0 and its log capture is attached
// before the test body runs and detached after it.
struct DispatchTest : ::testing::Test {
  ManualClock time;
  std::shared_ptr<LogCapture> log = LogCapture::attach();
  ~DispatchTest() override { log->detach(); }

  // Actions without an override keep a handler that answers successfully. The handlers in
  // `overrides` often capture locals of the test by reference, so those locals must outlive every
  // call made through the dispatcher.
  std::unique_ptr<ServiceDispatcher> dispatcher(const std::map<ServiceAction, ServiceHandler>& overrides = {},
                                                std::shared_ptr<OperationSlot> gate = nullptr) {
    return std::make_unique<ServiceDispatcher>(handler_table(overrides), TEST_ORIGIN, gate, time.clock());
  }

  // A null payload stands for the valid payload of the action, so this helper cannot send a JSON
  // null as payload.
  static std::string request_frame(ServiceAction action, const Uuid& id, Json payload = nullptr) {
    ServiceRequest request{PROTOCOL_VERSION, id, action, payload.is_null() ? valid_payload(action) : payload};
    return frame_message(encode_request(request, TEST_ORIGIN));
  }

  // Pass a connection to script its failures or inspect it afterwards; otherwise a temporary one
  // is used. A passed connection should be fresh, because the first message in `written` is the
  // one decoded as the answer.
  Served serve(ServiceDispatcher& server, const std::string& frame, FakeConnection* connection = nullptr) {
    FakeConnection own({4000, 1000});
    FakeConnection& used = connection ? *connection : own;
    // The capture gathers lines for the whole test, so this count marks where the call's own lines
    // begin: with 4 lines before and 6 after, `served.log` gets the last 2.
    const std::size_t before = log->lines().size();
    // The outer deadline lies 900 s ahead, as long as the largest action budget. A timeout in an
    // action with a smaller budget therefore comes from the dispatcher's own policy and not from
    // this deadline.
    server.serve(frame, used, Deadline(time.now->load() + 900.0), time.now->load());
    Served served;
    if (!used.written.empty()) served.response = decode_response(unframe_message(used.written.front()));
    auto lines = log->lines();
    served.log.assign(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    return served;
  }

  Served call(ServiceDispatcher& server, ServiceAction action, Json payload = nullptr) {
    return serve(server, request_frame(action, Uuid::random(), payload));
  }
};

// Reduces an outcome to one word for comparison. The missing response must be tested first, since
// the later checks dereference it.
std::string error_code(const Served& served) {
  if (!served.response) return "closed";
  if (served.response->ok) return "ok";
  return (*served.response->error)["code"].get<std::string>();
}

// Pins the policy of each action listed in `rows`. A new action needs its own row here, because
// the size check compares the policy table with the action count and not with the rows.
TEST(ActionPolicy, CoversEveryActionWithItsBudgetGroupAndRateLimit) {
  struct Row {
    ServiceAction action;
    bool mutating;
    SemaphoreGroup group;
    double budget;
  } rows[] = {
      {ServiceAction::PING, false, SemaphoreGroup::none, 125},
      {ServiceAction::HEALTH, false, SemaphoreGroup::none, 125},
      {ServiceAction::READ_CONFIGURATION, false, SemaphoreGroup::none, 125},
      {ServiceAction::UPDATE_CONFIGURATION, true, SemaphoreGroup::state, 3},
      {ServiceAction::READ_MACHINE_PROFILE, false, SemaphoreGroup::none, 125},
      {ServiceAction::SYNC_MACHINE_PROFILE, true, SemaphoreGroup::state, 24},
      {ServiceAction::BACKUP_ADDRESS_BOOK, true, SemaphoreGroup::printer, 24},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, false, SemaphoreGroup::none, 8},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, true, SemaphoreGroup::printer, 24},
      {ServiceAction::RUN_PRINTER_CONFIGURATION, true, SemaphoreGroup::printer, 900},
      {ServiceAction::COUNTER_STATUS, false, SemaphoreGroup::none, 125},
      {ServiceAction::REPORT_COUNTERS_NOW, true, SemaphoreGroup::counter, 9},
      {ServiceAction::PREPARE_UPDATE, true, SemaphoreGroup::state, 54},
  };
  EXPECT_EQ(action_policy_table().size(), SERVICE_ACTION_COUNT);
  for (const auto& row : rows) {
    const ActionPolicy& policy = action_policy(row.action);
    const std::string name(action_text(row.action));
    EXPECT_TRUE(policy.requires_canonical_client) << name;
    EXPECT_EQ(policy.mutating, row.mutating) << name;
    // Audit and rate limit follow from `mutating`: a changing action is audited and spaced 0.25 s
    // apart, a reading one has neither.
    EXPECT_EQ(policy.audit, row.mutating) << name;
    EXPECT_EQ(policy.semaphore_group, row.group) << name;
    EXPECT_EQ(policy.minimum_interval_seconds, row.mutating ? 0.25 : 0.0) << name;
    EXPECT_EQ(policy.operation_timeout_seconds, row.budget) << name;
  }
  // The server-wide maximum equals the largest row, the 900 s of RUN_PRINTER_CONFIGURATION.
  EXPECT_EQ(server_max_operation_timeout_seconds(), 900.0);
}

TEST_F(DispatchTest, EveryActionIsServedWithItsCanonicalResult) {
  for (ServiceAction action : SERVICE_ACTIONS) {
    Json seen;
    // The handler records the payload it is given, so the test can check what reaches it after
    // decoding as well as what goes back to the client.
    auto server = dispatcher({{action, [&](const Json& payload, const Deadline&) {
                                 seen = payload;
                                 return valid_result(action);
                               }}});
    const Uuid id = Uuid::random();
    Served served = serve(*server, request_frame(action, id));
    const std::string name(action_text(action));
    ASSERT_TRUE(served.response) << name;
    EXPECT_TRUE(served.response->ok) << name;
    EXPECT_EQ(served.response->request_id, id) << name;
    // The expected result goes through validation too, so the comparison is between canonical
    // forms and not with the raw value the handler returned.
    EXPECT_EQ(*served.response->result, validate_action_result(action, valid_result(action), TEST_ORIGIN)) << name;
    EXPECT_EQ(seen, validate_action_payload(action, valid_payload(action), TEST_ORIGIN)) << name;
    EXPECT_EQ(served.log.front(), "INFO Service RPC request_id=" + id.text() + " action=" + name);
    // A mutating action must log exactly the request line and then the audit line. For a reading
    // action this pair must not appear.
    const bool audited = served.log.size() == 2 &&
                         served.log.back() == "INFO Service RPC audit request_id=" + id.text() + " action=" + name +
                                                  " outcome=success";
    EXPECT_EQ(audited, action_policy(action).mutating) << name;
  }
}

// Both a RuntimeError and a thrown int must end as action_failed, so the dispatcher has to catch
// more than standard exceptions. A handler that returns normally can still fail: `pong` set to
// false does not pass the result schema and becomes invalid_request.
TEST_F(DispatchTest, FailuresBecomeTheFourPublicErrors) {
  struct Case {
    const char* name;
    ServiceAction action;
    ServiceHandler handler;
    const char* code;
    const char* message;
  } cases[] = {
      {"handler raised a runtime error", ServiceAction::PING,
       [](const Json&, const Deadline&) -> Json { throw RuntimeError("disk on fire: /secret/path"); }, "action_failed",
       "Service action failed."},
      {"handler raised something unexpected", ServiceAction::HEALTH,
       [](const Json&, const Deadline&) -> Json { throw 42; }, "action_failed", "Service action failed."},
      {"result outside its schema", ServiceAction::PING,
       [](const Json&, const Deadline&) -> Json { return Json{{"pong", false}}; }, "invalid_request",
       "Request rejected."},
      {"handler raised a protocol error", ServiceAction::REPORT_COUNTERS_NOW,
       [](const Json&, const Deadline&) -> Json { throw ProtocolError("invalid_payload"); }, "invalid_request",
       "Request rejected."},
      {"handler reported busy", ServiceAction::COUNTER_STATUS,
       [](const Json&, const Deadline&) -> Json { throw ActionBusyError(); }, "busy", "Service action is busy."},
  };
  for (const auto& c : cases) {
    auto server = dispatcher({{c.action, c.handler}});
    const Uuid id = Uuid::random();
    Served served = serve(*server, request_frame(c.action, id));
    ASSERT_TRUE(served.response) << c.name;
    EXPECT_FALSE(served.response->ok) << c.name;
    // The whole error object is compared, so no extra field and no exception text can reach the
    // client unnoticed.
    EXPECT_EQ(*served.response->error, (Json{{"code", c.code}, {"message", c.message}})) << c.name;
    const std::string action(action_text(c.action));
    // Searched for instead of read at a fixed position, because the number of lines varies:
    // REPORT_COUNTERS_NOW is mutating and is audited as well.
    EXPECT_NE(std::find(served.log.begin(), served.log.end(),
                        "WARNING Service RPC failed request_id=" + id.text() + " action=" + action + " error=" + c.code),
              served.log.end())
        << c.name;
    // The first case throws a text containing "secret", so this fails if the dispatcher copies the
    // exception message into the log.
    for (const auto& line : served.log) EXPECT_EQ(line.find("secret"), std::string::npos) << c.name;
  }
}

TEST_F(DispatchTest, TheSameMutatingActionIsRateLimitedEvenAfterAFailure) {
  int calls = 0;
  auto server = dispatcher({{ServiceAction::UPDATE_CONFIGURATION, [&](const Json&, const Deadline&) -> Json {
                               ++calls;
                               throw RuntimeError("first one fails");
                             }}});
  EXPECT_EQ(error_code(call(*server, ServiceAction::UPDATE_CONFIGURATION)), "action_failed");
  time.advance(0.1);
  Served second = call(*server, ServiceAction::UPDATE_CONFIGURATION);
  EXPECT_EQ(error_code(second), "rate_limited");
  EXPECT_EQ((*second.response->error)["message"], "Service action was requested too soon.");
  // Still 1, because the limit is applied before the handler is called.
  EXPECT_EQ(calls, 1);
  // A refused mutating action is audited too, and the audit is the last line written for the
  // request.
  EXPECT_NE(second.log.back().find("audit"), std::string::npos);
  EXPECT_NE(second.log.back().find("outcome=rate_limited"), std::string::npos);
  // A different mutating action 0.1 s later is served.
  time.advance(0.1);
  EXPECT_EQ(error_code(call(*server, ServiceAction::PREPARE_UPDATE)), "ok");
  // Once 0.25 s have passed since the last start, the first action runs again.
  time.advance(0.2);
  // 0.4 s after the first start, so the interval is over. The answer action_failed is the proof
  // that the handler ran again, since a refusal would read rate_limited.
  EXPECT_EQ(error_code(call(*server, ServiceAction::UPDATE_CONFIGURATION)), "action_failed");
  EXPECT_EQ(calls, 2);
  // Reading actions are never rate-limited.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error_code(call(*server, ServiceAction::PING)), "ok");
}

// The gate is shared with code outside the dispatcher. While someone else holds it, printer
// actions must be refused at once and not wait for it.
TEST_F(DispatchTest, AHeldPrinterGateMakesPrinterActionsBusyAtOnce) {
  auto gate = std::make_shared<OperationSlot>();
  auto server = dispatcher({}, gate);
  ASSERT_TRUE(gate->try_acquire());  // a scheduled printer job of the service loop runs
  for (ServiceAction action : {ServiceAction::BACKUP_ADDRESS_BOOK, ServiceAction::RESTORE_ADDRESS_BOOK_VERSION,
                               ServiceAction::RUN_PRINTER_CONFIGURATION}) {
    // Moves well past the 0.25 s interval, so that the rate limit cannot be what refuses the call.
    time.advance(1.0);
    EXPECT_EQ(error_code(call(*server, action)), "busy") << action_text(action);
  }
  // Other groups and reading actions run beside it.
  EXPECT_EQ(error_code(call(*server, ServiceAction::REPORT_COUNTERS_NOW)), "ok");
  // Although it concerns the address book, this action has no semaphore group and so does not need
  // the printer gate.
  EXPECT_EQ(error_code(call(*server, ServiceAction::LIST_ADDRESS_BOOK_VERSIONS)), "ok");
  EXPECT_EQ(error_code(call(*server, ServiceAction::UPDATE_CONFIGURATION)), "ok");
  // From here the dispatcher itself must take the slot for the backup and give it back; the check
  // after the call fails if the slot stays held.
  gate->release();
  time.advance(1.0);
  EXPECT_EQ(error_code(call(*server, ServiceAction::BACKUP_ADDRESS_BOOK)), "ok");
  EXPECT_FALSE(gate->is_held()) << "the slot is released after the action";
}

// No gate is passed in, so this shows that printer actions exclude each other even without one
// supplied by the caller.
TEST_F(DispatchTest, ARunningPrinterActionMakesTheOthersBusy) {
  std::shared_ptr<ServiceDispatcher> server;
  std::string inner;
  // The lambda captures `server` by reference and reads it only when it runs, after this
  // assignment is complete. The variable therefore has to be declared before the handler that uses
  // it.
  server = dispatcher({{ServiceAction::RUN_PRINTER_CONFIGURATION, [&](const Json&, const Deadline&) {
                          time.advance(1.0);
                          // Calls back into the dispatcher while the outer action still holds its
                          // slot. The nested call uses its own temporary connection, so its busy
                          // answer does not mix with the outer one.
                          inner = error_code(call(*server, ServiceAction::BACKUP_ADDRESS_BOOK));
                          return valid_result(ServiceAction::RUN_PRINTER_CONFIGURATION);
                        }}});
  EXPECT_EQ(error_code(call(*server, ServiceAction::RUN_PRINTER_CONFIGURATION)), "ok");
  EXPECT_EQ(inner, "busy");
}

// The handler moves the clock and then returns a valid result, so the decision is made after it
// returns: a result later than the budget is withheld. A listing that takes 9 s against a budget
// of 8 gets no answer, one that takes 7 s does.
TEST_F(DispatchTest, AHandlerThatOverrunsItsBudgetGetsNoResponse) {
  struct Case {
    const char* name;
    ServiceAction action;
    double runs_for;
    bool answered;
  } cases[] = {
      {"list of versions for 9 s (budget 8)", ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, 9.0, false},
      {"list of versions for 7 s", ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, 7.0, true},
      {"configuration update for 3.5 s (budget 3)", ServiceAction::UPDATE_CONFIGURATION, 3.5, false},
      {"printer job for 899 s", ServiceAction::RUN_PRINTER_CONFIGURATION, 899.0, true},
      {"printer job for 901 s", ServiceAction::RUN_PRINTER_CONFIGURATION, 901.0, false},
  };
  for (const auto& c : cases) {
    time.advance(10.0);
    auto server = dispatcher({{c.action, [&](const Json&, const Deadline&) {
                                 time.advance(c.runs_for);
                                 return valid_result(c.action);
                               }}});
    FakeConnection connection({4000, 1000});
    const Uuid id = Uuid::random();
    Served served = serve(*server, request_frame(c.action, id), &connection);
    EXPECT_EQ(served.response.has_value(), c.answered) << c.name;
    if (!c.answered) {
      const std::string action(action_text(c.action));
      // The client learns of the timeout by the connection being cancelled, with no error response
      // written.
      EXPECT_EQ(connection.cancels, 1) << c.name;
      EXPECT_NE(std::find(served.log.begin(), served.log.end(),
                          "WARNING Service RPC failed request_id=" + id.text() + " action=" + action + " error=timeout"),
                served.log.end())
          << c.name;
      const bool audited = std::find(served.log.begin(), served.log.end(),
                                     "INFO Service RPC audit request_id=" + id.text() + " action=" + action +
                                         " outcome=timeout") != served.log.end();
      // An overrun is audited under the same rule as a success: for mutating actions only.
      EXPECT_EQ(audited, action_policy(c.action).mutating) << c.name;
    }
  }
}

// Calls the dispatcher directly because the fixture's helper builds a deadline without a cancel
// check. The clock does not move here, so `expired()` can only turn true through the cancel flag.
TEST_F(DispatchTest, ACancelledBudgetEndsTheHandlerAndSendsNothing) {
  std::atomic<bool> cancelled{false};
  bool handler_saw_cancel = false;
  auto server = dispatcher({{ServiceAction::PING, [&](const Json&, const Deadline& deadline) {
                               cancelled = true;  // the server shuts down meanwhile
                               handler_saw_cancel = deadline.expired();
                               return valid_result(ServiceAction::PING);
                             }}});
  FakeConnection connection({4000, 1000});
  server->serve(request_frame(ServiceAction::PING, Uuid::random()), connection,
                Deadline(time.now->load() + 900.0, [&] { return cancelled.load(); }), time.now->load());
  EXPECT_TRUE(handler_saw_cancel);
  EXPECT_TRUE(connection.written.empty());
}

// The first frame announces 10 bytes in its four-byte header but carries 9, and the second ends
// inside the header. The others are framed properly and must fail on their content.
TEST_F(DispatchTest, MalformedRequestsAreClosedAndReportedAsHandshakeFailures) {
  struct Case {
    const char* name;
    // Frames with zero bytes are built with an explicit length, as a plain literal would end at
    // the first zero.
    std::string frame;
  } cases[] = {
      {"frame length says 10, carries 9", std::string("\0\0\0\x0a", 4) + "123456789"},
      {"frame shorter than its header", std::string("\0\0", 2)},
      {"not JSON", frame_message("hello")},
      {"JSON with a repeated key",
       frame_message(R"({"version":1,"version":1,"request_id":"00000000-0000-4000-8000-000000000000","action":"ping","payload":{}})")},
      {"unknown action",
       frame_message(R"({"version":1,"request_id":"00000000-0000-4000-8000-000000000000","action":"reboot","payload":{}})")},
      {"payload outside its schema",
       frame_message(R"({"version":1,"request_id":"00000000-0000-4000-8000-000000000000","action":"ping","payload":{"x":1}})")},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto server = dispatcher({{ServiceAction::PING, [&](const Json&, const Deadline&) {
                                 ++calls;
                                 return valid_result(ServiceAction::PING);
                               }}});
    Served served = serve(*server, c.frame);
    EXPECT_FALSE(served.response) << c.name;
    EXPECT_EQ(calls, 0) << c.name;
    // Exactly one line: the usual line with the request id must not appear, since decoding failed.
    ASSERT_EQ(served.log.size(), 1u) << c.name;
    // `rfind` with position 0 tests for a prefix, which leaves the error type at the end of the
    // line open.
    EXPECT_EQ(served.log[0].rfind("WARNING Service handshake failed stage=service_handshake_decode type=", 0), 0u)
        << c.name << ": " << served.log[0];
  }
}

TEST_F(DispatchTest, AFailedWriteIsAuditedAsTransportFailed) {
  auto server = dispatcher();
  FakeConnection connection({4000, 1000});
  // The handler still runs; only sending its result fails. A mutating action is used so that the
  // audit must record transport_failed although the work itself was done.
  connection.write_failure = EndpointFailure::closed;
  const Uuid id = Uuid::random();
  Served served = serve(*server, request_frame(ServiceAction::SYNC_MACHINE_PROFILE, id), &connection);
  EXPECT_FALSE(served.response);
  EXPECT_EQ(connection.cancels, 1);
  ASSERT_EQ(served.log.size(), 3u);
  EXPECT_EQ(served.log[1],
            "WARNING Service RPC failed request_id=" + id.text() + " action=sync_machine_profile error=transport_failed");
  EXPECT_EQ(served.log[2],
            "INFO Service RPC audit request_id=" + id.text() + " action=sync_machine_profile outcome=transport_failed");
}

// Here `dispatch_request` is called without the framing layer, so refusals arrive as exceptions
// and not as error responses.
TEST_F(DispatchTest, DispatchRequestRefusesWhatItCannotServe) {
  auto server = dispatcher();
  ServiceRequest wrong_version{2, Uuid::random(), ServiceAction::PING, Json::object()};
  EXPECT_THROW(server->dispatch_request(wrong_version, Deadline(time.now->load() + 10)), ProtocolError);
  ServiceRequest bad_payload{1, Uuid::random(), ServiceAction::SYNC_MACHINE_PROFILE, Json{{"setup_code", "12345"}}};
  EXPECT_THROW(server->dispatch_request(bad_payload, Deadline(time.now->load() + 10)), ProtocolError);
  ServiceRequest spent{1, Uuid::random(), ServiceAction::PING, Json::object()};
  // The deadline lies 1 s in the past, so the request is refused although it is valid in itself.
  // The same request succeeds below with time left, so the refusal leaves nothing behind that
  // blocks it.
  EXPECT_THROW(server->dispatch_request(spent, Deadline(time.now->load() - 1)), PipeTimeoutError);
  ServiceResponse response = server->dispatch_request(spent, Deadline(time.now->load() + 10));
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.request_id, spent.request_id);
}

}  // namespace
}  // namespace quorvan
