// Bounded state queries and start/stop/restart against a scripted service manager.

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/service_control.h"
#include "platform/linux/service_manager_linux.h"

namespace quorvan {
namespace {

// A manager whose service walks through scripted raw states: each query takes the next state
// (the last one repeats); a start or stop call replaces the script.
class ScriptedManager : public ServiceManagerApi {
 public:
  // The front is the current state. It must hold at least one entry before a query, since front()
  // of an empty deque is undefined.
  std::deque<std::uint32_t> states;
  // Replaces `states` when start succeeds; left empty, start changes nothing.
  std::deque<std::uint32_t> after_start;
  std::deque<std::uint32_t> after_stop;
  int query_error = 0;    // every query fails with this code
  int control_error = 0;  // start and stop fail with this code
  std::vector<std::string> calls;

  // The error is thrown before the script is touched, so a failing query uses up no state. A time
  // limit of zero must never arrive here: the caller has to give up by itself once its budget is
  // spent.
  std::uint32_t query_state(const std::string&, std::uint32_t timeout_ms) override {
    EXPECT_GT(timeout_ms, 0u);
    if (query_error != 0) throw ServiceControlError("scripted", query_error);
    std::uint32_t state = states.front();
    // Keeps the last entry in place. With {STARTING, STARTING, RUNNING} the queries give starting,
    // starting, running, and running from then on.
    if (states.size() > 1) states.pop_front();
    return state;
  }
  void start(const std::string&, std::uint32_t) override {
    // Recorded before the possible throw, so a refused call is listed as well.
    calls.push_back("start");
    if (control_error != 0) throw ServiceControlError("scripted", control_error);
    if (!after_start.empty()) states = after_start;
  }
  void stop(const std::string&, std::uint32_t) override {
    calls.push_back("stop");
    if (control_error != 0) throw ServiceControlError("scripted", control_error);
    if (!after_stop.empty()) states = after_stop;
  }
};

constexpr std::uint32_t STOPPED = RAW_SERVICE_STOPPED;
constexpr std::uint32_t STARTING = RAW_SERVICE_START_PENDING;
constexpr std::uint32_t STOPPING = RAW_SERVICE_STOP_PENDING;
constexpr std::uint32_t RUNNING = RAW_SERVICE_RUNNING;

// Errors come back as states and not as exceptions. A service that does not exist is `missing`;
// other errors, paused states and unknown raw values all become `unavailable`.
TEST(ServiceStateQuery, AnswersSixPublicStatesAndNeverFails) {
  struct Case {
    const char* name;
    std::uint32_t raw;
    int error;
    double timeout;
    ServiceState expected;
  } cases[] = {
      {"stopped", STOPPED, 0, 1.0, ServiceState::stopped},
      {"start pending", STARTING, 0, 1.0, ServiceState::starting},
      {"stop pending", STOPPING, 0, 1.0, ServiceState::stopping},
      {"running", RUNNING, 0, 1.0, ServiceState::running},
      {"paused", RAW_SERVICE_PAUSED, 0, 1.0, ServiceState::unavailable},
      {"continue pending", RAW_SERVICE_CONTINUE_PENDING, 0, 1.0, ServiceState::unavailable},
      {"unknown raw value", 0, 0, 1.0, ServiceState::unavailable},
      {"no such service", RUNNING, SERVICE_ERROR_DOES_NOT_EXIST, 1.0, ServiceState::missing},
      {"access denied", RUNNING, SERVICE_ERROR_ACCESS_DENIED, 1.0, ServiceState::unavailable},
      {"no manager for it", RUNNING, SERVICE_ERROR_NOT_SUPPORTED, 1.0, ServiceState::unavailable},
      {"no time at all", RUNNING, 0, 0.0, ServiceState::unavailable},
  };
  for (const auto& c : cases) {
    auto manager = std::make_shared<ScriptedManager>();
    manager->states = {c.raw};
    // In the error cases the raw state is RUNNING, so an answer that ignored the error would show
    // up as running.
    manager->query_error = c.error;
    EXPECT_EQ(query_service_state("Spooler", c.timeout, manager), c.expected) << c.name;
  }
}

// Parsing must undo the text of each of the six states. An unknown word gives nullopt and not
// `unavailable`, which is itself one of the texts.
TEST(ServiceStateQuery, StateTextsRoundTrip) {
  for (auto state : {ServiceState::missing, ServiceState::stopped, ServiceState::starting, ServiceState::stopping,
                     ServiceState::running, ServiceState::unavailable}) {
    EXPECT_EQ(parse_service_state(service_state_text(state)), state);
  }
  EXPECT_EQ(parse_service_state("paused"), std::nullopt);
}

// Goes through both mappings, from unit text to raw state and from raw state to public state. A
// reloading unit still counts as running and a failed one as stopped; unknown or empty text is
// unavailable.
TEST(SystemdUnits, ActiveStatesMapToRawStatesAndUnitNames) {
  struct Case {
    const char* active_state;
    ServiceState expected;
  } cases[] = {
      {"active", ServiceState::running},         {"reloading", ServiceState::running},
      {"activating", ServiceState::starting},    {"deactivating", ServiceState::stopping},
      {"inactive", ServiceState::stopped},       {"failed", ServiceState::stopped},
      {"maintenance", ServiceState::unavailable}, {"", ServiceState::unavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_state_of_raw(raw_state_of_unit(c.active_state)), c.expected) << c.active_state;
  }
  // The product's own service name has a fixed unit name. Other names get ".service" appended,
  // unless they already end in it, so the suffix is not doubled.
  SystemdServiceManager manager(product_service_layout());
  EXPECT_EQ(manager.unit_for(SERVICE_NAME), "quorvan-ai-deskwright.service");
  EXPECT_EQ(manager.unit_for("cups"), "cups.service");
  EXPECT_EQ(manager.unit_for("smbd.service"), "smbd.service");
}

enum class Operation { start, stop, restart };

// Checks the calls as well as the final state: a control call is made only from a settled state,
// and not at all when the service is at its target or already on its way there.
TEST(ServiceControl, WalksThroughPendingStatesToTheTarget) {
  struct Case {
    const char* name;
    Operation operation;
    // For "stop waits for a start in progress" the queries see STARTING and then RUNNING; stop is
    // called, `after_stop` takes over, and STOPPING then STOPPED end the wait.
    std::deque<std::uint32_t> states, after_start, after_stop;
    std::vector<std::string> calls;
    ServiceState expected;
  } cases[] = {
      {"start a stopped service", Operation::start, {STOPPED}, {STARTING, STARTING, RUNNING}, {}, {"start"},
       ServiceState::running},
      {"start waits out a stop in progress", Operation::start, {STOPPING, STOPPING, STOPPED},
       {STARTING, RUNNING}, {}, {"start"}, ServiceState::running},
      {"start of a running service calls nothing", Operation::start, {RUNNING}, {}, {}, {}, ServiceState::running},
      {"start of a starting service only waits", Operation::start, {STARTING, STARTING, RUNNING}, {}, {}, {},
       ServiceState::running},
      {"stop a running service", Operation::stop, {RUNNING}, {}, {STOPPING, STOPPED}, {"stop"}, ServiceState::stopped},
      {"stop waits for a start in progress", Operation::stop, {STARTING, RUNNING}, {}, {STOPPING, STOPPED},
       {"stop"}, ServiceState::stopped},
      {"stop of a stopped service calls nothing", Operation::stop, {STOPPED}, {}, {}, {}, ServiceState::stopped},
      {"restart stops then starts", Operation::restart, {RUNNING}, {STARTING, RUNNING}, {STOPPING, STOPPED},
       {"stop", "start"}, ServiceState::running},
      {"restart of a stopped service only starts", Operation::restart, {STOPPED}, {RUNNING}, {}, {"start"},
       ServiceState::running},
  };
  for (const auto& c : cases) {
    auto manager = std::make_shared<ScriptedManager>();
    manager->states = c.states;
    manager->after_start = c.after_start;
    manager->after_stop = c.after_stop;
    // No case expects `unavailable`, so an operation that the switch failed to handle would not
    // pass unnoticed.
    ServiceState state = ServiceState::unavailable;
    switch (c.operation) {
      case Operation::start: state = start_existing_service("svc", 5.0, manager); break;
      case Operation::stop: state = stop_existing_service("svc", 5.0, manager); break;
      case Operation::restart: state = restart_existing_service("svc", 5.0, manager); break;
    }
    EXPECT_EQ(state, c.expected) << c.name;
    EXPECT_EQ(manager->calls, c.calls) << c.name;
  }
}

TEST(ServiceControl, FailsLoudlyWithTheTimeOutTextOrTheManagersError) {
  // A service that never comes up: the budget ends the wait with the fixed text.
  auto stuck = std::make_shared<ScriptedManager>();
  stuck->states = {STOPPED};
  // The single entry repeats for ever, so after the start call the service stays in STARTING until
  // the 0.3 second budget runs out.
  stuck->after_start = {STARTING};
  auto begin = std::chrono::steady_clock::now();
  try {
    start_existing_service("svc", 0.3, stuck);
    ADD_FAILURE() << "a start that never reaches running must time out";
  } catch (const ServiceStateTimeoutError& error) {
    EXPECT_STREQ(error.what(), "Timed out waiting for service state.");
  }
  // A generous upper bound: it leaves room for a slow machine but still catches a wait that
  // ignores its budget.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));

  auto never_stops = std::make_shared<ScriptedManager>();
  never_stops->states = {RUNNING};
  never_stops->after_stop = {STOPPING};
  EXPECT_THROW(stop_existing_service("svc", 0.2, never_stops), ServiceStateTimeoutError);

  auto denied = std::make_shared<ScriptedManager>();
  denied->states = {STOPPED};
  // Queries still succeed here, so the error can come from the start call alone, and its code must
  // reach the caller unchanged.
  denied->control_error = SERVICE_ERROR_ACCESS_DENIED;
  try {
    start_existing_service("svc", 2.0, denied);
    ADD_FAILURE() << "a refused start must fail";
  } catch (const ServiceControlError& error) {
    EXPECT_EQ(error.code(), SERVICE_ERROR_ACCESS_DENIED);
  }

  auto missing = std::make_shared<ScriptedManager>();
  missing->states = {STOPPED};
  // The same error that query_service_state() turns into `missing` is thrown by the control
  // functions, since there is nothing to stop.
  missing->query_error = SERVICE_ERROR_DOES_NOT_EXIST;
  EXPECT_THROW(stop_existing_service("svc", 2.0, missing), ServiceControlError);

  // `missing` fails every query, so getting the time-out error shows that a spent budget is
  // noticed before the manager is asked. Zero is a valid budget that has run out, while a negative
  // one is refused as a bad argument.
  EXPECT_THROW(start_existing_service("svc", 0.0, missing), ServiceStateTimeoutError);
  EXPECT_THROW(start_existing_service("svc", -1.0, missing), ValueError);
}

}  // namespace
}  // namespace quorvan
