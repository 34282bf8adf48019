#include "core/reporting/error_reporting.h"

#include <gtest/gtest.h>
#include <httplib.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>

#include "core/reporting/error_events.h"
#include "core/reporting/error_report_sender.h"
#include "core/product_version.h"
#include "support/environment_variable.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

constexpr const char* KEY = "0123456789abcdef0123456789abcdef";
constexpr const char* TEST_FUNCTION_PREFIX = "quorvan::{anonymous}::";

struct Post {
  std::string path;
  std::string auth;
  std::string content_type;
  std::string body;
};

// A local stand-in for the error-reporting server: records every envelope posted to it.
class FakeReceiver {
 public:
  explicit FakeReceiver(int delay_ms = 0, bool start_now = true) : delay_ms_(delay_ms) {
    server_.Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& request, httplib::Response& response) {
      if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      {
        std::lock_guard lock(mutex_);
        posts_.push_back({request.path, request.get_header_value("X-Sentry-Auth"),
                          request.get_header_value("Content-Type"), request.body});
      }
      arrived_.notify_all();
      response.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (start_now) start();
  }
  ~FakeReceiver() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  std::string dsn() const { return "http://" + std::string(KEY) + "@127.0.0.1:" + std::to_string(port_) + "/42"; }
  std::vector<Post> wait_for(std::size_t count, double seconds = 5.0) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return posts_.size() >= count; });
    return posts_;
  }

 private:
  int delay_ms_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Post> posts_;
};

ErrorReportingConfig test_config(const std::string& dsn) {
  ErrorReportingConfig config;
  config.dsn = dsn;
  config.release = "quorvan-ai-deskwright@1.4.0";
  config.environment = "test-env";
  config.allow_insecure_transport = true;
  config.install_unhandled_failure_hook = false;
  return config;
}

// The host name as the sockets layer tells it (httplib has started Winsock on Windows).
std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Splits an envelope, checks its headers against the event, and returns the event with the
// members that differ on every run (id, time, host) checked and removed.
Json event_of(const Post& post, const std::optional<std::string>& expected_id = std::nullopt) {
  EXPECT_EQ(post.path, "/api/42/envelope/");
  EXPECT_EQ(post.auth, "Sentry sentry_version=7, sentry_key=" + std::string(KEY) +
                           ", sentry_client=quorvan-ai-deskwright/1.4.0");
  EXPECT_EQ(post.content_type, "application/x-sentry-envelope");
  auto first = post.body.find('\n');
  auto second = post.body.find('\n', first + 1);
  Json header = read_strict_json(post.body.substr(0, first));
  Json item = read_strict_json(post.body.substr(first + 1, second - first - 1));
  std::string body = post.body.substr(second + 1);
  EXPECT_EQ(item.at("type"), "event");
  EXPECT_EQ(body.size(), item.at("length").get<std::size_t>() + 1);
  EXPECT_EQ(body.back(), '\n');
  Json event = read_strict_json(body);
  std::string id = event.at("event_id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(header.at("event_id"), id);
  if (expected_id) {
    EXPECT_EQ(id, *expected_id);
  }
  EXPECT_TRUE(std::regex_match(event.at("timestamp").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(event.at("server_name"), host_name());
  event.erase("event_id");
  event.erase("timestamp");
  event.erase("server_name");
  return event;
}

void expect_no_leak(const std::string& body) {
  for (const char* secret : {"192.168.", "hunter2", "token=", "C:\\\\", "secret"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << " leaked into " << body;
}

class ErrorReportingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ErrorReportingConfig off;
    off.install_unhandled_failure_hook = false;
    initialize_error_reporting(off);
  }
};

struct Plain {};

TEST(ErrorEvents, BareFunctionNames) {
  struct Case {
    const char* signature;
    const char* name;
  } cases[] = {
      {"void quorvan::UILogger::warn(const std::string&, std::source_location)", "quorvan::UILogger::warn"},
      {"int main(int, char**)", "main"},
      {"virtual void quorvan::{anonymous}::X_Test::TestBody()", "quorvan::{anonymous}::X_Test::TestBody"},
      {"std::vector<std::pair<int, int> > ns::f(int) const", "ns::f"},
      {"ns::f()::<lambda()>", "ns::f"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(bare_function_name(c.signature), c.name) << c.signature;
}

TEST(ErrorEvents, FailureChainIsInnermostFirstWithCodesAndFrames) {
  int inner_line = 0, middle_line = 0, outer_line = 0;
  std::exception_ptr wrapped;
  try {
    try {
      try {
        inner_line = __LINE__; throw OsError("open C:\\secret failed for 192.168.77.10", 5);
      } catch (...) {
        middle_line = __LINE__; std::throw_with_nested(RuntimeError("middle hunter2"));
      }
    } catch (...) {
      outer_line = __LINE__; std::throw_with_nested(RuntimeError("outer token=abc"));
    }
  } catch (...) {
    wrapped = std::current_exception();
  }
  auto capture = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  const std::string function = std::string(TEST_FUNCTION_PREFIX) +
                               "ErrorEvents_FailureChainIsInnermostFirstWithCodesAndFrames_Test::TestBody";
  struct Expected {
    std::string type;
    std::optional<long> code;
    int line;  // 0: no frame
  };
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::vector<Expected> chain;
  } cases[] = {
      {"OS error in two runtime errors",
       wrapped,
       {{"quorvan::OsError", 5, inner_line},
        {"quorvan::RuntimeError", std::nullopt, middle_line},
        {"quorvan::RuntimeError", std::nullopt, outer_line}}},
      {"system error carries errno",
       capture([] { throw std::system_error(EACCES, std::generic_category(), "denied /etc/secret"); }),
       {{"std::system_error", EACCES, 0}}},
      {"standard failure has no frame", capture([] { throw std::runtime_error("x"); }), {{"std::runtime_error", std::nullopt, 0}}},
      {"value error", capture([] { throw ValueError("bad"); }), {{"quorvan::ValueError", std::nullopt, -1}}},
      {"non-class failure", capture([] { throw 42; }), {{"int", std::nullopt, 0}}},
      {"nested plain type",
       capture([] {
         try {
           throw 7L;
         } catch (...) {
           std::throw_with_nested(Plain{});
         }
       }),
       {{"long", std::nullopt, 0}, {"quorvan::(anonymous namespace)::Plain", std::nullopt, 0}}},
      {"no failure", nullptr, {}},
  };
  for (const auto& c : cases) {
    auto chain = failure_chain(c.failure);
    ASSERT_EQ(chain.size(), c.chain.size()) << c.name;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].type, c.chain[i].type) << c.name << " #" << i;
      EXPECT_EQ(chain[i].os_error, c.chain[i].code) << c.name << " #" << i;
      EXPECT_EQ(chain[i].frame.has_value(), c.chain[i].line != 0) << c.name << " #" << i;
      if (chain[i].frame && c.chain[i].line > 0) {
        EXPECT_EQ(chain[i].frame->file, "error_reporting_test.cc") << c.name;
        EXPECT_EQ(chain[i].frame->function, function) << c.name;
        EXPECT_EQ(chain[i].frame->line, static_cast<unsigned>(c.chain[i].line)) << c.name;
      }
    }
  }
}

TEST(ErrorEvents, SanitiserKeepsOnlyTheLocationOfALogLine) {
  EventBase base{"0123456789abcdef0123456789abcdef", "2026-01-02T03:04:05.000006Z", "warning", "quorvan-ai-deskwright@1.4.0",
                 "production", "host-1"};
  Json raw = log_line_event(base, "Quorvan_Deskwright", "Printer 192.168.77.10 refused password hunter2");
  raw["breadcrumbs"] = Json{{"values", Json::array({Json{{"message", "token=abc"}}})}};
  raw["extra"] = Json{{"password", "hunter2"}};
  raw["user"] = Json{{"ip_address", "192.168.77.20"}};
  FailureFrame where{"device.cc", "quorvan::probe", 77};
  auto failure_of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  const char* location = "device.cc:quorvan::probe:77";
  struct Case {
    const char* name;
    std::exception_ptr failure;
    Json failure_context;
  } cases[] = {
      {"no failure", nullptr, Json::parse(R"({"file":"device.cc","function":"quorvan::probe","line":77})")},
      {"OS error", failure_of([] { throw OsError("cannot reach 192.168.77.10", 113); }),
       Json::parse(R"({"file":"device.cc","function":"quorvan::probe","line":77,"error_type":"quorvan::OsError","os_error":113})")},
      {"system error", failure_of([] { throw std::system_error(ENOENT, std::generic_category()); }),
       Json::parse(R"({"file":"device.cc","function":"quorvan::probe","line":77,"error_type":"std::system_error","os_error":2})")},
      {"failure without a code", failure_of([] { throw ValueError("hunter2"); }),
       Json::parse(R"({"file":"device.cc","function":"quorvan::probe","line":77,"error_type":"quorvan::ValueError"})")},
  };
  for (const auto& c : cases) {
    Json expected = Json::object();
    expected["event_id"] = "0123456789abcdef0123456789abcdef";
    expected["timestamp"] = "2026-01-02T03:04:05.000006Z";
    expected["platform"] = "native";
    expected["level"] = "warning";
    expected["release"] = "quorvan-ai-deskwright@1.4.0";
    expected["environment"] = "production";
    expected["server_name"] = "host-1";
    expected["message"] = std::string("Application failure at ") + location;
    expected["fingerprint"] = Json::array({"logged-failure", location});
    expected["contexts"] = Json{{"failure", c.failure_context}};
    Json sanitized = sanitize_event(raw, EventHint{LogLineOrigin{where, c.failure}});
    EXPECT_EQ(sanitized, expected) << c.name << ": " << sanitized.dump();
    expect_no_leak(write_compact_json(sanitized));
  }
}

TEST(ErrorEvents, SanitiserPassesOtherEventsAndEmptiesScanBreadcrumbs) {
  Json crumbs = Json{{"values", Json::array({Json{{"message", "step"}}})}};
  Json scan = Json{{"message", "m"}, {"tags", Json{{"scan.stage", "share"}}}, {"breadcrumbs", crumbs}};
  Json other = Json{{"message", "m"}, {"tags", Json{{"service.stage", "x"}}}, {"breadcrumbs", crumbs}};
  Json scan_expected = scan;
  scan_expected["breadcrumbs"] = Json{{"values", Json::array()}};
  EXPECT_EQ(sanitize_event(scan, EventHint{}), scan_expected);
  EXPECT_EQ(sanitize_event(other, EventHint{}), other);
}

TEST(ErrorReportSender, ParsesDsns) {
  struct Case {
    const char* dsn;
    bool insecure_allowed;
    const char* envelope_url;  // nullptr: refused
  } cases[] = {
      {"https://0123456789abcdef0123456789abcdef@errors.example.test/42", false,
       "https://errors.example.test/api/42/envelope/"},
      {"https://0123456789ABCDEF0123456789abcdef@errors.example.test:8443/prefix/7/", false,
       "https://errors.example.test:8443/prefix/api/7/envelope/"},
      {"https://0123456789abcdef0123456789abcdef:oldsecret@errors.example.test/42", false,
       "https://errors.example.test/api/42/envelope/"},
      {"http://0123456789abcdef0123456789abcdef@127.0.0.1:9000/42", true, "http://127.0.0.1:9000/api/42/envelope/"},
      {"http://0123456789abcdef0123456789abcdef@127.0.0.1:9000/42", false, nullptr},
      {"ftp://0123456789abcdef0123456789abcdef@errors.example.test/42", true, nullptr},
      {"https://0123456789abcdef@errors.example.test/42", false, nullptr},
      {"https://0123456789abcdef0123456789abcdeg@errors.example.test/42", false, nullptr},
      {"https://errors.example.test/42", false, nullptr},
      {"https://0123456789abcdef0123456789abcdef@errors.example.test/", false, nullptr},
      {"https://0123456789abcdef0123456789abcdef@errors.example.test/abc", false, nullptr},
      {"https://0123456789abcdef0123456789abcdef@errors.example.test/42?x=1", false, nullptr},
      {"https://0123456789abcdef0123456789abcdef@bad host/42", false, nullptr},
      {"https://0123456789abcdef0123456789abcdef@/42", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    auto dsn = parse_error_reporting_dsn(c.dsn, c.insecure_allowed);
    if (!c.envelope_url) {
      EXPECT_FALSE(dsn) << c.dsn;
      continue;
    }
    ASSERT_TRUE(dsn) << c.dsn;
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url) << c.dsn;
    EXPECT_EQ(dsn->auth_header("c/1"), "Sentry sentry_version=7, sentry_key=" + std::string(c.dsn).substr(c.dsn[4] == 's' ? 8 : 7, 32) +
                                           ", sentry_client=c/1")
        << c.dsn;
  }
}

TEST(ErrorReportSender, EnvelopeHoldsOneEventWithItsByteLength) {
  Json event = Json{{"event_id", "abc"}, {"message", "\xc3\xa9"}};
  EXPECT_EQ(event_envelope(event, "2026-01-02T03:04:05.000000Z"),
            "{\"event_id\":\"abc\",\"sent_at\":\"2026-01-02T03:04:05.000000Z\"}\n"
            "{\"type\":\"event\",\"length\":33}\n"
            "{\"event_id\":\"abc\",\"message\":\"\xc3\xa9\"}\n");
}

TEST(ErrorReportingConfigTest, ReleaseAndEnvironment) {
  Settings settings;
  settings.error_reporting_dsn = "https://0123456789abcdef0123456789abcdef@errors.example.test/42";
  struct Case {
    const char* name;
    const char* environment;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {"unset", nullptr, "production"},
      {"empty", "", "production"},
      {"staging", "staging", "staging"},
  };
  for (const auto& c : cases) {
    set_environment_variable("QUORVAN_ENVIRONMENT",
                             c.environment ? std::optional<std::string>(c.environment) : std::nullopt);
    ErrorReportingConfig config = error_reporting_config(settings);
    EXPECT_EQ(config.environment, c.expected) << c.name;
    EXPECT_EQ(config.dsn, settings.error_reporting_dsn);
    EXPECT_EQ(config.release, "quorvan-ai-deskwright@" + current_version().text());
    EXPECT_EQ(config.sample_rate, 1.0);
    EXPECT_EQ(config.traces_sample_rate, 0.01);
    EXPECT_FALSE(config.allow_insecure_transport);
  }
  set_environment_variable("QUORVAN_ENVIRONMENT", std::nullopt);
}

TEST_F(ErrorReportingTest, NothingIsSentWithoutAValidDsn) {
  FakeReceiver receiver;
  std::exception_ptr failure = std::make_exception_ptr(RuntimeError("x"));
  for (std::string dsn : {std::string(), std::string("not a dsn"), receiver.dsn()}) {
    ErrorReportingConfig config = test_config(dsn);
    config.allow_insecure_transport = false;  // the receiver's http DSN is refused too
    initialize_error_reporting(config);
    EXPECT_FALSE(error_reporting_enabled()) << dsn;
    EXPECT_EQ(report_scan_setup_failure("share", 2), std::nullopt) << dsn;
    EXPECT_EQ(report_service_failure(failure, "a", "b", "c"), std::nullopt) << dsn;
    root_log().log(LogLevel::error, "not reported");
    EXPECT_TRUE(flush_error_reporting(1.0));
  }
  EXPECT_TRUE(receiver.wait_for(1, 0.3).empty());
}

TEST_F(ErrorReportingTest, ScanSetupFailureEvent) {
  FakeReceiver receiver;
  initialize_error_reporting(test_config(receiver.dsn()));
  ASSERT_TRUE(error_reporting_enabled());
  auto id = report_scan_setup_failure("share", 2);
  ASSERT_TRUE(id);
  auto posts = receiver.wait_for(1);
  ASSERT_EQ(posts.size(), 1u);
  Json expected = Json::parse(R"({
    "platform": "native", "level": "error", "release": "quorvan-ai-deskwright@1.4.0", "environment": "test-env",
    "message": "Scan setup failed at share; Windows error 2",
    "fingerprint": ["scan-setup", "share", "2"],
    "tags": {"scan.stage": "share", "scan.os_error": "2"},
    "breadcrumbs": {"values": []}})");
  EXPECT_EQ(event_of(posts[0], id), expected);
}

TEST_F(ErrorReportingTest, ServiceFailureEventCarriesTheChainOnly) {
  FakeReceiver receiver;
  initialize_error_reporting(test_config(receiver.dsn()));
  int inner_line = 0, middle_line = 0, outer_line = 0;
  std::exception_ptr failure;
  try {
    try {
      try {
        inner_line = __LINE__; throw OsError("open C:\\secret failed for 192.168.77.10", 5);
      } catch (...) {
        middle_line = __LINE__; std::throw_with_nested(RuntimeError("middle hunter2"));
      }
    } catch (...) {
      outer_line = __LINE__; std::throw_with_nested(RuntimeError("outer token=abc"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  auto id = report_service_failure(failure, "run_printer_configuration", "service_handler", "req-1");
  ASSERT_TRUE(id);
  auto posts = receiver.wait_for(1);
  ASSERT_EQ(posts.size(), 1u);
  expect_no_leak(posts[0].body);
  const std::string function =
      std::string(TEST_FUNCTION_PREFIX) + "ErrorReportingTest_ServiceFailureEventCarriesTheChainOnly_Test::TestBody";
  auto value = [&](const char* type, const char* text, int line) {
    Json frame = Json::object();
    frame["filename"] = "error_reporting_test.cc";
    frame["function"] = function;
    frame["lineno"] = line;
    Json out = Json::object();
    out["type"] = type;
    out["value"] = text;
    out["stacktrace"] = Json{{"frames", Json::array({frame})}};
    return out;
  };
  Json expected = Json::parse(R"({
    "platform": "native", "level": "error", "release": "quorvan-ai-deskwright@1.4.0", "environment": "test-env"})");
  expected["exception"] = Json{
      {"values", Json::array({value("quorvan::OsError", "Service operation failed (details omitted); OS error 5", inner_line),
                              value("quorvan::RuntimeError", "Service operation failed (details omitted)", middle_line),
                              value("quorvan::RuntimeError", "Service operation failed (details omitted)", outer_line)})}};
  expected["tags"] = Json{{"service.action", "run_printer_configuration"}, {"service.stage", "service_handler"}};
  expected["contexts"] = Json{{"service_request", Json{{"request_id", "req-1"}}}};
  expected["breadcrumbs"] = Json{{"values", Json::array()}};
  EXPECT_EQ(event_of(posts[0], id), expected);
}

TEST_F(ErrorReportingTest, WarningLogLinesBecomeLocationOnlyEvents) {
  FakeReceiver receiver;
  initialize_error_reporting(test_config(receiver.dsn()));
  const std::string function =
      std::string(TEST_FUNCTION_PREFIX) + "ErrorReportingTest_WarningLogLinesBecomeLocationOnlyEvents_Test::TestBody";
  logger().info("Connecting to 192.168.77.10");  // below warning: no event
  int warn_line = 0, error_line = 0;
  try {
    throw OsError("connect to 192.168.77.10 refused", 111);
  } catch (...) {
    warn_line = __LINE__; logger().warn("Printer 192.168.77.10 rejected password hunter2");
  }
  error_line = __LINE__; log_channel("device").log(LogLevel::error, "token=abc for 192.168.77.10");
  auto posts = receiver.wait_for(2);
  ASSERT_TRUE(flush_error_reporting(5.0));
  posts = receiver.wait_for(2, 0.2);
  ASSERT_EQ(posts.size(), 2u);
  auto expected = [&](const char* level, int line, const Json& failure_extra) {
    std::string location = "error_reporting_test.cc:" + function + ":" + std::to_string(line);
    Json out = Json::object();
    out["platform"] = "native";
    out["level"] = level;
    out["release"] = "quorvan-ai-deskwright@1.4.0";
    out["environment"] = "test-env";
    out["message"] = "Application failure at " + location;
    out["fingerprint"] = Json::array({"logged-failure", location});
    Json failure = Json{{"file", "error_reporting_test.cc"}, {"function", function}, {"line", line}};
    for (const auto& [key, value] : failure_extra.items()) failure[key] = value;
    out["contexts"] = Json{{"failure", failure}};
    return out;
  };
  for (const auto& post : posts) expect_no_leak(post.body);
  std::vector<Json> events = {event_of(posts[0]), event_of(posts[1])};
  // The sender thread keeps the order in which events were queued.
  EXPECT_EQ(events[0], expected("warning", warn_line, Json{{"error_type", "quorvan::OsError"}, {"os_error", 111}}));
  EXPECT_EQ(events[1], expected("error", error_line, Json::object()));
}

TEST_F(ErrorReportingTest, SlowReceiverNeverHoldsTheCaller) {
  FakeReceiver receiver(1500);
  ErrorReportingConfig config = test_config(receiver.dsn());
  config.send_timeout_seconds = 0.3;
  config.max_queued_events = 2;
  initialize_error_reporting(config);
  auto start = std::chrono::steady_clock::now();
  int queued = 0, dropped = 0;
  for (int i = 0; i < 6; ++i) (report_scan_setup_failure("share", i) ? queued : dropped)++;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(elapsed, 0.2);
  EXPECT_GE(queued, 2);
  EXPECT_LE(queued, 3);  // the queue bound plus the one being sent
  EXPECT_EQ(queued + dropped, 6);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(flush_error_reporting(5.0));
  elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(elapsed, 0.3 * 3 + 0.5);
}

// What the receiver must have got from a process that ended on an unhandled failure.
void expect_unhandled_failure_report(FakeReceiver& receiver) {
  auto posts = receiver.wait_for(1);
  ASSERT_EQ(posts.size(), 1u);
  expect_no_leak(posts[0].body);
  Json event = event_of(posts[0]);
  ASSERT_EQ(event.at("exception").at("values").size(), 1u);
  Json value = event["exception"]["values"][0];
  value.erase("stacktrace");  // the location inside the lambda is compiler-named
  Json expected = Json::parse(R"json({"type": "quorvan::RuntimeError", "value": "Unhandled failure (details omitted)",
                                  "mechanism": {"type": "unhandled", "handled": false}})json");
  EXPECT_EQ(value, expected);
  EXPECT_EQ(event.at("level"), "fatal");
  EXPECT_EQ(event.at("breadcrumbs"), Json::parse(R"({"values": []})"));
}

#ifndef _WIN32
// The failing process is a forked copy of the test.
TEST_F(ErrorReportingTest, UnhandledFailureIsReportedAndExitsWithOne) {
  FakeReceiver receiver(0, false);
  ErrorReportingConfig config = test_config(receiver.dsn());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    config.install_unhandled_failure_hook = true;
    initialize_error_reporting(config);
    std::thread([] { throw RuntimeError("unhandled 192.168.77.10 hunter2"); }).join();
    ::_exit(99);
  }
  receiver.start();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  expect_unhandled_failure_report(receiver);
}
#else
// Without fork, the failing process is this test program started again by the death-test
// machinery, which runs the test from its start; it learns this process's receiver from the
// environment instead of reporting to its own.
TEST_F(ErrorReportingTest, UnhandledFailureIsReportedAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeReceiver receiver(0, true);
  const char* inherited = std::getenv("QUORVAN_TEST_FAILURE_RECEIVER");
  std::string dsn = inherited ? inherited : receiver.dsn();
  set_environment_variable("QUORVAN_TEST_FAILURE_RECEIVER", dsn);
  ErrorReportingConfig config = test_config(dsn);
  config.install_unhandled_failure_hook = true;
  EXPECT_EXIT(
      {
        initialize_error_reporting(config);
        std::thread([] { throw RuntimeError("unhandled 192.168.77.10 hunter2"); }).join();
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(1), "");
  set_environment_variable("QUORVAN_TEST_FAILURE_RECEIVER", std::nullopt);
  expect_unhandled_failure_report(receiver);
}
#endif

}  // namespace
}  // namespace quorvan
