// The setup window on each page of the simple layout, wide and narrow, and the device picker.

#include "ui/device_picker_dialog.h"
#include "ui/screenshot_scenes.h"
#include "ui/setup_window.h"
#include "ui_setup/setup_gate_fakes.h"

namespace {

using namespace quorvan;

// Drives a real setup window to a chosen stage and hands it back for a screenshot, with hand-run
// queues and a fake facade in place of threads and a service. setup_window_at builds the rig,
// stores it in keep, starts the window and then steps its controller: the code stage stops early,
// the profile stage fetches a profile, and the ready stage goes on to confirm and set a result.
// The options point into the rig, so the rig must outlive the window. The advanced scene continues
// from the ready stage and uses the rig to drain the UI queue again.
struct SceneRig {
  ManualUiThread ui;
  ManualWorkers workers;
  UILogger log;
  std::shared_ptr<FakeFacade> facade = std::make_shared<FakeFacade>();
};

// The window driven to `stage` through its own controller, as a user would get there.
std::unique_ptr<SetupWindow> setup_window_at(SceneKeep& keep, GateStage stage, int width,
                                             SceneRig** rig_out = nullptr) {
  auto rig = std::make_shared<SceneRig>();
  // A borrowed pointer for the caller, valid for as long as keep holds the rig.
  if (rig_out) *rig_out = rig.get();
  keep.push_back(rig);
  // Any code gets the sample profile, so the digits typed below do not matter to the facade.
  rig->facade->sync_profile = [](const std::string&) { return sample_profile(); };
  SetupWindowOptions options;
  options.facade = rig->facade;
  options.ui = &rig->ui;
  options.workers = &rig->workers;
  options.logger = &rig->log;
  options.scan_destination_name = "alice";
  // An empty device list and a fixed local address keep the picture independent of the network it
  // is taken on.
  options.scanner = [](const std::string&, double) { return std::vector<PrinterDevice>{}; };
  options.local_address = [] { return std::optional<std::string>("192.168.1.20"); };
  auto window = std::make_unique<SetupWindow>(std::move(options));
  window->start();
  rig->ui.run_pending();
  // The scene's width, even below the minimum a real screen gives the window.
  window->setMinimumSize(std::min(width, 420), 480);
  SetupGateController& controller = window->controller();
  // Returns before a code is entered or a profile fetched.
  if (stage == GateStage::code) {
    controller.show_status("Enter your setup code to get started.", setup_colours::TEXT_PRIMARY);
    return window;
  }
  controller.edit_setup_code("482913");
  controller.fetch_profile();
  // Workers run first, because what the fetch hands back to the UI thread is queued by that run;
  // the other way round it would stay pending.
  rig->workers.run_all();
  rig->ui.run_pending();
  if (stage == GateStage::ready) {
    // The workers are not run after this, so work queued by the confirmation stays queued and the
    // result is set by hand.
    controller.confirm_and_set_up();
    controller.set_result("\u2713  Printer setup completed", setup_colours::ACCENT_GREEN,
                          "Entry: alice\nPrinter IP: 192.168.50.20\nSMB path: \\\\DESK-01\\Scans\nScan user: scan");
  }
  return window;
}

}  // namespace

QUORVAN_SCREENSHOT_SCENE(setup_window_code_640, 640, 700) { return setup_window_at(keep, GateStage::code, 640); }
// The minimum width becomes min(330, 420) = 330, so the window can shrink to the scene; at 640 it
// stays 420.
QUORVAN_SCREENSHOT_SCENE(setup_window_code_330, 330, 700) { return setup_window_at(keep, GateStage::code, 330); }
QUORVAN_SCREENSHOT_SCENE(setup_window_profile_640, 640, 700) { return setup_window_at(keep, GateStage::profile, 640); }
QUORVAN_SCREENSHOT_SCENE(setup_window_profile_330, 330, 700) { return setup_window_at(keep, GateStage::profile, 330); }
QUORVAN_SCREENSHOT_SCENE(setup_window_ready_640, 640, 700) { return setup_window_at(keep, GateStage::ready, 640); }
QUORVAN_SCREENSHOT_SCENE(setup_window_ready_330, 330, 700) { return setup_window_at(keep, GateStage::ready, 330); }

// The advanced layout on the ready stage with the scan settings open and a run under way.
QUORVAN_SCREENSHOT_SCENE(setup_window_advanced_960, 960, 680) {
  SceneRig* rig = nullptr;
  auto window = setup_window_at(keep, GateStage::ready, 960, &rig);
  SetupGateController& controller = window->controller();
  controller.toggle_advanced_scan();
  controller.set_step(1, "done");
  controller.set_step(2, "done");
  controller.set_step(3, "active");
  controller.post_message("Creating the scan account and share...", "step");
  controller.post_message("Could not reach the printer's web interface.", "error");
  // Delivers the two posted messages before the typing line is requested.
  rig->ui.run_pending();
  controller.show_typing("Configuring SMB network share");
  return window;
}

QUORVAN_SCREENSHOT_SCENE(device_picker_three_devices, 520, 420) {
  // The last device has empty second and third fields, which shows how a row looks with little
  // known about it.
  std::vector<PrinterDevice> devices = {{"192.168.1.31", "Canon", "MF743", "HTTP", std::nullopt},
                                        {"192.168.1.32", "Ricoh", "IM C3000", "SNMP", std::nullopt},
                                        {"192.168.1.33", "", "", "Port 9100", std::nullopt}};
  return std::make_unique<DevicePickerDialog>(devices);
}
