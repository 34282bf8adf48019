#pragma once

// The setup window's logic up to a confirmed machine profile: start-up, the profile gate (setup
// code, fetch, profile display, confirmation), the network scan with the device picker, the
// status and result lines, log routing and the two layouts' mode switches. It runs on the UI
// thread over a SetupWindowModel; service calls and scans run on workers and post back.
//
// The setup run hooks in through `start_setup` and reads and changes the same model (the
// confirmed profile, the fields, `running`, the status and the result), then calls refresh().

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scanner/printer_identity.h"
#include "core/ipc/service_ipc.h"
#include "ui/setup_window_model.h"
#include "ui/setup_window_view.h"
#include "ui/ui_thread.h"
#include "utils/logger.h"

namespace quorvan {

// Scans `range` (empty: the local /24) with a per-host timeout in seconds.
using NetworkScanner = std::function<std::vector<PrinterDevice>(const std::string& range, double timeout)>;
// This computer's IPv4 address, if it has one.
using LocalAddressLookup = std::function<std::optional<std::string>()>;

struct SetupGateCollaborators {
  std::shared_ptr<const ServiceFacade> facade;
  UiThread* ui = nullptr;
  WorkerLauncher* workers = nullptr;
  SetupWindowView* view = nullptr;
  // Defaults: scan_network_for_printers, get_local_ip, the process's UI logger.
  NetworkScanner scanner;
  LocalAddressLookup local_address;
  UILogger* logger = nullptr;
  // Starts the setup run once a profile is confirmed ("Confirm and set up printer").
  std::function<void()> start_setup;
  // Started with zero delay after start-up: installation health and installed printers.
  std::function<void()> startup_refresh;
  // Called with the tab's name whenever a tab is selected.
  std::function<void(const std::string&)> tab_selected;
  // The machine-center origin used until a profile names its own.
  std::string machine_center_url;
  // nullopt: default_scan_destination_name().
  std::optional<std::string> scan_destination_name;
};

inline constexpr const char* FETCH_FAILED_MESSAGE = "Machine profile fetch failed. Try again.";
inline constexpr const char* BAD_SETUP_CODE_MESSAGE = "Setup code must be exactly 6 digits.";

class SetupGateController {
 public:
  explicit SetupGateController(SetupGateCollaborators collaborators);
  ~SetupGateController();
  SetupGateController(const SetupGateController&) = delete;
  SetupGateController& operator=(const SetupGateController&) = delete;

  // Start-up: reads the stored profile (2-second budget, on this thread), applies it without
  // announcement, registers with the logger, enters simple mode, schedules the setup-code prompt
  // and the start-up refreshes.
  void start();

  const SetupWindowModel& model() const { return model_; }
  // For the setup run: change the model, then refresh().
  SetupWindowModel& model() { return model_; }
  void refresh();

  // Field edits from the widgets.
  void edit_setup_code(const std::string& text);
  void edit_printer_ip(const std::string& text);
  void edit_printer_name(const std::string& text);
  void edit_scan_destination_name(const std::string& text);
  void set_restore_requested(bool requested);
  void edit_scan_range(const std::string& text);
  void edit_scan_timeout(const std::string& text);

  // Buttons.
  void fetch_profile();            // "Next: confirm printer", "Load"
  void confirm_and_set_up();       // "Confirm and set up printer"
  bool confirm_profile();          // "Confirm Machine Profile": validation and code match only
  void go_to_stage(GateStage stage);  // "Back", "Back to printer details"
  void scan_network();             // "Scan network", "Scan Network"
  void on_add_printer();           // "Another printer", "Add another printer"
  void show_installed_printers();  // "View installed printers", "Installed printers"
  void tab_selected(const std::string& name);  // from the tab strip
  void request_setup();            // "Retry setup": the start_setup hook unless running

  // Hooks of the setup run and the installed-printers view; set them before start().
  void set_start_setup(std::function<void()> hook) { with_.start_setup = std::move(hook); }
  void set_startup_refresh(std::function<void()> hook) { with_.startup_refresh = std::move(hook); }
  void set_tab_selected(std::function<void(const std::string&)> hook) { with_.tab_selected = std::move(hook); }
  void enter_simple_mode();
  void enter_advanced_mode();
  void toggle_advanced_scan();     // Ctrl+D, Ctrl+Shift+D
  void reset_scan_defaults();      // "Reset Defaults"
  void clear_chat();               // "Clear"

  // Status line (simple) or typing line (advanced). status_update posts and may be called from
  // any thread; show_status runs on the UI thread. An empty dot colour means the text colour.
  void status_update(const std::string& text, const std::string& colour, const std::string& dot_colour = "");
  void show_status(const std::string& text, const std::string& colour, const std::string& dot_colour = "");
  // The finish page's result line; a non-empty summary fills and shows the summary box, an
  // empty one hides it.
  void set_result(const std::string& text, const std::string& colour, const std::string& summary = "");
  // Appends a chat bubble (kept in either mode, shown by the advanced layout).
  void post_message(const std::string& text, const std::string& kind = "info");
  void show_typing(const std::string& text = "Agent is working\u2026");
  void hide_typing();
  // Progress step `index` (1-8) takes `state` ("idle", "active", "done", "error"); posted, any
  // thread; an index outside 1-8 is ignored. reset_steps makes every step idle (UI thread).
  void set_step(int index, const std::string& state);
  void reset_steps();
  // A UI logger message, on the UI thread.
  void handle_log_message(const std::string& message, const std::string& kind);

  void set_printer_ip(const std::string& ip);
  std::string printer_ip() const;
  std::string scan_destination_name() const;
  std::string vendor() const { return model_.vendor; }

 private:
  struct Poster;
  struct ScanOutcome;

  void reset_gate(bool clear_profile);
  // `code` is the trimmed setup code the profile was loaded for.
  void apply_profile(const Json& profile, bool announce, const std::string& code);
  void display_stage();
  void apply_mode_size();
  void fetch_error(const std::string& message);
  void finish_fetch();
  void finish_scan(const ScanOutcome& outcome, bool advanced_mode);
  void handle_picked_device(const std::optional<std::string>& address, const std::vector<PrinterDevice>& devices,
                            bool advanced);
  void warn(const std::string& text, const std::string& bubble);
  bool advanced() const { return model_.mode == WindowMode::advanced; }

  SetupGateCollaborators with_;
  SetupWindowModel model_;
  std::shared_ptr<Poster> poster_;
};

}  // namespace quorvan
