/*
 * Lets setup-run code execute without a real window, user or installation. A test fills public
 * fields and answer queues first, drives the code under test, then reads back what the doubles
 * recorded. FakeInstallation hands out an environment whose lambdas read its fields at call time,
 * so changing a field between two steps changes the next answer. Work queued on the manual workers
 * and the manual UI thread is drained by settle, which gives a test a point where it can look at
 * the state in between.
 */
#pragma once

// Doubles for the setup-run controllers: a window that records what it is told, a facade mock,
// dialogs that answer from a script, and installation collaborators that count their calls.

#include <gmock/gmock.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/service_ipc.h"
#include "support/manual_ui_thread.h"
#include "support/mock_service_facade.h"
#include "ui/address_book_controller.h"
#include "ui/setup_run_dialogs.h"
#include "ui/setup_run_environment.h"
#include "ui/setup_run_host.h"
#include "ui/setup_run_payload.h"

namespace quorvan::testing {

// A status line and its tone are compared together, so the same text in another tone counts as a
// different entry.
struct Shown {
  std::string text;
  Tone tone;
  bool operator==(const Shown&) const = default;
};

class FakeHost : public SetupRunHost {
 public:
  // State the window would hold.
  bool running_flag = false;
  // No override writes this flag, unlike running_flag, so a test sets it directly to simulate a
  // fetch in progress.
  bool fetching_flag = false;
  bool advanced = false;
  bool confirmed = true;
  // Holds a printer id, a machine code and a positive address book id, which together make a saved
  // address book available, so the default profile allows a restore.
  Json profile = Json{{"machine_code", "MC-100"},
                      {"printer_id", "P-7"},
                      {"backend_base_url", "https://machine-center.quorvan.example"},
                      {"address_book", Json{{"id", 42}, {"original_filename", "book.csv"}}}};
  std::string address = "192.168.1.50";
  std::string destination = "Alice";
  std::string queue_name = "Quorvan Ricoh - MC-100";
  std::string selected_vendor = "Ricoh";
  std::string url = "https://machine-center.quorvan.example";
  bool restore = false;

  // What it was told, in order; `events` interleaves everything.
  std::vector<Shown> statuses;
  std::string result;
  Tone result_tone = Tone::primary;
  std::string summary;
  std::string heading = "Set up printer";
  std::vector<std::pair<BubbleKind, std::string>> bubbles;
  // Index 0 holds step 1, and every step starts idle.
  std::vector<RunStepState> steps = std::vector<RunStepState>(PROGRESS_STEP_COUNT, RunStepState::idle);
  std::string address_book_status;
  int typing_hidden = 0;
  // Fed by status_update, set_result, add_bubble and clear_restore_request. Progress steps,
  // headings set directly, the address book status and the typing line leave no entry, so their
  // order has to be checked another way.
  std::vector<std::string> events;

  bool running() const override { return running_flag; }
  void set_running(bool running) override { running_flag = running; }
  bool fetching() const override { return fetching_flag; }
  bool advanced_mode() const override { return advanced; }
  bool profile_confirmed() const override { return confirmed; }
  Json machine_profile() const override { return profile; }
  std::string printer_address() const override { return address; }
  std::string scan_destination_name() const override { return destination; }
  std::string printer_name() const override { return queue_name; }
  std::string vendor() const override { return selected_vendor; }
  std::string machine_center_url() const override { return url; }
  bool restore_requested() const override { return restore; }
  // The event entry lets a test see where the clearing fell among the statuses and results.
  void clear_restore_request() override {
    restore = false;
    events.push_back("restore cleared");
  }
  void status_update(const std::string& text, Tone tone) override {
    statuses.push_back({text, tone});
    events.push_back("status: " + text);
  }
  void set_result(const std::string& text, Tone tone, const std::string& box) override {
    result = text;
    result_tone = tone;
    summary = box;
    const std::string derived = finish_heading_for_result(text);
    if (!derived.empty()) heading = derived;
    events.push_back("result: " + text);
  }
  std::string result_text() const override { return result; }
  void set_finish_heading(const std::string& text) override { heading = text; }
  void add_bubble(BubbleKind kind, const std::string& text) override {
    bubbles.push_back({kind, text});
    events.push_back("bubble: " + text);
  }
  void hide_typing_line() override { ++typing_hidden; }
  // Steps count from 1, so step 1 writes index 0. A step of 0 or one above PROGRESS_STEP_COUNT
  // makes at() throw std::out_of_range instead of writing outside the vector.
  void set_progress_step(int step, RunStepState state) override { steps.at(step - 1) = state; }
  void set_address_book_status(const std::string& text) override { address_book_status = text; }

  // The check keeps back() off an empty vector. An empty return means either no status yet or a
  // last status with empty text.
  std::string last_status() const { return statuses.empty() ? "" : statuses.back().text; }
  // Searches the whole history for an exact match and ignores the tone, so a status that was
  // replaced later still counts.
  bool showed(const std::string& text) const {
    for (const Shown& shown : statuses)
      if (shown.text == text) return true;
    return false;
  }
};

using MockFacade = MockServiceFacade;

// Answers every dialog from queues the test fills; an unexpected question fails the test.
class ScriptedDialogs : public SetupRunDialogs, public AddressBookDialogs {
 public:
  // One answer is taken from the front for each dialog, so answers are listed in the order the
  // questions will come.
  std::deque<DuplicateChoice> duplicate_answers;
  std::vector<std::string> duplicate_names;
  // Each review dialog presses "Save" this many times (stopping once saved), then closes.
  int review_save_presses = 0;
  std::vector<std::vector<std::string>> review_lines;
  std::vector<bool> review_save_results;

  // A queued nullopt is a scripted answer meaning that nothing was chosen. It differs from an
  // empty queue, which reports a test failure.
  std::deque<std::optional<std::string>> action_answers;
  std::deque<std::optional<std::string>> text_answers;
  std::vector<std::pair<std::string, std::string>> text_questions;
  std::deque<bool> yes_no_answers;
  std::vector<std::pair<std::string, std::string>> yes_no_questions;
  std::deque<std::optional<std::int64_t>> version_answers;
  std::vector<std::vector<std::int64_t>> version_lists;

  DuplicateChoice ask_duplicate(const std::string& name) override {
    // Recorded before the queue is checked, so even an unexpected question leaves its name behind.
    duplicate_names.push_back(name);
    if (duplicate_answers.empty()) {
      ADD_FAILURE() << "unexpected duplicate dialog";
      // ADD_FAILURE marks the test as failed but does not leave the function, so the caller still
      // needs a value; cancel adds no further scripted steps here.
      return DuplicateChoice::cancel;
    }
    DuplicateChoice choice = duplicate_answers.front();
    duplicate_answers.pop_front();
    return choice;
  }
  void show_migration_review(const std::vector<std::string>& lines, std::function<bool()> save) override {
    review_lines.push_back(lines);
    // With 3 presses and saves that return false, then true, two results are recorded and the
    // dialog closes after the second. With 0 presses the lines are recorded and save is not
    // called.
    for (int press = 0; press < review_save_presses; ++press) {
      const bool saved = save();
      review_save_results.push_back(saved);
      if (saved) return;
    }
  }
  // The argument is dropped, so a test can script this question but cannot look up what it was
  // asked about.
  std::optional<std::string> choose_action(const std::string&) override { return pop(action_answers, "action"); }
  std::optional<std::string> ask_text(const std::string& title, const std::string& prompt) override {
    text_questions.push_back({title, prompt});
    return pop(text_answers, "text");
  }
  bool ask_yes_no(const std::string& title, const std::string& text) override {
    yes_no_questions.push_back({title, text});
    if (yes_no_answers.empty()) {
      ADD_FAILURE() << "unexpected yes/no question";
      return false;
    }
    bool answer = yes_no_answers.front();
    yes_no_answers.pop_front();
    return answer;
  }
  std::optional<std::int64_t> choose_version(const AddressBookVersionSelection& selection) override {
    // Ids are kept in the order the selection holds them, so a test can check both which versions
    // were offered and how they were sorted.
    std::vector<std::int64_t> ids;
    for (const Json& version : selection.versions()) ids.push_back(address_book_version_id(version));
    version_lists.push_back(ids);
    return pop(version_answers, "version");
  }

 private:
  // Takes the next scripted answer. On an empty queue it reports a failure and returns T{}, which
  // is nullopt for the optional types used here, so the caller goes on as if nothing was chosen.
  template <typename T>
  static T pop(std::deque<T>& queue, const char* what) {
    if (queue.empty()) {
      ADD_FAILURE() << "unexpected " << what << " dialog";
      return T{};
    }
    T value = queue.front();
    queue.pop_front();
    return value;
  }
};

// A healthy installation: every probe in order.
inline InstallationHealth healthy() {
  // Tests take this value and change one field, such as service_state to "stopped", so that the
  // change alone explains the outcome.
  InstallationHealth health;
  health.payload_state = "present";
  health.identity_state = "valid";
  health.service_state = "running";
  health.tray_running = true;
  health.migration_review_required = false;
  health.message = "Quorvan is ready.";
  return health;
}

// Installation collaborators that answer from fields and count their calls.
struct FakeInstallation {
  std::optional<InstallationHealth> health = healthy();  // nullopt: the check throws
  int health_checks = 0;
  int tray_ensured = 0;
  int tray_starts = 0;
  bool tray_start_fails = false;
  std::optional<InstallerActionResult> repair;  // nullopt: the request throws
  std::optional<ActionResult> service_start;    // nullopt: the request throws
  std::vector<MigrationIssue> review_issues;
  bool review_read_fails = false;
  bool review_save_fails = false;
  int review_saves = 0;
  // An empty vector is a successful listing without printers, which differs from nullopt, a
  // listing that fails.
  std::optional<std::vector<InstalledPrinter>> printers = std::vector<InstalledPrinter>{};  // nullopt: throws
  // Keyed by printer name; a printer without an entry gets an empty address.
  std::map<std::string, std::string> addresses;

  // The lambdas capture this, so the FakeInstallation must stay alive and in place for as long as
  // any environment made from it is in use.
  std::shared_ptr<const SetupRunEnvironment> environment() {
    auto environment = std::make_shared<SetupRunEnvironment>();
    environment->check_health = [this](double) {
      // Counted before the throw, so failed checks are included; the tray starts and review saves
      // below count the same way.
      ++health_checks;
      if (!health) throw RuntimeError("probe failed");
      return *health;
    };
    environment->ensure_tray = [this](const InstallationHealth& given) {
      ++tray_ensured;
      // Returns the health it was given unchanged, so a stopped tray stays stopped in the result
      // even though the call is counted.
      return given;
    };
    environment->start_tray = [this] {
      ++tray_starts;
      if (tray_start_fails) throw RuntimeError("no tray");
    };
    environment->request_repair = [this] {
      if (!repair) throw RuntimeError("no repair");
      return *repair;
    };
    environment->request_service_start = [this](double) {
      if (!service_start) throw RuntimeError("no service");
      return *service_start;
    };
    environment->read_migration_review = [this] {
      if (review_read_fails) throw RuntimeError("unreadable");
      return review_issues;
    };
    environment->complete_migration_review = [this] {
      ++review_saves;
      if (review_save_fails) throw RuntimeError("cannot save");
    };
    environment->list_printers = [this] {
      if (!printers) throw RuntimeError("spooler down");
      return *printers;
    };
    environment->printer_address = [this](const InstalledPrinter& printer) {
      auto found = addresses.find(printer.name);
      return found == addresses.end() ? std::string() : found->second;
    };
    return environment;
  }
};

// Runs workers and UI posts until both queues are empty.
inline void settle(ManualWorkers& workers, ManualUiThread& ui) {
  // A UI post can queue a worker and a worker can post to the UI, so one pass is not enough. The
  // sum runs both queues on each pass, and the loop ends after a pass in which neither ran
  // anything. Work that keeps queueing itself would never let it end.
  while (workers.run_all() + ui.run_pending() > 0) {
  }
}

}  // namespace quorvan::testing
