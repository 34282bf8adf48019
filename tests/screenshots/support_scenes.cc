// Scenes of the support tools window, its counter tab and its quick-fix dialogs.
#include <QMessageBox>

#include <gmock/gmock.h>

#include "support/mock_service_facade.h"
#include "support/manual_ui_thread.h"
#include "ui/counter_status_tab.h"
#include "ui/quick_fix_dialogs.h"
#include "ui/screenshot_scenes.h"
#include "ui/support_tools_window.h"

namespace quorvan {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::Throw;

// Builds the support tools window over a mocked service and stubbed tools, lets its first load
// finish, and returns it for a screenshot. Scenes choose a tab and either a status for the service
// to answer or no status, in which case the call throws and the given service state is what
// remains to show. The clock, time zone and printer list are fixed so that pictures are
// repeatable. These dialog overrides return at once with a refusal or no choice, so nothing can
// block waiting for a user. The quick-fix scenes skip the window and construct their dialog
// directly.
class NoDialogs : public SupportDialogs {
 public:
  void show_info(const std::string&, const std::string&) override {}
  void show_error(const std::string&, const std::string&) override {}
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
  std::optional<std::string> choose_printer(const std::vector<std::string>&) override { return std::nullopt; }
  std::optional<std::string> choose_device(const std::vector<PrinterDevice>&) override { return std::nullopt; }
};

// Returns a fresh value on each call, so a scene may edit its own copy. The numbers agree with
// each other: 40012 black and white plus 12328 color gives the total of 52340. The fault list is
// present but empty, which differs from the key being absent.
Json configured_status() {
  return Json{{"service_state", "running"},
              {"configured", true},
              {"reporting", false},
              {"printer_ip", "192.168.1.40"},
              {"model", "RICOH IM C3000"},
              {"serial_number", "3100R812345"},
              {"machine_code", "QA-1042"},
              {"latest_counters", {{"total", 52340}, {"black_and_white", 40012}, {"color", 12328}}},
              {"reading_at", "2026-03-05T08:30:00Z"},
              {"last_attempt_at", "2026-03-05T08:30:00Z"},
              {"last_success_at", "2026-03-05T08:30:00Z"},
              {"result_code", "success"},
              {"message", "Counters reported to the machine center."},
              {"next_scheduled_report", "2026-03-06T09:00:00"},
              {"toner_percent", {{"cyan", 72}, {"magenta", 64}, {"yellow", 81}, {"black", 40}}},
              {"device_faults", Json::array()}};
}

// A window whose service answers `status` (or is unreachable, with the manager saying `state`),
// settled so that the first load is shown.
std::unique_ptr<SupportToolsWindow> window_scene(SceneKeep& keep, const std::string& tab, std::optional<Json> status,
                                      ServiceState state = ServiceState::running) {
  // NiceMock keeps quiet about calls that have no expectation, and ON_CALL sets only a default
  // answer, so a scene does not depend on how often the window asks.
  auto facade = std::make_shared<NiceMock<MockServiceFacade>>();
  if (status) {
    ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Return(*status));
  } else {
    // With no status, each counter query fails with the service-unavailable error, as it would
    // with nothing listening.
    ON_CALL(*facade, get_counter_status(_, _, _)).WillByDefault(Throw(ServiceIpcError(SERVICE_UNAVAILABLE_MESSAGE)));
  }
  auto ui = std::make_shared<ManualUiThread>();
  auto workers = std::make_shared<ManualWorkers>();
  // Only the window is returned, so the mock and both queues are stored in keep to last as long as
  // the scene.
  keep.push_back(facade);
  keep.push_back(ui);
  keep.push_back(workers);
  SupportToolsWindowServices services;
  services.ui = ui;
  services.workers = workers;
  services.dialogs = std::make_shared<NoDialogs>();
  services.tools.facade = facade;
  // The tool callbacks return empty results immediately; no repair, ping or network scan takes
  // place.
  services.tools.request_repair = [](const std::string&, const std::string&) { return ActionResult{}; };
  services.tools.ping = [](const std::string&) { return RepairOutcome{}; };
  services.tools.scan_network = [] { return std::vector<PrinterDevice>{}; };
  services.tools.list_printers = [] { return std::vector<InstalledPrinter>{}; };
  services.counter.facade = facade;
  // Captures the state by value, because the parameter is gone by the time the window calls this.
  // The timeout argument is ignored.
  services.counter.service_status = [state](double) { return state; };
  services.counter.list_printers = [] {
    return std::vector<InstalledPrinter>{{"Office MFP", "RICOH IM C3000 PCL 6", "socket://192.168.1.40:9100", ""},
                                         {"Reception", "Generic PCL", "socket://192.168.1.41:9100", ""}};
  };
  // Not a stub: it forwards to the program's own printer_address function, so addresses are worked
  // out from the port strings above.
  services.counter.printer_address = [](const InstalledPrinter& printer) { return printer_address(printer); };
  services.counter.start_service = [](double) { return ActionResult{}; };
  // Fixed at 11:00 UTC on 5 March 2026, which is 12:00 in Berlin and two and a half hours after
  // the 08:30 UTC reading in configured_status.
  services.counter.now = [] {
    return SystemTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours(11));
  };
  services.counter.zone = named_time_zone("Europe/Berlin");
  auto window = std::make_unique<SupportToolsWindow>(tab, services);
  // A worker task may queue UI work and the reverse, so both queues run until a round finds
  // nothing in either. The sum makes the order of the two calls unimportant. The cap of 20 rounds
  // keeps a task that requeues itself from hanging the scene.
  for (int round = 0; round < 20; ++round)
    if (workers->run_all() + ui->run_pending() == 0) break;
  return window;
}

}  // namespace
}  // namespace quorvan

using namespace quorvan;

QUORVAN_SCREENSHOT_SCENE(support_tools_print_640, 640, 700) {
  auto window = window_scene(keep, "print", configured_status());
  // The UI queue is not drained after window_scene returns, so the picture shows what these calls
  // change directly.
  window->controller().log("Restarting Print Spooler service...", SUPPORT_BLUE);
  window->controller().log("Print Spooler restarted successfully.", SUPPORT_GREEN);
  window->controller().toggle_log();
  return window;
}

QUORVAN_SCREENSHOT_SCENE(support_tools_scan_640, 640, 700) { return window_scene(keep, "scan", configured_status()); }

QUORVAN_SCREENSHOT_SCENE(support_tools_counter_configured_640, 640, 700) {
  return window_scene(keep, "counter", configured_status());
}

QUORVAN_SCREENSHOT_SCENE(support_tools_counter_not_configured_640, 640, 700) {
  Json status = configured_status();
  status["configured"] = false;
  status["printer_ip"] = "";
  // The counters stay as an empty object while the toner and fault keys are removed below, so the
  // tab is drawn with both empty and absent data.
  status["latest_counters"] = Json::object();
  status["result_code"] = "not_configured";
  status.erase("toner_percent");
  status.erase("device_faults");
  return window_scene(keep, "counter", status);
}

QUORVAN_SCREENSHOT_SCENE(support_tools_counter_service_stopped_640, 640, 700) {
  // The query throws and the manager reports stopped, which lets the tab tell a stopped service
  // from one that runs but does not answer.
  return window_scene(keep, "counter", std::nullopt, ServiceState::stopped);
}

QUORVAN_SCREENSHOT_SCENE(support_tools_quick_fix_select_printer, 420, 260) {
  return std::make_unique<PrinterSelectDialog>(std::vector<std::string>{"Office MFP", "Reception", "Warehouse"});
}

QUORVAN_SCREENSHOT_SCENE(support_tools_quick_fix_still_not_working, 520, 240) {
  // Constructed as an object instead of through the static question helper, which would block
  // until someone answered.
  auto box = std::make_unique<QMessageBox>(
      QMessageBox::Question, "Still not working?",
      "The print queue was repaired.\n\nTry a print. If it still fails:\nRemove and reinstall this printer and its "
      "driver? Shared or Windows-managed drivers will be kept.",
      QMessageBox::Yes | QMessageBox::No);
  return box;
}

QUORVAN_SCREENSHOT_SCENE(support_tools_device_picker, 520, 330) {
  return std::make_unique<SupportDevicePicker>(std::vector<PrinterDevice>{
      {"192.168.1.40", "Ricoh", "IM C3000", "SNMP", std::nullopt},
      {"192.168.1.41", "Canon", "iR-ADV C5535", "Port 9100", std::nullopt},
      {"192.168.1.52", "HP", "LaserJet M404", "", std::nullopt}});
}
