/*
 * Exercises the on-disk store that keeps a counter target, its last report status and its daily
 * report second as small JSON files. The first tests use a single directory and check the exact
 * bytes, the strict reading and the stable schedule. The later ones use a root store, which holds
 * the current target at the top and one directory per machine below it, reached through
 * for_target. Saving through the root updates both places, and reading a status through it prefers
 * the machine's own file. The last tests cover failed writes and the directory key.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "service/counter_state.h"
#include "counter_test_support.h"
#include "log_capture.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Builds a target whose serial number and token carry the machine code, so a record that ends up
// under the wrong machine shows. The fields not set here keep their defaults. Tests pass an empty
// address when the target only serves to pick a directory through for_target, which goes by
// machine code.
CounterTarget target(const std::string& machine_code, const std::string& printer_ip) {
  CounterTarget t;
  t.printer_ip = printer_ip;
  t.machine_code = machine_code;
  t.model = "IM C3000";
  t.serial_number = "SN-" + machine_code;
  t.machine_center_base_url = "https://192.168.77.90";
  t.counter_token = "token-" + machine_code;
  return t;
}

// Written compactly with the keys in the order the store itself uses. The bad-file cases below are
// made by editing this text in one place.
const char* TARGET_JSON =
    R"({"printer_ip":"192.168.77.20","machine_code":"M-01","model":"IM C3000","serial_number":"S1",)"
    R"("machine_center_base_url":"https://192.168.77.90","machine_center_username":"","machine_center_password":"",)"
    R"("machine_center_api_key":"","counter_token":"tok","snmp_community":"public","enabled":true})";

const char* STATUS_JSON =
    R"({"reporting":false,"latest_counters":{"total":5},"reading_at":"","last_attempt_at":"","last_success_at":"",)"
    R"("last_automatic_attempt_date":"","result_code":"never","message":"No counter report has run yet."})";

// Swaps the first occurrence only. When the searched text is absent the test is marked as failed,
// because the case would otherwise run on the unchanged valid record and prove nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Pins the file format as well as the round trip: compact JSON, a fixed key order, non-ASCII text
// stored as UTF-8 and not as an escape, and owner-only permissions.
TEST(CounterStateStore, RecordsRoundTripAsCompactOwnerOnlyFiles) {
  TempDir dir;
  CounterStateStore store(dir.path(), DEFAULT_MAX_STATE_BYTES, true);
  CounterTarget saved = target("M-\u00e9", "192.168.77.20");
  saved.snmp_community = "private";
  store.save_target(saved);
  EXPECT_EQ(store.load_target(), saved);
  std::string bytes = read_text(store.target_path());
  // The accented letter stands in an ordinary literal between two raw ones, since a raw literal
  // would keep the backslash sequence as written.
  EXPECT_TRUE(bytes.starts_with(R"({"printer_ip":"192.168.77.20","machine_code":"M-)" "\u00e9" R"(","model")")) << bytes;
  EXPECT_TRUE(bytes.ends_with(R"("snmp_community":"private","enabled":true})")) << bytes;

  CounterStatus status;
  // The counters are written in the order they were inserted, total before color, and
  // black_and_white is simply left out when it was not read.
  status.latest_counters = Json{{"total", 12}, {"color", 3}};
  status.result_code = "success";
  store.save_status(status);
  EXPECT_EQ(store.load_status(), status);
  EXPECT_EQ(read_text(store.status_path()),
            R"({"reporting":false,"latest_counters":{"total":12,"color":3},"reading_at":"","last_attempt_at":"",)"
            R"("last_success_at":"","last_automatic_attempt_date":"","result_code":"success",)"
            R"("message":"No counter report has run yet."})");

  for (const fs::path& path : {store.target_path(), store.status_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions. 0600 is read and write for the
    // owner and nothing for group or others, which matters because the target file holds
    // credentials.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
}

// A target file is taken whole or not at all: a wrong type, an unknown, missing or repeated key,
// broken UTF-8 or too many bytes all give an empty optional instead of an exception. The tolerated
// gap is counter_token, which reads as empty when its key is missing.
TEST(CounterStateStore, BadTargetFilesReadAsAbsent) {
  // The model alone is as long as the limit, so the file exceeds it whatever the limit is. The
  // text stays well-formed JSON, which leaves the size as the one reason to refuse it.
  std::string oversized = replaced(TARGET_JSON, R"("model":"IM C3000")",
                                   R"("model":")" + std::string(DEFAULT_MAX_STATE_BYTES, 'x') + "\"");
  struct Case {
    const char* name;
    std::string content;
    bool loads;
  } cases[] = {
      {"valid", TARGET_JSON, true},
      {"without counter_token", replaced(TARGET_JSON, R"("counter_token":"tok",)", ""), true},
      {"extra key", replaced(TARGET_JSON, R"("enabled":true)", R"("enabled":true,"note":"")"), false},
      {"enabled as text", replaced(TARGET_JSON, R"("enabled":true)", R"("enabled":"true")"), false},
      {"address as number", replaced(TARGET_JSON, R"("printer_ip":"192.168.77.20")", R"("printer_ip":17)"), false},
      {"key missing", replaced(TARGET_JSON, R"("model":"IM C3000",)", ""), false},
      {"repeated key", replaced(TARGET_JSON, R"("model":"IM C3000")", R"("model":"a","model":"b")"), false},
      {"truncated", std::string(TARGET_JSON).substr(0, 80), false},
      {"not an object", "[1,2]", false},
      {"invalid UTF-8", replaced(TARGET_JSON, "IM C3000", "IM \xff"), false},
      {"over the byte limit", oversized, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(TARGET_FILE_NAME, c.content);
    CounterStateStore store(dir.path(), DEFAULT_MAX_STATE_BYTES, true);
    auto loaded = store.load_target();
    EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
    if (loaded) {
      EXPECT_EQ(loaded->machine_code, "M-01") << c.name;
      // The name is wrapped in a std::string because comparing two char pointers would compare
      // addresses, not text.
      EXPECT_EQ(loaded->counter_token, std::string(c.name) == "valid" ? "tok" : "") << c.name;
    }
  }
}

// Counters must be non-negative integers under known names. The number 5.0 is refused although its
// value is whole, and true is refused although it could convert to 1, so a loose numeric
// conversion in the reader would break these cases.
TEST(CounterStateStore, BadStatusFilesReadAsAbsent) {
  struct Case {
    const char* name;
    std::string content;
    bool loads;
  } cases[] = {
      {"valid", STATUS_JSON, true},
      {"all three counters", replaced(STATUS_JSON, R"({"total":5})", R"({"color":1,"total":5,"black_and_white":4})"), true},
      {"negative total", replaced(STATUS_JSON, R"({"total":5})", R"({"total":-1})"), false},
      {"fractional total", replaced(STATUS_JSON, R"({"total":5})", R"({"total":5.0})"), false},
      {"boolean total", replaced(STATUS_JSON, R"({"total":5})", R"({"total":true})"), false},
      {"text total", replaced(STATUS_JSON, R"({"total":5})", R"({"total":"5"})"), false},
      {"unknown counter", replaced(STATUS_JSON, R"({"total":5})", R"({"total_pages":5})"), false},
      {"counters not an object", replaced(STATUS_JSON, R"({"total":5})", "[5]"), false},
      {"reporting as text", replaced(STATUS_JSON, R"("reporting":false)", R"("reporting":"false")"), false},
      {"message as null", replaced(STATUS_JSON, R"("message":"No counter report has run yet.")", R"("message":null)"), false},
      {"extra key", replaced(STATUS_JSON, R"("reporting":false,)", R"("reporting":false,"extra":1,)"), false},
      {"key missing", replaced(STATUS_JSON, R"("reading_at":"",)", ""), false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(STATUS_FILE_NAME, c.content);
    CounterStateStore store(dir.path(), DEFAULT_MAX_STATE_BYTES, true);
    EXPECT_EQ(store.load_status().has_value(), c.loads) << c.name;
  }
}

// A missing file is the normal first run, so a second is drawn without an error; a file that is
// present but unusable is replaced and logged. Unlike the target and status files, an extra key is
// tolerated here.
TEST(CounterStateStore, BadScheduleFilesAreReplacedAndLogged) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<int> kept;             // the stored second when it is valid
    bool logged;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt, false},
      {"valid", R"({"second":40000})", 40000, false},
      {"last second of the window", R"({"second":61199})", 61199, false},
      {"end of the window", R"({"second":61200})", std::nullopt, true},
      {"before the window", R"({"second":35999})", std::nullopt, true},
      {"boolean", R"({"second":true})", std::nullopt, true},
      {"fraction", R"({"second":40000.5})", std::nullopt, true},
      {"text", R"({"second":"40000"})", std::nullopt, true},
      {"not JSON", "second=40000", std::nullopt, true},
      {"key missing", R"({"slot":40000})", std::nullopt, true},
      {"extra key", R"({"second":40000,"x":1})", 40000, false},
      {"repeated key", R"({"second":40000,"second":40001})", std::nullopt, true},
      {"huge number", R"({"second":18446744073709551615})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.content) dir.write(SCHEDULE_FILE_NAME, *c.content);
    CounterStateStore store(dir.path(), DEFAULT_MAX_STATE_BYTES, true);
    // Capturing starts after the store is built, so the error has to come from the schedule_second
    // call itself.
    LogCapture log;
    int second = store.schedule_second();
    if (c.kept) {
      EXPECT_EQ(second, *c.kept) << c.name;
      // A usable file is not rewritten: even the extra key survives byte for byte.
      EXPECT_EQ(read_text(store.schedule_path()), *c.content) << c.name;
    } else {
      EXPECT_GE(second, REPORT_START_SECOND) << c.name;
      // Draws end at 61139 (16:58:59), 61 seconds before the window closes at 61200. Stored values
      // are accepted up to 61199, so the accepted range is wider than the drawn one.
      EXPECT_LE(second, 61139) << c.name;
      EXPECT_EQ(read_text(store.schedule_path()), R"({"second":)" + std::to_string(second) + "}") << c.name;
    }
    // LogCapture compares whole lines, so the message must be exactly this constant after the
    // level, with nothing appended.
    EXPECT_EQ(log.contains(std::string("ERROR ") + SCHEDULE_REPLACED_ERROR), c.logged) << c.name;
    EXPECT_EQ(store.schedule_second(), second) << c.name << ": the time is stable";
  }
}

// No schedule file exists at the start, so the threads race to draw the first second. If drawing
// and saving were not one step, two callers could return different values and the set would hold
// more than one.
TEST(CounterStateStore, ConcurrentCallersAgreeOnOneScheduleSecond) {
  TempDir dir;
  CounterStateStore store(dir.path(), DEFAULT_MAX_STATE_BYTES, true);
  std::vector<int> seconds(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads run. Each thread
  // writes its own element and the vector is read only after the joins, so the test needs no lock.
  for (std::size_t i = 0; i < seconds.size(); ++i)
    threads.emplace_back([&, i] { seconds[i] = store.schedule_second(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<int>(seconds.begin(), seconds.end()).size(), 1u);
}

TEST(CounterStateStore, ScheduleSecondsSpreadOverTheWindow) {
  // Fresh files draw fresh seconds: 40 draws from 25140 slots are practically never all equal.
  std::set<int> seen;
  // Each round needs its own directory; in a shared one the first stored second would come back
  // every time. The slots run from 36000 to 61139, which makes 25140.
  for (int i = 0; i < 40; ++i) {
    TempDir dir;
    seen.insert(CounterStateStore(dir.path(), DEFAULT_MAX_STATE_BYTES, true).schedule_second());
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(CounterStateStore, SavingATargetDisablesOtherMachinesOnTheSameAddress) {
  TempDir dir;
  CounterStateStore root(dir.path());
  root.save_target(target("A", "192.168.77.20"));
  root.save_target(target("C", "192.168.77.30"));
  root.save_target(target("B", "192.168.77.20"));

  // The root's own file holds the target saved last.
  EXPECT_EQ(root.load_target(), target("B", "192.168.77.20"));
  auto a = root.for_target(target("A", "")).load_target();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->enabled);
  EXPECT_EQ(a->counter_token, "token-A");
  auto c = root.for_target(target("C", "")).load_target();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->enabled);
  auto b = root.for_target(target("B", "")).load_target();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->enabled);

  std::vector<std::string> codes;
  for (const CounterTarget& t : root.list_targets()) codes.push_back(t.machine_code + (t.enabled ? "+" : "-"));
  // Sorted because this test is about which targets are enabled, not about the listing order.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"A-", "B+", "C+"}));
}

// Covers a directory that has files only at the top level. Migration copies them unchanged into
// the directory named by the machine's key and leaves the originals in place.
TEST(CounterStateStore, RootOnlyTargetIsCopiedIntoItsOwnDirectory) {
  TempDir dir;
  dir.write(TARGET_FILE_NAME, TARGET_JSON);
  dir.write(STATUS_FILE_NAME, STATUS_JSON);
  CounterStateStore root(dir.path());
  fs::path own = dir.path() / COUNTERS_DIRECTORY_NAME / counter_target_key("M-01");

  root.migrate_legacy();
  EXPECT_EQ(read_text(own / TARGET_FILE_NAME), TARGET_JSON);
  EXPECT_EQ(read_text(own / STATUS_FILE_NAME), STATUS_JSON);
  EXPECT_EQ(read_text(dir.path() / TARGET_FILE_NAME), TARGET_JSON);
  EXPECT_EQ(read_text(dir.path() / STATUS_FILE_NAME), STATUS_JSON);

  // A finished copy is never redone: the target's own status stays its own.
  CounterStatus newer;
  newer.result_code = "success";
  // The machine's own status now differs from the older one at the root. If the second migration
  // copied again, the root's "never" record would overwrite this success.
  root.for_target(*root.load_target()).save_status(newer);
  root.migrate_legacy();
  EXPECT_EQ(root.load_status(), newer);
}

TEST(CounterStateStore, RootOnlyTargetWithoutStatusGetsTheDefaultStatus) {
  TempDir dir;
  dir.write(TARGET_FILE_NAME, TARGET_JSON);
  CounterStateStore root(dir.path());
  root.migrate_legacy();
  EXPECT_EQ(root.for_target(*root.load_target()).load_status(), CounterStatus{});
  // The default status goes to the machine's directory only; migration does not create a status
  // file at the root.
  EXPECT_FALSE(fs::exists(dir.path() / STATUS_FILE_NAME));
}

// Without a current target the root status is just the root file. With one, saving through the
// root writes the machine's file and the root copy, and loading prefers the machine's file.
TEST(CounterStateStore, RootStatusFollowsTheCurrentTarget) {
  TempDir dir;
  CounterStateStore root(dir.path());
  CounterStatus before_target;
  before_target.message = "root only";
  root.save_status(before_target);
  EXPECT_EQ(root.load_status(), before_target);

  root.save_target(target("A", "192.168.77.20"));
  CounterStatus status;
  status.result_code = "success";
  root.save_status(status);
  CounterStateStore own = root.for_target(target("A", ""));
  EXPECT_EQ(own.load_status(), status);
  // The root file is parsed directly here because root.load_status would answer from the machine's
  // own file and hide a missing root copy.
  EXPECT_EQ(CounterStatus::from_json(read_strict_json(read_text(dir.path() / STATUS_FILE_NAME))), status);

  // The target's own file wins over the root copy.
  CounterStatus own_only;
  own_only.message = "own";
  own.save_status(own_only);
  EXPECT_EQ(root.load_status(), own_only);
}

// An entry is listed only when its directory name is the lower-case key computed from the machine
// code inside its file. Each planted entry breaks one part of that rule, and none of them may stop
// the valid ones from being listed.
TEST(CounterStateStore, ListingSkipsMisplacedAndInvalidEntries) {
  TempDir dir;
  CounterStateStore root(dir.path());
  root.save_target(target("A", "192.168.77.20"));
  root.save_target(target("B", "192.168.77.21"));
  fs::path counters = dir.path() / COUNTERS_DIRECTORY_NAME;
  // B's target copied under a well-formed key that is not its own.
  fs::create_directories(counters / std::string(64, 'f'));
  fs::copy_file(counters / counter_target_key("B") / TARGET_FILE_NAME, counters / std::string(64, 'f') / TARGET_FILE_NAME);
  // A target of machine D under a name that is not a key.
  CounterStateStore(counters / "not-a-key", DEFAULT_MAX_STATE_BYTES, true).save_target(target("D", "192.168.77.22"));
  // An upper-case key of machine E.
  std::string upper = counter_target_key("E");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  CounterStateStore(counters / upper, DEFAULT_MAX_STATE_BYTES, true).save_target(target("E", "192.168.77.23"));
  // An invalid target file under machine F's own key.
  dir.write(fs::path(COUNTERS_DIRECTORY_NAME) / counter_target_key("F") / TARGET_FILE_NAME, "{}");

  std::vector<std::string> codes;
  for (const CounterTarget& t : root.list_targets()) codes.push_back(t.machine_code);
  // The current target comes first; its own directory's copy replaces it in place.
  ASSERT_EQ(codes.size(), 2u);
  // B was saved last and is therefore the root's current target. It appears once although it is
  // stored both at the root and in its own directory.
  EXPECT_EQ(codes[0], "B");
  EXPECT_EQ(codes[1], "A");

  // A store already bound to one machine stays there: asking it for B returns the same directory,
  // and its listing holds only A.
  CounterStateStore scoped = root.for_target(target("A", ""));
  EXPECT_EQ(scoped.for_target(target("B", "")).directory(), scoped.directory());
  ASSERT_EQ(scoped.list_targets().size(), 1u);
  EXPECT_EQ(scoped.list_targets()[0].machine_code, "A");
}

// Walks through three ways a save can fail: a record that is too large, a target path that cannot
// be replaced and a directory that cannot be made. Each one must throw, so the caller learns that
// nothing was stored.
TEST(CounterStateStore, FailedWritesKeepThePreviousFileAndPropagate) {
  TempDir dir;
  CounterStateStore store(dir.path(), DEFAULT_MAX_STATE_BYTES, true);
  CounterTarget before = target("A", "192.168.77.20");
  store.save_target(before);
  std::string previous = read_text(store.target_path());

  LogCapture log;
  CounterTarget huge = before;
  huge.model = std::string(DEFAULT_MAX_STATE_BYTES, 'x');
  EXPECT_THROW(store.save_target(huge), CounterStateTooLargeError);
  EXPECT_EQ(read_text(store.target_path()), previous);
  EXPECT_TRUE(log.contains(std::string("WARNING ") + STATE_SAVE_WARNING));

  // A record just at the limit is written; one byte more is not.
  CounterStateStore small(dir.path() / "small", 400, true);
  CounterTarget fits = before;
  // The padding is plain ASCII, so each y adds exactly one byte and the record comes to 400. The
  // unpadded record has to stay below 400 bytes, since the subtraction is unsigned and would wrap.
  std::size_t base = write_compact_json(fits.to_json()).size();
  fits.model += std::string(400 - base, 'y');
  small.save_target(fits);
  EXPECT_EQ(small.load_target(), fits);
  fits.model += "y";
  EXPECT_THROW(small.save_target(fits), CounterStateTooLargeError);

  // The status path is taken by a directory: the rename fails, nothing else changes.
  fs::create_directories(store.status_path());
  EXPECT_THROW(store.save_status(CounterStatus{}), std::exception);
  EXPECT_TRUE(fs::is_directory(store.status_path()));
  std::size_t leftovers = 0;
  // Looks for names that contain the status file name, apart from the blocking directory itself,
  // to find a partly finished write.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().find(STATUS_FILE_NAME) != std::string::npos && entry.path() != store.status_path())
      ++leftovers;
  EXPECT_EQ(leftovers, 0u) << "no temporary file is left behind";

  // A directory that cannot be created.
  dir.write("blocked", "a file");
  // "blocked" is a regular file, so no directory can be created beneath it.
  CounterStateStore blocked(dir.path() / "blocked" / "sub", DEFAULT_MAX_STATE_BYTES, true);
  EXPECT_THROW(blocked.save_target(before), std::exception);
  // The capture has been running since before the first failure, so this covers the messages of
  // every failed save above.
  EXPECT_FALSE(log.text().find("token-A") != std::string::npos) << "secrets never reach the log";
}

// The digest names the directories on disk. With a different algorithm or letter case, targets
// already stored would sit under names that no longer match their machine code, and the listing
// would skip them.
TEST(CounterStateStore, TargetKeyIsTheHexDigestOfTheMachineCode) {
  EXPECT_EQ(counter_target_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(counter_target_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quorvan
