/*
 * Tests the tray log from a single formatted line up to the configured file. The rotation tests
 * use a formatter that returns the bare message, which makes the byte counts easy to follow. The
 * last test goes through the logging channels instead and reads the file while the log is still
 * open, so lines must have been written out by then.
 */
#include "desktop/tray_log.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/errors.h"
#include "utils/rotating_log_file.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

LogRecord record_of(LogLevel level, std::string message) {
  LogRecord record;
  record.level = level;
  record.message = std::move(message);
  record.time = std::chrono::system_clock::now();
  return record;
}

TEST(TrayLogTest, LinesCarryTimeLevelAndMessage) {
  std::string line = format_tray_log_line(record_of(LogLevel::info, "Tray started."));
  // The whole string has to match, so the formatted line carries no line feed; the file handler
  // adds it. The time is the current one, so only its shape can be checked.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO Tray started\.)"))) << line;

  LogRecord failed = record_of(LogLevel::error, "Quorvan tray failed to start.");
  // Throwing for real is the way to get a current exception. The stored pointer keeps it alive
  // after the catch block ends.
  try {
    throw RuntimeError("icon facility unavailable");
  } catch (...) {
    failed.failure = std::current_exception();
  }
  std::string with_trace = format_tray_log_line(failed);
  EXPECT_NE(with_trace.find(" ERROR Quorvan tray failed to start.\n  raised at "), std::string::npos) << with_trace;
  EXPECT_NE(with_trace.find("icon facility unavailable"), std::string::npos) << with_trace;
}

TEST(TrayLogTest, RotatesBySizeKeepingThreeBackups) {
  TempDir directory;
  fs::path file = directory.path() / "logs" / "tray.log";
  // A message has 5 + 1 + 12 = 18 characters, or 19 bytes with the line feed. Two lines make 38,
  // and a third would reach 57, past the limit of 40, so the file is rotated before that line is
  // written.
  RotatingFileLogHandler handler(file, 40, 3, [](const LogRecord& r) { return r.message; });
  EXPECT_FALSE(fs::exists(file)) << "opened on the first line only";
  // Each line is 20 bytes with its line feed, so every file holds two lines.
  for (int i = 0; i < 10; ++i) handler.handle(record_of(LogLevel::info, "line " + std::to_string(i) + std::string(12, '.')));
  auto line = [](int i) { return "line " + std::to_string(i) + std::string(12, '.') + "\n"; };
  EXPECT_EQ(read_all(file), line(8) + line(9));
  EXPECT_EQ(read_all(file.string() + ".1"), line(6) + line(7));
  EXPECT_EQ(read_all(file.string() + ".2"), line(4) + line(5));
  EXPECT_EQ(read_all(file.string() + ".3"), line(2) + line(3));
  EXPECT_FALSE(fs::exists(file.string() + ".4"));
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(TrayLogTest, ALineLongerThanTheLimitStillLands) {
  TempDir directory;
  fs::path file = directory.path() / "tray.log";
  // Both messages take 18 bytes against a limit of 10. The limit decides when to rotate, never
  // whether a line is kept or cut: each one gets a file of its own.
  RotatingFileLogHandler handler(file, 10, 3, [](const LogRecord& r) { return r.message; });
  handler.handle(record_of(LogLevel::info, "a long first line"));
  handler.handle(record_of(LogLevel::info, "another long line"));
  EXPECT_EQ(read_all(file), "another long line\n");
  EXPECT_EQ(read_all(file.string() + ".1"), "a long first line\n");
}

TEST(TrayLogTest, AppendsToAnExistingLogAndCountsItsSize) {
  TempDir directory;
  // The existing file has 36 bytes and "next" adds 5, making 41, one over the limit. A handler
  // that counted only its own writes would append here instead of rotating.
  fs::path file = directory.write("tray.log", std::string(35, 'x') + "\n");
  RotatingFileLogHandler handler(file, 40, 3, [](const LogRecord& r) { return r.message; });
  handler.handle(record_of(LogLevel::info, "next"));
  EXPECT_EQ(read_all(file), "next\n");
  EXPECT_EQ(read_all(file.string() + ".1"), std::string(35, 'x') + "\n");
}

TEST(TrayLogTest, ConfiguredLogTakesInfoAndAbove) {
  TempDir directory;
  fs::path file = directory.path() / "Logs" / "tray.log";
  configure_tray_logging(file);
  root_log().log(LogLevel::debug, "not kept");
  // Logged through a named channel, yet expected in the file set up by configure_tray_logging,
  // just like the records sent to the root log.
  log_channel("Quorvan_Deskwright").log(LogLevel::info, "tray log line");
  root_log().log(LogLevel::warning, "tray warning");
  std::string content = read_all(file);
  EXPECT_EQ(content.find("not kept"), std::string::npos);
  EXPECT_NE(content.find(" INFO tray log line\n"), std::string::npos) << content;
  EXPECT_NE(content.find(" WARNING tray warning\n"), std::string::npos) << content;
}

}  // namespace
}  // namespace quorvan
