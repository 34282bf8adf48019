/*
 * Runs tables of small edits against the sanitizers for legacy counter statuses and legacy machine
 * profiles. Each row changes a fresh valid document from the fixture and hands it to the
 * sanitizer. An accepted document must come back equal to the edited input apart from the fields
 * the sanitizer resets, and a refused one must raise LegacyStateError.
 */
#include "core/migration/legacy_state_rules.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "migration_fixture.h"

namespace quorvan {
namespace {

using namespace migration_test;

// The change edits the document in place before the sanitizer sees it, and valid picks which of
// the two outcomes the loop expects.
struct RuleCase {
  const char* name;
  std::function<void(Json&)> change;
  bool valid;
};

TEST(LegacyCounterStatus, AcceptsOnlyTheClosedShape) {
  // Rows come in pairs around a limit where there is one: 1024 characters pass, 1025 fail.
  // Counters may be absent or zero, but 5.0 and true are refused, so a value that merely converts
  // to a whole number is not enough.
  const std::vector<RuleCase> cases = {
      {"as written", [](Json&) {}, true},
      {"no counters yet", [](Json& s) { s["latest_counters"] = Json::object(); }, true},
      {"texts of 1024 characters", [](Json& s) { s["message"] = std::string(1024, 'm'); }, true},
      {"text of 1024 non-ASCII characters", [](Json& s) { s["message"] = [] {
         // Each round adds one character of two UTF-8 bytes, giving 1024 characters in 2048 bytes.
         // A limit counted in bytes would refuse this row.
         std::string t;
         for (int i = 0; i < 1024; ++i) t += "\xc3\xa9";
         return t;
       }(); }, true},
      {"counter zero", [](Json& s) { s["latest_counters"]["color"] = 0; }, true},
      {"text of 1025 characters", [](Json& s) { s["reading_at"] = std::string(1025, 'r'); }, false},
      {"missing key", [](Json& s) { s.erase("last_success_at"); }, false},
      {"extra key", [](Json& s) { s["counter_token"] = "t"; }, false},
      {"reporting not boolean", [](Json& s) { s["reporting"] = 1; }, false},
      {"text null", [](Json& s) { s["message"] = nullptr; }, false},
      {"unknown counter", [](Json& s) { s["latest_counters"]["scan"] = 3; }, false},
      {"negative counter", [](Json& s) { s["latest_counters"]["total"] = -1; }, false},
      {"fractional counter", [](Json& s) { s["latest_counters"]["total"] = 5.0; }, false},
      {"boolean counter", [](Json& s) { s["latest_counters"]["total"] = true; }, false},
      {"counters not an object", [](Json& s) { s["latest_counters"] = Json::array(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's edit cannot reach the next.
    Json status = legacy_counter_status();
    c.change(status);
    if (c.valid) {
      Json copy = sanitize_legacy_counter_status(status);
      EXPECT_EQ(copy["reporting"], false);
      // Expected starts from the edited status, not the fixture, so an accepted edit such as color
      // 0 must survive. The fixture has reporting true, which makes the reset to false visible.
      Json expected = status;
      expected["reporting"] = false;
      EXPECT_EQ(copy, expected);
    } else {
      EXPECT_THROW(sanitize_legacy_counter_status(status), LegacyStateError);
    }
  }
  // The rows above all edit an object; this covers a root of another type.
  EXPECT_THROW(sanitize_legacy_counter_status(Json::array()), LegacyStateError);
}

TEST(LegacyMachineProfile, AcceptsOnlyTheClosedShapeAndDropsMetadata) {
  // A printer id may be null but not empty, while location and vendor may be empty. The origin has
  // to match exactly, as a single trailing slash is enough to be refused.
  const std::vector<RuleCase> cases = {
      {"as written", [](Json&) {}, true},
      {"no printer id", [](Json& p) { p["printer_id"] = nullptr; }, true},
      {"machine code of 64", [](Json& p) { p["machine_code"] = std::string(64, 'm'); }, true},
      {"customer of 256", [](Json& p) { p["customer_name"] = std::string(256, 'c'); }, true},
      {"printer id of 128", [](Json& p) { p["printer_id"] = std::string(128, 'p'); }, true},
      {"empty optional texts", [](Json& p) { p["location"] = ""; p["vendor"] = ""; }, true},
      {"machine code of 65", [](Json& p) { p["machine_code"] = std::string(65, 'm'); }, false},
      {"blank machine code", [](Json& p) { p["machine_code"] = "   "; }, false},
      {"empty machine code", [](Json& p) { p["machine_code"] = ""; }, false},
      {"customer of 257", [](Json& p) { p["customer_name"] = std::string(257, 'c'); }, false},
      {"address of 65", [](Json& p) { p["ip_address"] = std::string(65, '1'); }, false},
      {"text with a line feed", [](Json& p) { p["location"] = "a\nb"; }, false},
      {"text not text", [](Json& p) { p["serial_number"] = 5; }, false},
      {"schema 2", [](Json& p) { p["schema_version"] = 2; }, false},
      {"schema true", [](Json& p) { p["schema_version"] = true; }, false},
      {"schema as text", [](Json& p) { p["schema_version"] = "1"; }, false},
      {"another origin", [](Json& p) { p["backend_base_url"] = "https://other.example.test"; }, false},
      {"origin with a path", [](Json& p) { p["backend_base_url"] = ORIGIN + "/"; }, false},
      {"numeric printer id", [](Json& p) { p["printer_id"] = 7; }, false},
      {"empty printer id", [](Json& p) { p["printer_id"] = ""; }, false},
      {"printer id of 129", [](Json& p) { p["printer_id"] = std::string(129, 'p'); }, false},
      {"missing key", [](Json& p) { p.erase("expires_at"); }, false},
      {"extra key", [](Json& p) { p["bearer_token"] = "t"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json profile = legacy_machine_profile();
    c.change(profile);
    if (c.valid) {
      Json copy = sanitize_legacy_machine_profile(profile, ORIGIN);
      Json expected = profile;
      // Both keys stay in the result and lose only their contents: {"a": 1} becomes {} and the
      // address book object becomes null. A copy that left the keys out would fail the comparison.
      expected["metadata"] = Json::object();
      expected["address_book"] = nullptr;
      EXPECT_EQ(copy, expected);
    } else {
      EXPECT_THROW(sanitize_legacy_machine_profile(profile, ORIGIN), LegacyStateError);
    }
  }
}

}  // namespace
}  // namespace quorvan
