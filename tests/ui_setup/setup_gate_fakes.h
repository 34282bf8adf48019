/*
 * Lets tests drive a SetupGateController through profile reads, code fetches and network scans
 * with no real service, window or scanner behind it. At start the harness hands the controller
 * pointers to its own members and callbacks into itself. A test scripts answers by assigning a
 * function or field, then checks counters, recorded vectors or the controller's model. One of the
 * start methods must run before fetch, scan or model, which dereference a controller that is null
 * until then. Fetch and scan run the queued worker jobs first and the UI queue after them.
 */
#pragma once

// A scripted service facade, a recording view and a harness that wires them to a
// SetupGateController with queued UI-thread and worker doubles.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/service_ipc.h"
#include "support/manual_ui_thread.h"
#include "ui/setup_gate_controller.h"
#include "ui/setup_window_view.h"
#include "utils/logger.h"

namespace quorvan {

// Answers the profile calls from scripts; every other call fails as an unavailable service.
class FakeFacade : public ServiceFacade {
 public:
  std::function<Json()> read_profile = [] { return Json::object(); };
  // The explicit return type is needed: a body that only throws would deduce void, which cannot
  // fill a function returning Json.
  std::function<Json(const std::string&)> sync_profile = [](const std::string&) -> Json {
    throw ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE);
  };
  // Mutable because the overrides that record into it are const.
  mutable std::vector<std::string> synced_codes;
  mutable std::atomic<int> reads{0};

  Json read_machine_profile(double) const override {
    // Counted before the script runs, so a read that throws still counts.
    ++reads;
    return read_profile();
  }
  Json sync_machine_profile(const std::string& setup_code, double) const override {
    // Recorded before the script answers, so codes whose sync fails are listed too, in call order
    // and with repeats.
    synced_codes.push_back(setup_code);
    return sync_profile(setup_code);
  }

  // Reports the missing service by value, unlike the calls below, which throw.
  bool ping_service(double) const override { return false; }
  Json get_service_health(double) const override { return unavailable(); }
  Json read_configuration(double) const override { return unavailable(); }
  Json update_configuration(const Json&, double) const override { return unavailable(); }
  Json backup_address_book(const std::string&, const std::string&, double) const override { return unavailable(); }
  Json list_address_book_versions(const std::string&, const std::optional<std::string>&, int, double) const override {
    return unavailable();
  }
  Json restore_address_book_version(const std::string&, const std::string&, const std::string&,
                                    double) const override {
    return unavailable();
  }
  Json installed_address_book(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::optional<std::string>&, double) const override {
    return unavailable();
  }
  // Throws directly because the Json helper below cannot stand in for this return type.
  PrinterAutomationResult submit_printer_configuration(const Json&, double) const override {
    throw ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE);
  }
  PrinterAutomationResult repair_installed_printer(const std::string&, const std::string&) const override {
    throw ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE);
  }
  Json get_counter_status(bool, const std::string&, double) const override { return unavailable(); }
  Json report_counters_now(const std::string&, double) const override { return unavailable(); }
  Json prepare_update(const std::string&, double) const override { return unavailable(); }
  Json send_request(ServiceAction, const Json&, double) const override { return unavailable(); }

 private:
  // Declared as returning Json although it always throws, so each Json override can be a single
  // return statement.
  static Json unavailable() { throw ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE); }
};

// Keeps what the controller asked of the window, in call order. Rendering is only counted and the
// model passed in is dropped, so tests check content through the harness's model() instead.
class RecordingView : public SetupWindowView {
 public:
  int renders = 0;
  std::vector<GateStage> stages_shown;
  std::vector<std::string> tabs;
  int focus_requests = 0;
  // Handed out on every screen_size() call, so a test that needs a smaller screen must change it
  // before the controller asks.
  PixelSize screen{1920, 1080};
  std::vector<WindowSizing> sizes;
  // The picker's answer; each call records the devices it was offered.
  std::function<std::optional<std::string>(const std::vector<PrinterDevice>&)> picker =
      [](const std::vector<PrinterDevice>&) { return std::nullopt; };
  std::vector<std::vector<PrinterDevice>> pickers_opened;

  void render(const SetupWindowModel&) override { ++renders; }
  void stage_shown(GateStage stage, WindowMode) override { stages_shown.push_back(stage); }
  std::optional<std::string> pick_device(const std::vector<PrinterDevice>& devices) override {
    // Stored before the picker runs, so the offer is on record even when the answer is nullopt.
    pickers_opened.push_back(devices);
    return picker(devices);
  }
  void select_tab(std::string_view name) override { tabs.emplace_back(name); }
  void focus_setup_code_entry() override { ++focus_requests; }
  PixelSize screen_size() const override { return screen; }
  void apply_window_size(const WindowSizing& sizing) override { sizes.push_back(sizing); }
};

// A valid public machine profile with an address and a restorable address book.
inline Json sample_profile() {
  // The positive id together with a non-blank printer_id and machine_code is what makes
  // has_saved_address_book() true; removing any of them changes the tests built on this profile.
  return Json{{"machine_code", "MC-100"},
              {"backend_base_url", "https://center.quorvan.test"},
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

// Owns the doubles and the controller that points at them. The controller is declared last so that
// it is destroyed first, while the view, queues and logger it refers to still exist. The callbacks
// capture this, so a started harness must stay where it is.
struct GateHarness {
  ManualUiThread ui;
  ManualWorkers workers;
  RecordingView view;
  std::shared_ptr<FakeFacade> facade = std::make_shared<FakeFacade>();
  UILogger log;
  // Range and timeout of each scan, recorded before scan_result is called.
  std::vector<std::pair<std::string, double>> scans;
  std::function<std::vector<PrinterDevice>()> scan_result = [] { return std::vector<PrinterDevice>{}; };
  // Shares the 192.168.50 prefix with the sample profile's printer; reset it to act as a machine
  // with no local address.
  std::optional<std::string> local_address = "192.168.50.7";
  int setups_started = 0;
  int startup_refreshes = 0;
  std::unique_ptr<SetupGateController> controller;

  // Builds and starts the controller; the start-up's queued work stays queued.
  SetupGateController& start(Json stored = Json::object()) {
    // Captured by value, so each read returns the same stored profile even after the caller's
    // object is gone.
    return start_with_read([stored] { return stored; });
  }
  SetupGateController& start_with_read(std::function<Json()> read) {
    // Installed before the controller starts, so even the first read gets this script.
    facade->read_profile = std::move(read);
    SetupGateCollaborators with;
    with.facade = facade;
    with.ui = &ui;
    with.workers = &workers;
    with.view = &view;
    with.logger = &log;
    with.scanner = [this](const std::string& range, double timeout) {
      scans.emplace_back(range, timeout);
      return scan_result();
    };
    // Looks the member up at call time, as the scanner does with scan_result, so a test can change
    // either one after start.
    with.local_address = [this] { return local_address; };
    with.start_setup = [this] { ++setups_started; };
    with.startup_refresh = [this] { ++startup_refreshes; };
    with.machine_center_url = "https://default.quorvan.test";
    with.scan_destination_name = "alice";
    controller = std::make_unique<SetupGateController>(std::move(with));
    controller->start();
    return *controller;
  }

  const SetupWindowModel& model() const { return controller->model(); }

  // Types a code and runs the fetch to its end.
  void fetch(const std::string& code) {
    // The code must be entered before the fetch is asked for. Draining the queues also runs
    // start-up work still waiting from start().
    controller->edit_setup_code(code);
    controller->fetch_profile();
    workers.run_all();
    ui.run_pending();
  }

  // Reaches the "profile" stage with the sample profile fetched for 123456.
  void load_sample() {
    // The script ignores the code and stays installed, so later fetches succeed with the same
    // profile until a test replaces it.
    facade->sync_profile = [](const std::string&) { return sample_profile(); };
    fetch("123456");
  }

  void scan() {
    controller->scan_network();
    workers.run_all();
    ui.run_pending();
  }
};

}  // namespace quorvan
