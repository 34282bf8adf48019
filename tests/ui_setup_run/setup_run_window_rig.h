/*
 * Runs the whole path from entering a setup code to the finish page without a service or a
 * printer. open() must come first, since it sets the facade's default answers, builds the window,
 * attaches the wiring and starts it. confirm_and_set_up() then walks the gate, with settle()
 * moving the queued work between steps. Jobs take their results from a queue, and their payloads
 * are kept in sent for the test to inspect.
 */
#pragma once

// The real setup window with the setup run wired in, over a mock facade, queued UI posts and
// workers, a fake installation and scripted dialogs. Needs a QApplication.

#include <QCoreApplication>

#include "setup_run_fakes.h"
#include "ui/setup_run_wiring.h"
#include "ui/setup_window.h"

namespace quorvan::testing {

// Its printer id, machine code and address book id 7 are enough for the window to offer a restore.
inline Json window_profile() {
  return Json{{"machine_code", "MC-100"},
              {"backend_base_url", "https://machine-center.quorvan.example"},
              {"customer_name", "Acme Office"},
              {"machine_model", "IM C3000"},
              {"serial_number", "S123"},
              {"location", "2nd floor"},
              {"vendor", "Ricoh"},
              {"ip_address", "192.168.50.20"},
              {"printer_id", "p-1"},
              {"metadata", Json::object()},
              {"address_book", {{"id", 7}, {"original_filename", "book.csv"}, {"download_status", "downloaded"}}}};
}

// The window is declared after the objects it borrows by pointer, so it is destroyed before the UI
// thread, the workers and the log.
struct SetupRunWindowRig {
  std::shared_ptr<ManualUiThread> ui = std::make_shared<ManualUiThread>();
  std::shared_ptr<ManualWorkers> workers = std::make_shared<ManualWorkers>();
  UILogger log;
  std::shared_ptr<::testing::NiceMock<MockFacade>> facade = std::make_shared<::testing::NiceMock<MockFacade>>();
  FakeInstallation installation;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::vector<Json> sent;
  std::unique_ptr<SetupWindow> window;
  // Null until open() has run.
  SetupRunWiring* wiring = nullptr;

  // Builds and starts the window; `results` answer the printer jobs in turn.
  SetupWindow& open(std::vector<PrinterAutomationResult> results = {}) {
    using ::testing::_;
    // These are defaults, not expectations: a test may add an EXPECT_CALL without an action and
    // still get the answers set here.
    ON_CALL(*facade, read_machine_profile(_)).WillByDefault(::testing::Return(Json::object()));
    ON_CALL(*facade, sync_machine_profile(_, _)).WillByDefault(::testing::Return(window_profile()));
    // Shared ownership keeps the queue alive after open() returns, for as long as the mock holds
    // the lambda.
    auto queue = std::make_shared<std::deque<PrinterAutomationResult>>(results.begin(), results.end());
    ON_CALL(*facade, submit_printer_configuration(_, _)).WillByDefault([this, queue](const Json& payload, double) {
      // Stored before the queue is checked, so a job that ends in an exception still appears in
      // sent. Opened without results, each submitted job ends as service unavailable.
      sent.push_back(payload);
      if (queue->empty()) throw ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE);
      PrinterAutomationResult next = queue->front();
      queue->pop_front();
      return next;
    });
    SetupWindowOptions options;
    options.facade = facade;
    options.ui = ui.get();
    options.workers = workers.get();
    options.logger = &log;
    options.scan_destination_name = "alice";
    options.scanner = [](const std::string&, double) { return std::vector<PrinterDevice>{}; };
    options.local_address = [] { return std::optional<std::string>("192.168.50.7"); };
    window = std::make_unique<SetupWindow>(std::move(options));
    SetupRunOptions run;
    run.facade = facade;
    run.ui = ui;
    run.workers = workers;
    run.environment = installation.environment();
    run.run_dialogs = dialogs;
    run.address_book_dialogs = dialogs;
    // Attached before start(), so the wiring is in place for whatever starting the window sets
    // off.
    wiring = new SetupRunWiring(*window, std::move(run));
    window->start();
    settle();
    return *window;
  }

  void settle() {
    while (workers->run_all() + ui->run_pending() > 0) {
    }
    // Delayed posts run once, after both queues are empty. Anything they queue in turn waits for
    // the next settle().
    ui->run_delayed();
    QCoreApplication::processEvents();
  }

  // Enters the setup code, loads the profile and confirms it, which starts the setup run.
  void confirm_and_set_up() {
    SetupGateController& gate = window->controller();
    gate.edit_setup_code("482913");
    gate.fetch_profile();
    // The profile arrives through the queues, so it must be settled before it can be confirmed.
    settle();
    gate.confirm_and_set_up();
    settle();
  }
};

inline PrinterAutomationResult job_succeeded() {
  PrinterAutomationResult result;
  result.success = true;
  result.message = "Ricoh scan destination saved.";
  result.smb_path = "\\\\DESK-01\\Scans";
  return result;
}

inline PrinterAutomationResult job_failed(const std::string& message) {
  PrinterAutomationResult result;
  // Success keeps its default, which is false.
  result.message = message;
  return result;
}

}  // namespace quorvan::testing
