/*
 * Tests the logging layer from the bottom up: the text of one formatted line, then named channels
 * with their levels and handlers, then the logger that also calls listener functions. A capturing
 * handler is attached to a channel, something is logged, and the stored records are compared with
 * the expected ones. Channels, the root log and the logger outlive a single test, so handlers and
 * listeners are taken off again before a test ends.
 */
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "support/environment_variable.h"
#include "utils/log.h"

namespace quorvan {
namespace {

class CapturingHandler : public LogHandler {
 public:
  void handle(const LogRecord& record) override { records.push_back(record); }
  // Holds copies in arrival order, so a test can still look at them after it has detached the
  // handler.
  std::vector<LogRecord> records;
};

// Sets (or with nullptr removes) TZ for the C library's local time.
void set_time_zone_variable(const char* value) {
  // An empty string counts as a value here; only nullptr removes the variable. The tzset call that
  // follows is what makes the C library take up the changed TZ.
  set_environment_variable("TZ", value ? std::optional<std::string>(value) : std::nullopt);
#ifdef _WIN32
  ::_tzset();
#else
  ::tzset();
#endif
}

TEST(LogFormat, LocalTimeLevelAndMessage) {
  const char* old_tz = std::getenv("TZ");
  // Copied before TZ changes, because a later change to the environment may invalidate the pointer
  // from getenv. After this, old_tz serves only to tell "was unset" from "was set".
  std::string saved = old_tz ? old_tz : "";
  set_time_zone_variable("UTC");
  // 2026-01-02 03:04:05.007 UTC
  auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045007LL));
  struct Case {
    LogLevel level;
    const char* expected;
  } cases[] = {
      {LogLevel::debug, "2026-01-02 03:04:05,007 - DEBUG - text"},
      {LogLevel::info, "2026-01-02 03:04:05,007 - INFO - text"},
      {LogLevel::warning, "2026-01-02 03:04:05,007 - WARNING - text"},
      {LogLevel::error, "2026-01-02 03:04:05,007 - ERROR - text"},
      {LogLevel::critical, "2026-01-02 03:04:05,007 - CRITICAL - text"},
  };
  for (const auto& c : cases) {
    // The 7 milliseconds must come out padded to three digits, as ",007". The channel name is in
    // the record but not in the expected line.
    LogRecord record{c.level, "Quorvan_Deskwright", "text", std::source_location::current(), time, nullptr};
    EXPECT_EQ(format_log_line(record), c.expected);
  }
  // Reached even when a comparison above fails, since EXPECT_EQ does not leave the function.
  set_time_zone_variable(old_tz ? saved.c_str() : nullptr);
}

TEST(LogChannel, LevelsThresholdsAndTheRootLog) {
  auto own = std::make_shared<CapturingHandler>();
  auto root = std::make_shared<CapturingHandler>();
  auto warnings = std::make_shared<CapturingHandler>();
  // Two filters apply in turn: the channel's level, then each handler's threshold. The debug line
  // stops at the channel, the info line reaches own and root, and the error line reaches all
  // three, giving 2, 1 and 2 records.
  warnings->threshold = LogLevel::warning;
  LogChannel& channel = log_channel("test-channel");
  // Asking twice for one name must give the same object, or handlers added through one reference
  // would be missed through another.
  EXPECT_EQ(&channel, &log_channel("test-channel"));
  channel.add_handler(own);
  channel.add_handler(warnings);
  root_log().add_handler(root);
  channel.level = LogLevel::info;
  channel.log(LogLevel::debug, "below the channel level");
  channel.log(LogLevel::info, "info line");
  channel.log(LogLevel::error, "error line");
  // Detached before the last log call, so "after removal" must not show up in any count below.
  channel.remove_handler(own);
  channel.remove_handler(warnings);
  root_log().remove_handler(root);
  channel.log(LogLevel::error, "after removal");
  // ASSERT rather than EXPECT, because the lines below index into the vector.
  ASSERT_EQ(own->records.size(), 2u);
  EXPECT_EQ(own->records[0].message, "info line");
  EXPECT_EQ(own->records[1].message, "error line");
  EXPECT_EQ(own->records[1].channel, "test-channel");
  ASSERT_EQ(warnings->records.size(), 1u);
  EXPECT_EQ(warnings->records[0].message, "error line");
  ASSERT_EQ(root->records.size(), 2u);
  EXPECT_EQ(root->records[1].level, LogLevel::error);
}

TEST(UILogger, KindsLevelsListenersAndLocations) {
  auto channel = std::make_shared<CapturingHandler>();
  log_channel("Quorvan_Deskwright").add_handler(channel);
  std::vector<std::string> heard;
  // Both listeners capture the local vector by reference, so clear_callbacks must run before this
  // test returns.
  logger().add_callback([&](const std::string& message, const std::string& kind) {
    heard.push_back("first|" + kind + "|" + message);
  });
  logger().add_callback([&](const std::string& message, const std::string& kind) {
    heard.push_back("second|" + kind + "|" + message);
  });
  struct Case {
    const char* name;
    std::function<void()> call;
    LogLevel level;
    // The kind is what listeners receive, separate from the level: warn and warning both report
    // "warn", and success is logged at info level.
    const char* kind;
    const char* heard_message;
  } cases[] = {
      {"log default kind", [] { logger().log("m"); }, LogLevel::info, "step", "m"},
      {"log with a kind", [] { logger().log("m", "success"); }, LogLevel::info, "success", "m"},
      {"info", [] { logger().info("m"); }, LogLevel::info, "info", "m"},
      {"success", [] { logger().success("m"); }, LogLevel::info, "success", "m"},
      {"warn", [] { logger().warn("m"); }, LogLevel::warning, "warn", "m"},
      {"warning", [] { logger().warning("m"); }, LogLevel::warning, "warn", "m"},
      {"error", [] { logger().error("m"); }, LogLevel::error, "error", "ERROR: m"},
  };
  for (const auto& c : cases) {
    // Both captures start empty for each case, so the size check counts the records of one call.
    heard.clear();
    channel->records.clear();
    c.call();
    ASSERT_EQ(channel->records.size(), 1u) << c.name;
    EXPECT_EQ(channel->records[0].level, c.level) << c.name;
    EXPECT_EQ(channel->records[0].message, "m") << c.name;  // the prefix is only for listeners
    std::string kind = c.kind, message = c.heard_message;
    // Listeners run in the order they were added. For error the expected list is
    // "first|error|ERROR: m", then "second|error|ERROR: m".
    EXPECT_EQ(heard, (std::vector<std::string>{"first|" + kind + "|" + message, "second|" + kind + "|" + message}))
        << c.name;
  }
  // The record names the caller's line, not the logger's.
  channel->records.clear();
  // Both statements must stay on one line, since __LINE__ is compared with the line the record
  // carries.
  int line = __LINE__; logger().warn("where");
  ASSERT_EQ(channel->records.size(), 1u);
  EXPECT_EQ(channel->records[0].where.line(), static_cast<unsigned>(line));
  // A failing listener is not protected: its failure reaches the code that logged.
  logger().add_callback([](const std::string&, const std::string&) { throw std::logic_error("listener"); });
  EXPECT_THROW(logger().info("m"), std::logic_error);
  logger().clear_callbacks();
  log_channel("Quorvan_Deskwright").remove_handler(channel);
}

TEST(UILogger, WarningsCarryTheFailureBeingHandled) {
  auto channel = std::make_shared<CapturingHandler>();
  log_channel("Quorvan_Deskwright").add_handler(channel);
  try {
    throw std::runtime_error("x");
  } catch (...) {
    logger().error("failed");
  }
  logger().warn("no failure");
  // Detached before the assertions, so a failing ASSERT cannot leave the handler on the shared
  // channel.
  log_channel("Quorvan_Deskwright").remove_handler(channel);
  ASSERT_EQ(channel->records.size(), 2u);
  // The first record was logged inside the catch block and carries the exception; by the second
  // call the handling had ended, so its failure is empty.
  EXPECT_TRUE(channel->records[0].failure);
  EXPECT_FALSE(channel->records[1].failure);
}

}  // namespace
}  // namespace quorvan
