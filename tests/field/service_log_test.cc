// The service log stays bounded however often a signed-in user calls the service: the file is
// rotated by size, and one account's repeated request lines are condensed.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ipc/service_dispatch.h"
#include "core/ipc/service_ipc_server.h"
#include "core/protocol/service_frame.h"
#include "service/service_config.h"
#include "support/temp_dir.h"
#include "utils/log.h"
#include "utils/repeated_line_limiter.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Drives the log in three layers: the file handler that rotates by size, the limiter that decides
// which repeated lines pass, and the dispatcher that applies such a limit to real requests. The
// limiter is given its times as plain numbers and the dispatcher reads a shared simulated clock,
// so a minute passes without waiting. The dispatcher test feeds encoded frames straight into
// serve(), with one helper standing in for the caller's connection and another collecting what
// reaches the log channel. Replies and log lines are checked separately, because condensing the
// log must not cost a caller its answer.
constexpr const char* ORIGIN = "https://mc.example.test";

TEST(ServiceLogFile, IsRotatedBySizeAndKeepsThreeCopies) {
  TempDir dir;
  fs::path file = dir.path() / "service.log";
  auto handler = make_service_log_handler(file);
  LogRecord record;
  record.level = LogLevel::info;
  record.channel = SERVICE_IPC_LOG_CHANNEL;
  record.message = "Service RPC request_id=00000000-0000-4000-8000-000000000000 action=ping";
  // About 28 MB of lines: what a few hundred thousand pings used to add.
  for (int i = 0; i < 250'000; ++i) handler->handle(record);
  // The handler is destroyed before the files are inspected, so no further write or rotation can
  // change them during the checks.
  handler.reset();

  std::uintmax_t total = 0;
  for (const char* name : {"service.log", "service.log.1", "service.log.2", "service.log.3"}) {
    // An assertion that ends the test is needed here, since file_size() throws for a missing file.
    ASSERT_TRUE(fs::exists(dir.path() / name)) << name;
    std::uintmax_t size = fs::file_size(dir.path() / name);
    EXPECT_LE(size, SERVICE_LOG_MAX_BYTES) << name;
    total += size;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "service.log.4"));
  EXPECT_LE(total, 4 * SERVICE_LOG_MAX_BYTES);
  // Masking with the group and other bits must leave nothing: mode 0640 would leave 0040 and fail,
  // 0600 passes.
  EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(ServiceLogFile, TakesInformationalLinesAndAbove) {
  TempDir dir;
  fs::path file = dir.path() / "service.log";
  auto handler = make_service_log_handler(file);
  EXPECT_EQ(handler->threshold, LogLevel::info);
}

TEST(RepeatedLines, AreCondensedPerKeyAndWindow) {
  // Three lines per key, windows of 60 seconds, four followed keys.
  RepeatedLineLimiter limiter(3, 60.0, 4);
  std::vector<bool> written;
  // has_value() tells whether the line may be written; the number inside is how many earlier lines
  // were left out. Ten calls at the same instant pass three and drop seven, which is the 7
  // expected at 160.0.
  for (int i = 0; i < 10; ++i) written.push_back(limiter.admit("uid 1000 ping", 100.0).has_value());
  EXPECT_EQ(written, (std::vector<bool>{true, true, true, false, false, false, false, false, false, false}));
  // Another key has its own budget.
  EXPECT_EQ(limiter.admit("uid 1001 ping", 100.0), 0u);
  // The next window says how many were left out, once.
  EXPECT_EQ(limiter.admit("uid 1000 ping", 160.0), 7u);
  EXPECT_EQ(limiter.admit("uid 1000 ping", 160.5), 0u);
  // Beyond the followed keys the rest share one budget, so the table stays bounded.
  int admitted = 0;
  // Each key occurs once, so separate budgets would admit all 1000 lines. A total of at most 9 is
  // possible only if keys past the limit are pooled.
  for (int i = 0; i < 1000; ++i)
    if (limiter.admit("uid " + std::to_string(5000 + i) + " ping", 161.0)) ++admitted;
  EXPECT_LE(admitted, 3 + 3 + 3);
}

// One connection of a given account that answers nothing back.
class AccountConnection : public EndpointConnection {
 public:
  // The first value is the same for all connections, so accounts differ by uid alone.
  explicit AccountConnection(std::int64_t uid) : peer_{4242, uid} {}
  std::string read_message(std::size_t, std::uint32_t) override { return ""; }
  // The view is copied into a string, because the caller's buffer need not outlive the call.
  void write_message(std::string_view message, std::uint32_t) override { written.emplace_back(message); }
  void cancel() override {}
  PeerCredentials peer() const override { return peer_; }
  std::vector<std::string> written;

 private:
  PeerCredentials peer_;
};

class LineCapture : public LogHandler {
 public:
  void handle(const LogRecord& record) override {
    std::lock_guard lock(mutex);
    lines.push_back(record.message);
  }
  // Counts matching lines, not occurrences, under the same lock that handle() takes while
  // appending.
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(ServiceRequestLines, OneAccountFloodingPingsIsCondensed) {
  ServiceHandler pong = [](const Json&, const Deadline&) { return Json{{"pong", true}}; };
  ServiceHandlers handlers(ServiceHandlerSet{
      .ping = pong, .health = pong, .read_configuration = pong, .update_configuration = pong,
      .read_machine_profile = pong, .sync_machine_profile = pong, .backup_address_book = pong,
      .list_address_book_versions = pong, .restore_address_book_version = pong, .run_printer_configuration = pong,
      .counter_status = pong, .report_counters_now = pong, .prepare_update = pong});
  // Time moves only through store(), so the 500 pings all happen at 1000.0 and fall into one
  // window. The dispatcher's clock function shares ownership of the value.
  auto now = std::make_shared<std::atomic<double>>(1000.0);
  ServiceDispatcher dispatcher(handlers, ORIGIN, nullptr, [now] { return now->load(); });
  auto capture = std::make_shared<LineCapture>();
  log_channel(SERVICE_IPC_LOG_CHANNEL).add_handler(capture);

  // Each ping gets a new connection and a random request id, so neither can be what the limit is
  // counted by; the uid has to be.
  auto ping = [&](std::int64_t uid) {
    AccountConnection connection(uid);
    ServiceRequest request{PROTOCOL_VERSION, Uuid::random(), ServiceAction::PING, Json::object()};
    dispatcher.serve(frame_message(encode_request(request, ORIGIN)), connection, Deadline(now->load() + 900.0),
                     now->load());
    EXPECT_EQ(connection.written.size(), 1u) << "every ping is still answered";
  };
  for (int i = 0; i < 500; ++i) ping(1000);
  ping(1001);
  // The extra line is the single ping of uid 1001, whose budget the flood of uid 1000 must not use
  // up.
  EXPECT_EQ(capture->count("action=ping"), REQUEST_LOG_LINES_PER_MINUTE + 1);
  now->store(now->load() + 61.0);
  ping(1000);
  log_channel(SERVICE_IPC_LOG_CHANNEL).remove_handler(capture);

  EXPECT_EQ(capture->count("Service RPC: " + std::to_string(500 - REQUEST_LOG_LINES_PER_MINUTE) +
                           " lines for uid 1000 ping were left out."),
            1u);
  // One more than before, for the ping in the new window. The notice about left-out lines says
  // "uid 1000 ping" without "action=", so it does not add to this count.
  EXPECT_EQ(capture->count("action=ping"), REQUEST_LOG_LINES_PER_MINUTE + 2);
}

}  // namespace
}  // namespace quorvan
