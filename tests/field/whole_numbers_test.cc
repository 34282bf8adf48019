// Whole numbers written with a zero fraction ("10.0", as many editors and tools write them) are
// those whole numbers; a real fraction is refused where the configuration is changed, and the
// counter schedule keeps its time when its file carries members it does not know.

#include <fstream>

#include <gtest/gtest.h>

#include "core/automation/printer_config_schema.h"
#include "core/whole_number.h"
#include "field/service_loop_fixture.h"
#include "service/counter_state.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Follows a number written as 10.0 or 10.5 from the bare conversion through the places that read
// it from a file: the service loop, the configuration update and the counter schedule. The loop
// tests write a document to disk and let the fixture's simulated clock run passes over it, then
// count jobs and logged errors. The other two compare file text before and after, since a refused
// update and a schedule read must both leave the file untouched.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WholeNumber, ZeroFractionsCountAndRealFractionsDoNot) {
  // An empty `expected` means that no number may come back. The large cases mark the range:
  // INT64_MAX is accepted, while 18446744073709551615 and 9.3e18 lie above it and must be refused,
  // not wrapped or clamped.
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"10", 10},       {"10.0", 10},   {"1e3", 1000},  {"-3.0", -3},        {"0.0", 0},
      {"10.5", {}},     {"0.1", {}},    {"true", {}},   {"\"10\"", {}},      {"null", {}},
      {"1e300", {}},    {"[10]", {}},   {"9223372036854775807", INT64_MAX}, {"18446744073709551615", {}},
      {"9.3e18", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(whole_number(Json::parse(c.text)), c.expected) << c.text;
}

class WholeNumberLoop : public field::ServiceLoopFixture {};

TEST_F(WholeNumberLoop, ARepeatIntervalWithAZeroFractionRunsTheJobs) {
  std::string document = running_config().dump(2);
  auto at = document.find("\"repeat_interval_seconds\": 10");
  // Without this stop, npos plus the 29 characters of the search text would wrap round to 28, and
  // ".0" would land in an unrelated place. The search relies on dump(2) putting one space after
  // the colon.
  ASSERT_NE(at, std::string::npos);
  document.insert(at + std::string("\"repeat_interval_seconds\": 10").size(), ".0");
  write_config(document);
  testing_support::ServiceLogCapture log;
  run_for(25);  // passes at 0, 10 and 20 seconds
  EXPECT_EQ(jobs.size(), 3u) << log.dump();
  EXPECT_EQ(log.count("ERROR Service loop error."), 0u) << log.dump();
}

TEST_F(WholeNumberLoop, ARealFractionFailsThePassWithItsReason) {
  Json document = running_config();
  document["repeat_interval_seconds"] = 10.5;
  write_config(document.dump(2));
  testing_support::ServiceLogCapture log;
  run_for(5);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(log.count("ERROR Service loop error."), 1u) << log.dump();
}

TEST_F(WholeNumberLoop, TheConfigurationUpdateStoresTheWholeNumberOrRefusesTheFraction) {
  Json document = running_config();
  // Stored as a floating-point value, so the file says 20.0. The update below names another field,
  // yet the interval has to come out normalised as well.
  document["repeat_interval_seconds"] = 20.0;
  write_config(document.dump(2));
  update_service_configuration(Json{{"address_book_name", "Scans"}}, config_path(), Deadline::after(5),
                               testing_support::TEST_ORIGIN);
  Json stored = Json::parse(read_text(config_path()));
  // The type needs its own check, because the comparison with 20 would also hold for 20.0.
  EXPECT_TRUE(stored["repeat_interval_seconds"].is_number_integer());
  EXPECT_EQ(stored["repeat_interval_seconds"], 20);
  // The update passes the name at the top level, and it is stored inside the job.
  EXPECT_EQ(stored["jobs"][0]["address_book_name"], "Scans");

  document["repeat_interval_seconds"] = 20.5;
  write_config(document.dump(2));
  const std::string before = read_text(config_path());
  try {
    update_service_configuration(Json{{"address_book_name", "Other"}}, config_path(), Deadline::after(5),
                                 testing_support::TEST_ORIGIN);
    // Reached only when nothing was thrown; an exception of another type leaves the test body and
    // fails the test too.
    ADD_FAILURE() << "a fractional repeat interval was accepted";
  } catch (const ConfigSchemaError& error) {
    EXPECT_STREQ(error.what(), "service_config.json field 'repeat_interval_seconds' must be a whole number.");
  }
  EXPECT_EQ(read_text(config_path()), before);
}

TEST(CounterSchedule, KeepsItsTimeWithUnknownMembersOrAZeroFraction) {
  struct Case {
    const char* content;
    int second;
  } cases[] = {
      {R"({"second":40000,"written_by":"a later version"})", 40000},
      {R"({"second":40000.0})", 40000},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(SCHEDULE_FILE_NAME, c.content);
    CounterStateStore store(dir.path(), DEFAULT_MAX_STATE_BYTES, true);
    EXPECT_EQ(store.schedule_second(), c.second) << c.content;
    // Unlike the configuration update, reading the schedule does not normalise: 40000.0 stays
    // 40000.0 in the file, and the unknown member survives.
    EXPECT_EQ(read_text(store.schedule_path()), c.content) << "the file is left as it was";
  }
}

}  // namespace
}  // namespace quorvan
