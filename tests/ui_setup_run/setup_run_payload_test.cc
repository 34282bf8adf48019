/*
 * Checks the payload built for a printer job, the rule that decides whether a saved address book
 * can be restored, and the texts derived from a job's outcome. The functions are called directly
 * with plain values, so no window or worker takes part. The payload tests start from inputs() and
 * change just the fields they are about, while the outcome tests fill a PrinterAutomationResult by
 * hand.
 */
#include "ui/setup_run_payload.h"

#include <gtest/gtest.h>

#include "core/automation/printer_config_schema.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

// The window URL and the profile URL differ, and the profile values are padded with blanks, so a
// result shows both which source won and whether it was trimmed.
SetupJobInputs inputs() {
  SetupJobInputs in;
  in.printer_ip = "192.168.1.50";
  in.address_book_name = "Alice";
  in.printer_name = "Quorvan Ricoh - MC-100";
  in.vendor = "Ricoh";
  in.machine_center_url = "https://window.example";
  in.profile = Json{{"machine_code", "  MC-100 "}, {"backend_base_url", " https://profile.example "}};
  return in;
}

TEST(PrinterPayload, CarriesTheProfileTheFieldsAndTheSettings) {
  SetupRunSettings settings;
  settings.scan_password = "scan-secret";
  const Json payload = build_printer_payload(inputs(), settings, DuplicateAction::none);
  // The whole object is compared, so an extra key fails the test as much as a missing one. "
  // MC-100 " must arrive as "MC-100", and the profile's URL must win over the window's.
  const Json expected = {{"printer_ip", "192.168.1.50"},
                         {"provision_mode", "vendor_tcpip"},
                         {"address_book_name", "Alice"},
                         {"printer_name", "Quorvan Ricoh - MC-100"},
                         {"vendor", "Ricoh"},
                         {"scan_password", "scan-secret"},
                         {"ricoh_admin_username", "admin"},
                         {"ricoh_admin_password", ""},
                         {"pantum_admin_username", "admin"},
                         {"pantum_admin_password", DEFAULT_PANTUM_ADMIN_PASSWORD},
                         {"machine_center_base_url", "https://profile.example"},
                         {"machine_code", "MC-100"},
                         {"report_counters", true}};
  EXPECT_EQ(payload, expected);
}

// The flags are present or absent, not true or false: "replace" adds replace_duplicate, "add
// anyway" adds force_add_duplicate, and "none" adds neither.
TEST(PrinterPayload, DuplicateActionsAddTheirOneFlag) {
  struct Row {
    const char* name;
    DuplicateAction action;
    bool replace;
    bool force;
  };
  for (const Row& row : {Row{"none", DuplicateAction::none, false, false},
                         Row{"replace", DuplicateAction::replace, true, false},
                         Row{"add anyway", DuplicateAction::add_anyway, false, true}}) {
    SCOPED_TRACE(row.name);
    const Json payload = build_printer_payload(inputs(), {}, row.action);
    EXPECT_EQ(payload.contains("replace_duplicate"), row.replace);
    EXPECT_EQ(payload.contains("force_add_duplicate"), row.force);
    if (row.replace) {
      EXPECT_EQ(payload["replace_duplicate"], true);
    }
    if (row.force) {
      EXPECT_EQ(payload["force_add_duplicate"], true);
    }
  }
}

TEST(PrinterPayload, FallsBackToTheWindowUrlAndRicoh) {
  SetupJobInputs in = inputs();
  // A URL of two blanks is empty once trimmed, so the window's URL takes its place and is trimmed
  // as well.
  in.profile = Json{{"machine_code", "MC-1"}, {"backend_base_url", "  "}};
  in.vendor = "";
  in.machine_center_url = " https://window.example ";
  const Json payload = build_printer_payload(in, {}, DuplicateAction::none);
  EXPECT_EQ(payload["machine_center_base_url"], "https://window.example");
  EXPECT_EQ(payload["vendor"], "Ricoh");
}

TEST(PrinterPayload, AnInvalidPrinterNameStopsTheJob) {
  // Each name breaks one rule: empty, a blank at the end, a comma, a backslash, a star. The
  // message is the same for all of them.
  for (const char* name : {"", "Trailing ", "a,b", "back\\slash", "star*"}) {
    SCOPED_TRACE(name);
    SetupJobInputs in = inputs();
    in.printer_name = name;
    try {
      build_printer_payload(in, {}, DuplicateAction::none);
      // Reached only if no exception was thrown; the failure is not fatal, so the remaining names
      // are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), std::string(PRINTER_NAME_MESSAGE));
    }
  }
}

// An id counts when it is a positive integer or text made of digits with a value above zero. The
// version comes back as text, so 12 and "12" both give "12". Blanks, signs, fractions and booleans
// are refused, not converted.
TEST(SavedAddressBook, AvailabilityTable) {
  struct Row {
    const char* name;
    Json profile;
    bool available;
    // Compared only in rows where available is true; the other rows leave it empty.
    const char* version;
  };
  const Json base = {{"printer_id", "P-7"}, {"machine_code", "MC-1"}};
  // Works on a copy, so base stays the same for the next row. Keys are replaced at the top level,
  // which means a given address_book is taken whole and not merged.
  auto with = [&](Json extra) {
    Json profile = base;
    for (auto& [key, value] : extra.items()) profile[key] = value;
    return profile;
  };
  const std::vector<Row> rows = {
      {"integer id", with({{"address_book", {{"id", 12}}}}), true, "12"},
      {"digit text id", with({{"address_book", {{"id", "12"}}}}), true, "12"},
      {"version_id when id is absent", with({{"address_book", {{"version_id", 5}}}}), true, "5"},
      {"id wins over version_id", with({{"address_book", {{"id", 3}, {"version_id", 5}}}}), true, "3"},
      {"zero", with({{"address_book", {{"id", 0}}}}), false, ""},
      {"negative", with({{"address_book", {{"id", -4}}}}), false, ""},
      {"boolean", with({{"address_book", {{"id", true}}}}), false, ""},
      {"fraction", with({{"address_book", {{"id", 1.5}}}}), false, ""},
      {"text with blanks", with({{"address_book", {{"id", " 12"}}}}), false, ""},
      {"text with a sign", with({{"address_book", {{"id", "+12"}}}}), false, ""},
      {"zeros only", with({{"address_book", {{"id", "000"}}}}), false, ""},
      {"address book not a mapping", with({{"address_book", "12"}}), false, ""},
      {"no address book", base, false, ""},
      {"blank machine code", Json{{"printer_id", "P"}, {"machine_code", " "}, {"address_book", {{"id", 1}}}}, false, ""},
      {"no printer id", Json{{"machine_code", "MC"}, {"address_book", {{"id", 1}}}}, false, ""},
      {"numeric printer id", Json{{"printer_id", 9}, {"machine_code", "MC"}, {"address_book", {{"id", 1}}}}, true, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The yes/no check and the lookup must agree on each row, or a restore could be offered that
    // has no version to restore.
    EXPECT_EQ(saved_address_book_available(row.profile), row.available);
    auto saved = saved_address_book(row.profile);
    // A mismatch here ends the whole test, so later rows are not reported, unlike a failed EXPECT.
    ASSERT_EQ(saved.has_value(), row.available);
    if (saved) {
      EXPECT_EQ(saved->version_id, row.version);
    }
  }
}

TEST(SetupOutcome, SummaryAddsTheSetupLinesOnlyWithAShare) {
  PrinterAutomationResult result;
  result.success = true;
  result.message = "Scan destination saved.";
  EXPECT_EQ(setup_result_summary(result, "Alice", "192.168.1.50"), "Scan destination saved.");
  // The literal stands for \\PC\scans. While the path is empty the summary is the message alone;
  // setting it adds the four setup lines after a blank line.
  result.smb_path = "\\\\PC\\scans";
  EXPECT_EQ(setup_result_summary(result, "Alice", "192.168.1.50"),
            "Scan destination saved.\n\nEntry: Alice\nPrinter IP: 192.168.1.50\nSMB path: \\\\PC\\scans\nScan user: scan");
}

// Both conditions must hold. The same duplicate code stops asking once success is true, and a
// failure with another code does not ask at all. A fresh result counts as failed, which the first
// expectation relies on.
TEST(SetupOutcome, DuplicateDecisionOnlyForAFailedDuplicateResult) {
  PrinterAutomationResult result;
  result.details = Json{{"result_code", "duplicate_address_book_name"}};
  EXPECT_TRUE(needs_duplicate_decision(result));
  result.success = true;
  EXPECT_FALSE(needs_duplicate_decision(result));
  result.success = false;
  result.details = Json{{"result_code", "device_error"}};
  EXPECT_FALSE(needs_duplicate_decision(result));
}

TEST(SetupOutcome, FinishHeadingFollowsTheResultLine) {
  EXPECT_EQ(finish_heading_for_result("\u2713  'Alice' saved to printer."), "Setup complete");
  EXPECT_EQ(finish_heading_for_result("\u2717  Printer not reachable."), "Setup needs attention");
  // An empty heading tells FakeHost::set_result to keep the one it already shows.
  EXPECT_EQ(finish_heading_for_result(""), "");
}

}  // namespace
}  // namespace quorvan
