/*
 * Checks the rules that turn an installation's health, action results and job phase into the
 * buttons and texts of the health panel. The functions under test take plain values and return
 * plain values, so the tests are tables of input and expected output and need no window or
 * service. Most health rows start from a healthy installation and change the fields that matter,
 * which leaves the changed fields as the cause of a different result. Rows that change several
 * fields at once show which condition wins.
 */
#include "ui/health_panel_state.h"

#include <gtest/gtest.h>

#include "setup_run_fakes.h"

namespace quorvan {
namespace {

using testing::healthy;

// Works on its own copy of the healthy state, so rows cannot affect each other. The plain function
// pointer accepts lambdas without captures.
InstallationHealth with(void (*change)(InstallationHealth&)) {
  InstallationHealth health = healthy();
  change(health);
  return health;
}

TEST(InstallationActions, StateTable) {
  struct Row {
    const char* name;
    InstallationHealth health;
    InstallationActions expected;
  };
  // The first flag is raised for a missing service or a damaged payload, the second for a stopped
  // service, and the third when the tray is not running.
  const std::vector<Row> rows = {
      {"healthy", healthy(), {false, false, false}},
      {"service stopped", with([](InstallationHealth& h) { h.service_state = "stopped"; }), {false, true, false}},
      {"service starting", with([](InstallationHealth& h) {
         // A service in transition blocks every action. The damaged payload and the absent tray
         // would each raise a flag if the service were running.
         h.service_state = "starting";
         h.payload_state = "damaged";
         h.tray_running = false;
       }),
       {false, false, false}},
      {"service stopping", with([](InstallationHealth& h) {
         h.service_state = "stopping";
         h.payload_state = "missing";
       }),
       {false, false, false}},
      {"service missing", with([](InstallationHealth& h) { h.service_state = "missing"; }), {true, false, false}},
      {"payload damaged", with([](InstallationHealth& h) { h.payload_state = "damaged"; }), {true, false, false}},
      {"payload damaged without identity",
       with([](InstallationHealth& h) {
         // A damaged payload alone raises the first flag, but an invalid identity withdraws it.
         h.payload_state = "damaged";
         h.identity_state = "invalid";
       }),
       {false, false, false}},
      {"tray not running", with([](InstallationHealth& h) { h.tray_running = false; }), {false, false, true}},
      {"tray not running, review pending",
       with([](InstallationHealth& h) {
         // The pending review holds back the third flag, which the row above raises for the same
         // tray state.
         h.tray_running = false;
         h.migration_review_required = true;
       }),
       {false, false, false}},
      {"service unavailable", with([](InstallationHealth& h) { h.service_state = "unavailable"; }), {false, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(installation_actions_for(row.health), row.expected);
  }
}

TEST(InstallationHealthStatus, IdentityThenReviewThenMessage) {
  struct Row {
    const char* name;
    InstallationHealth health;
    StatusText expected;
  };
  const std::vector<Row> rows = {
      {"ready", healthy(), {"Quorvan is ready.", Tone::green}},
      {"identity invalid", with([](InstallationHealth& h) {
         // Both problems are set to show their order: the identity text wins and the review is not
         // mentioned.
         h.identity_state = "invalid";
         h.migration_review_required = true;
       }),
       {"Reinstall the latest MSI from Windows Settings or the canonical installer.", Tone::orange}},
      {"review pending", with([](InstallationHealth& h) { h.migration_review_required = true; }),
       {"Legacy machine state requires review before setup or counter reporting.", Tone::orange}},
      {"service stopped", with([](InstallationHealth& h) {
         // With a valid identity and no pending review, the text comes from the health message
         // itself, in orange.
         h.service_state = "stopped";
         h.message = "The Quorvan service is stopped.";
       }),
       {"The Quorvan service is stopped.", Tone::orange}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(installation_health_status(row.health), row.expected);
  }
}

TEST(InstallationActionOutcomes, RepairResultCodes) {
  auto result = [](const char* code, const char* log) {
    InstallerActionResult r;
    r.result_code = code;
    // An empty log argument leaves the path unset, so the table can cover the result text without
    // its log part.
    if (*log) r.log_path = log;
    return r;
  };
  struct Row {
    InstallerActionResult result;
    StatusText expected;
  };
  // The log path is appended to the message when there is one. The reinstall_required row is the
  // exception: it is given a path, yet the expected text is the bare reinstall instruction.
  const std::vector<Row> rows = {
      {result("started", "/var/log/repair-1.log"), {"MSI repair started. Log: /var/log/repair-1.log", Tone::blue}},
      {result("started", ""), {"MSI repair started.", Tone::blue}},
      {result("completed", "/l"), {"MSI repair completed. Log: /l", Tone::green}},
      {result("failed", "/l"), {"MSI repair failed. Log: /l", Tone::red}},
      {result("cancelled", "/l"), {"MSI repair was cancelled. Log: /l", Tone::orange}},
      {result("reinstall_required", "/l"),
       {"Reinstall the latest MSI from Windows Settings or the canonical installer.", Tone::orange}},
      {result("launch_failed", "/l"), {"MSI repair could not be started. Log: /l", Tone::red}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.result.result_code);
    EXPECT_EQ(repair_outcome(row.result), row.expected);
  }
}

TEST(InstallationActionOutcomes, ServiceStartShowsTheResultMessage) {
  EXPECT_EQ(service_start_outcome({true, "ok", "Service started."}), (StatusText{"Service started.", Tone::green}));
  // A successful start without a message gets a default sentence, so the panel does not show an
  // empty status.
  EXPECT_EQ(service_start_outcome({true, "ok", ""}),
            (StatusText{"The service start request completed.", Tone::green}));
  EXPECT_EQ(service_start_outcome({false, "cancelled", "Cancelled."}), (StatusText{"Cancelled.", Tone::orange}));
}

TEST(MigrationReviewLines, OneLinePerIssueOrNone) {
  // An empty issue list still yields one line, so the review never appears without an explanation.
  EXPECT_EQ(migration_review_lines({}), std::vector<std::string>{"- No public issue details are available."});
  EXPECT_EQ(migration_review_lines({{"service_config.json", "invalid_json"}, {"address_books", "copy_failed"}}),
            (std::vector<std::string>{"- service_config.json: invalid_json", "- address_books: copy_failed"}));
}

TEST(SetupButtons, StateTable) {
  // The first button has a different label before any job than when idle, while the second keeps
  // its start label in both phases.
  const std::string retry = "Retry setup", start = "\u25B6  Start Configuration", checking = "Checking installation health...",
                    set_up = "\u25B6  Set Up My Printer";
  struct Row {
    const char* name;
    SetupButtonPhase phase;
    bool ready;
    bool succeeded;
    SetupButtons expected;
  };
  // Readiness decides in the phases before any job and idle. During checking and running both
  // buttons are disabled although the rows pass ready as true. After a successful job the first
  // button is closed with a completion label, but the second can still start another run.
  const std::vector<Row> rows = {
      {"before any job, ready", SetupButtonPhase::before_any_job, true, false, {{retry, true}, {start, true}}},
      {"before any job, not ready", SetupButtonPhase::before_any_job, false, false, {{retry, false}, {start, false}}},
      {"checking health", SetupButtonPhase::checking, true, false, {{checking, false}, {checking, false}}},
      {"job running", SetupButtonPhase::running, true, false,
       {{"\u23F3  Setting up\u2026", false}, {"\u23F3  Running\u2026", false}}},
      {"idle, ready", SetupButtonPhase::idle, true, false, {{set_up, true}, {start, true}}},
      {"idle, not ready", SetupButtonPhase::idle, false, false, {{set_up, false}, {start, false}}},
      {"idle after a successful job", SetupButtonPhase::idle, true, true, {{"Setup complete", false}, {start, true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(setup_buttons_for(row.phase, row.ready, row.succeeded), row.expected);
  }
}

}  // namespace
}  // namespace quorvan
