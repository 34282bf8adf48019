#pragma once

// The logic of the counter status tab: loads the service's public counter status on workers,
// keeps the printer choices, polls every 30 seconds while visible, reports on request and starts
// a stopped service. It owns the tab's display state; the widget renders that state whenever
// the controller says it changed and forwards the user's clicks. UI thread only.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/provisioning/installed_printers.h"
#include "core/local_time.h"
#include "core/service_control.h"
#include "core/strict_json.h"
#include "service/elevated_actions.h"
#include "core/ipc/service_ipc.h"
#include "ui/status_view_model.h"
#include "ui/ui_thread.h"

namespace quorvan {

inline constexpr std::chrono::milliseconds COUNTER_POLL_PERIOD{30000};
inline constexpr double COUNTER_LIVE_LOAD_SECONDS = 20.0;
inline constexpr double COUNTER_CACHED_LOAD_SECONDS = 2.0;
inline constexpr double COUNTER_SERVICE_STATE_SECONDS = 1.0;

inline constexpr const char* COUNTER_REFRESH_FAILED_MESSAGE =
    "Could not refresh printer readings. Check the printer connection and try again.";
inline constexpr const char* COUNTER_REPORT_FAILED_MESSAGE = "Counter reporting is unavailable. Try again.";
inline constexpr const char* ADMINISTRATOR_REQUEST_FAILED_MESSAGE = "The administrator request could not be completed.";

// Colours of the tab's state texts.
inline constexpr const char* COUNTER_OK_COLOUR = "#74DB5D";
inline constexpr const char* COUNTER_ATTENTION_COLOUR = "#F0AD55";
inline constexpr const char* COUNTER_TEXT_COLOUR = "#F1F3F5";

// What the tab needs from the rest of the system; create_default fills in the machine's own.
struct CounterTabServices {
  std::shared_ptr<const ServiceFacade> facade;
  std::function<ServiceState(double timeout)> service_status;
  // This program's own printers (managed only).
  std::function<std::vector<InstalledPrinter>()> list_printers;
  std::function<std::string(const InstalledPrinter&)> printer_address;
  std::function<ActionResult(double timeout)> start_service;
  std::function<SystemTime()> now;
  std::shared_ptr<const TimeZone> zone;

  static CounterTabServices create_default(std::shared_ptr<const ServiceFacade> facade);
};

// One entry of the printer selector.
struct CounterPrinterChoice {
  std::string name;
  std::string address;
  std::string driver;
  std::string port;
  // The name people read (the program's name for its own queue); empty: the queue name.
  std::string display_name = "";

  const std::string& shown_name() const { return display_name.empty() ? name : display_name; }
  std::string caption() const { return address.empty() ? shown_name() : shown_name() + " — " + address; }
  bool operator==(const CounterPrinterChoice&) const = default;
};

// Everything the tab shows.
struct CounterTabDisplay {
  std::vector<std::string> printer_captions;  // drop-down entries ("No printers" when none)
  std::string selected_caption;
  bool show_dropdown = false;        // more than one choice; otherwise the single-printer row
  std::string single_caption = "No printers installed";
  bool dropdown_enabled = true;

  std::string state_caption = "Checking counter reporting";
  std::string dot_colour = COUNTER_ATTENTION_COLOUR;
  std::string message_text;
  bool message_visible = false;
  std::string model_text = std::string(NO_VALUE_TEXT);
  std::string serial_caption = "Serial: —";
  std::array<std::string, 3> metrics = {std::string(NO_VALUE_TEXT), std::string(NO_VALUE_TEXT),
                                        std::string(NO_VALUE_TEXT)};  // Total, Black & white, Color
  std::string last_reading = std::string(NO_VALUE_TEXT);
  std::string last_report = std::string(NO_VALUE_TEXT);
  std::string last_report_colour = COUNTER_TEXT_COLOUR;
  std::string next_report = std::string(NO_VALUE_TEXT);
  bool health_visible = false;
  std::string toner_text = std::string(NO_VALUE_TEXT);
  std::string faults_text = std::string(NO_VALUE_TEXT);

  std::string report_text = "Report now";
  bool report_enabled = false;
  std::string refresh_text = "Refresh";
  bool refresh_enabled = true;
  bool start_visible = false;
  std::string start_text = "Start Service";
  bool start_enabled = true;
};

// The status a non-live load answers after keeping continuity with `last`: readings of the same
// printer keep their health members when the new status lacks them, and the selected printer's
// counters are not replaced by another printer's status while the service runs.
Json counter_status_continuity(const Json& fresh, const Json& last, const std::string& selected_address);

// The choices: the installed printers (with their addresses), plus "Configured printer ({ip})"
// when the status names an address that none of them has.
std::vector<CounterPrinterChoice> counter_printer_choices(const std::vector<CounterPrinterChoice>& installed,
                                                          const Json& status);

class CounterStatusController : public std::enable_shared_from_this<CounterStatusController> {
 public:
  // Makes the controller and starts its first, non-live load. `changed` is called on the UI
  // thread after every change of the display.
  static std::shared_ptr<CounterStatusController> create(CounterTabServices services, std::shared_ptr<UiThread> ui,
                                                         std::shared_ptr<WorkerLauncher> workers,
                                                         std::function<void()> changed);

  void refresh(bool live = true);
  void report_now();
  void start_service();
  void set_visible(bool visible);
  void close();
  // The user picked a caption in the drop-down.
  void select_caption(const std::string& caption);

  const CounterTabDisplay& display() const { return display_; }
  const std::vector<CounterPrinterChoice>& choices() const { return choices_; }
  const std::string& selected_printer() const { return selected_; }
  const Json& last_status() const { return last_status_; }
  bool closed() const { return closed_; }
  bool poll_in_flight() const { return poll_in_flight_; }
  bool report_in_flight() const { return report_in_flight_; }
  bool start_in_flight() const { return start_in_flight_; }
  int poll_generation() const { return generation_; }

  CounterStatusController(CounterTabServices services, std::shared_ptr<UiThread> ui,
                          std::shared_ptr<WorkerLauncher> workers, std::function<void()> changed);

 private:
  struct LoadResult {
    bool failed = true;
    bool live = false;
    Json status;
    std::optional<std::vector<CounterPrinterChoice>> printers;
  };

  static LoadResult load(const CounterTabServices& services, bool live, const std::string& printer_name);
  // Starts `work` on a worker; when no worker can start, runs `failed` at once.
  void launch(const char* name, std::function<void()> work, const std::function<void()>& failed);
  void finish_poll(LoadResult result);
  void finish_report(bool failed, const Json& result);
  void finish_start(bool failed, const ActionResult& result);
  void apply_status(const Json& status);
  void update_choices(const Json& status);
  void schedule_poll();
  const CounterPrinterChoice* selected_choice() const;
  void notify();

  CounterTabServices services_;
  std::shared_ptr<UiThread> ui_;
  std::shared_ptr<WorkerLauncher> workers_;
  std::function<void()> changed_;
  CounterTabDisplay display_;

  std::vector<CounterPrinterChoice> installed_;
  std::vector<CounterPrinterChoice> choices_;
  std::string selected_;
  Json last_status_ = Json::object();
  std::string report_printer_;
  bool poll_in_flight_ = false;
  bool report_in_flight_ = false;
  bool start_in_flight_ = false;
  bool report_allowed_ = false;
  bool start_allowed_ = false;
  bool last_live_ = false;
  bool visible_ = true;
  bool closed_ = false;
  int generation_ = 0;
  std::optional<int> armed_generation_;
};

}  // namespace quorvan
