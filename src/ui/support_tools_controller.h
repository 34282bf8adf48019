#pragma once

// The logic of the support tools window: which tab is shown, the repair cards (elevated
// repairs), ping and network discovery on the print tab, the activity log and the guided quick
// fixes of an installed printer. Results of work started on a tab are dropped once another tab
// is shown. It owns the window's display state; the widgets render it and forward clicks.
// Everything but the workers runs on the UI thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/provisioning/installed_printers.h"
#include "core/scanner/printer_identity.h"
#include "core/provisioning/troubleshooting.h"
#include "service/elevated_actions.h"
#include "core/ipc/service_ipc.h"
#include "ui/ui_thread.h"

namespace quorvan {

// Colours of log lines and buttons.
inline constexpr const char* SUPPORT_TEXT_PRIMARY = "#F1F3F5";
inline constexpr const char* SUPPORT_BLUE = "#087FF5";
inline constexpr const char* SUPPORT_GREEN = "#2DA44E";
inline constexpr const char* SUPPORT_ORANGE = "#F0883E";
inline constexpr const char* SUPPORT_RED = "#F85149";

inline constexpr const char* SUPPORT_WELCOME_LINE = "Welcome to Quorvan Support Tools. Select a tab above to begin.";
inline constexpr const char* PRINTER_REPAIR_TITLE = "Printer repair";
inline constexpr const char* PRINTER_SERVICE_UNREACHABLE_MESSAGE =
    "Could not contact the printer service. Check that the Quorvan service and Print Spooler are running.";
inline constexpr const char* DEFAULT_PRINTER_RESTORE_NOTE = " Select your default printer again in Windows Settings.";
inline constexpr const char* SCAN_BUTTON_TEXT = "🔍 Scan Network";
inline constexpr const char* PING_BUTTON_TEXT = "Ping IP";

// The normalised tab word: one of the five valid tabs, "print" for anything else.
std::string normalize_support_tab(const std::string& tab);

// What the window needs from the rest of the system; create_default fills in the machine's own.
struct SupportToolsServices {
  std::shared_ptr<const ServiceFacade> facade;
  std::function<ActionResult(const std::string& action, const std::string& argument)> request_repair;
  std::function<RepairOutcome(const std::string& ip)> ping;
  std::function<std::vector<PrinterDevice>()> scan_network;  // the local subnet
  // Every local printer, not only this program's own.
  std::function<std::vector<InstalledPrinter>()> list_printers;
  // The user's default printer ("" for none) and making a printer the default; both may throw.
  std::function<std::string()> default_printer;
  std::function<void(const std::string& name)> set_default_printer;

  static SupportToolsServices create_default(std::shared_ptr<const ServiceFacade> facade);
};

// Modal questions of the window. Called on the UI thread; each returns once answered.
class SupportDialogs {
 public:
  virtual ~SupportDialogs() = default;
  virtual void show_info(const std::string& title, const std::string& message) = 0;
  virtual void show_error(const std::string& title, const std::string& message) = 0;
  virtual bool ask_yes_no(const std::string& title, const std::string& question) = 0;
  // "Select printer to fix": the chosen name, or nothing when cancelled.
  virtual std::optional<std::string> choose_printer(const std::vector<std::string>& names) = 0;
  // The device picker: the chosen address, or nothing when cancelled.
  virtual std::optional<std::string> choose_device(const std::vector<PrinterDevice>& devices) = 0;
};

struct SupportLogLine {
  std::string text;
  std::string colour;
};

// The look of a repair card's button.
struct CardState {
  enum class Mode { normal, loading, success } mode = Mode::normal;
  std::string text;  // "Working..." while loading, "✓ Completed" after success, else the card's own
};

struct SupportToolsDisplay {
  std::string tab = "print";
  std::map<std::string, CardState> cards;  // by repair action
  std::string address;                     // the print tab's address entry
  std::string ping_text = PING_BUTTON_TEXT;
  bool ping_enabled = true;
  std::string scan_text = SCAN_BUTTON_TEXT;
  bool scan_enabled = true;
  bool log_expanded = false;
  std::vector<SupportLogLine> log = {{SUPPORT_WELCOME_LINE, SUPPORT_TEXT_PRIMARY}};
};

// How the controller tells the widgets what changed. Called on the UI thread.
class SupportToolsView {
 public:
  virtual ~SupportToolsView() = default;
  // The content must be rebuilt for display().tab (the previous tab's widgets, including an
  // open counter tab, are closed and destroyed).
  virtual void tab_changed() = 0;
  // Card, button, entry or log-toggle state changed.
  virtual void state_changed() = 0;
  virtual void line_logged(const SupportLogLine& line) = 0;
};

class SupportToolsController : public std::enable_shared_from_this<SupportToolsController> {
 public:
  SupportToolsController(SupportToolsServices services, std::shared_ptr<UiThread> ui,
                         std::shared_ptr<WorkerLauncher> workers, SupportDialogs& dialogs);

  void set_view(SupportToolsView* view) { view_ = view; }

  // Shows a tab; "fix-print" and "fix-scan" also start a quick fix 100 ms later (ignored while a
  // quick fix is busy). Ignored once closed.
  void show_tab(const std::string& tab);
  void run_repair(const std::string& action);
  void ping();
  void discover();
  void set_address(const std::string& text) { display_.address = text; }
  void toggle_log();
  void log(const std::string& text, const std::string& colour = SUPPORT_TEXT_PRIMARY);
  // Marks the window closed: later results are dropped and the quick-fix polling stops.
  void close();

  const SupportToolsDisplay& display() const { return display_; }
  bool closed() const { return closed_; }
  bool quick_fix_busy() const { return quick_fix_busy_; }
  int generation() const { return generation_; }
  bool repair_in_flight(const std::string& action) const;

 private:
  // Claims under the lock shared with the workers.
  struct InFlight {
    std::mutex mutex;
    std::set<std::string> repairs;
    bool ping = false;
    bool discovery = false;
    std::uint64_t token_counter = 0;
    std::map<std::string, std::uint64_t> latest;
  };
  struct Ticket {
    std::string key;
    std::uint64_t token;
    int generation;
    std::string tab;
  };

  Ticket take_ticket(const std::string& key);
  bool still_current(const Ticket& ticket) const;
  void launch(const char* name, std::function<void()> work, const std::function<void()>& failed);
  void post_finish(std::function<void(SupportToolsController&)> finish);
  void changed();

  void finish_repair(const Ticket& ticket, const std::string& action, const ActionResult& result);
  void finish_ping(const Ticket& ticket, const RepairOutcome& outcome);
  void finish_discovery(const Ticket& ticket, bool failed, const std::vector<PrinterDevice>& devices);

  void start_quick_fix(const std::string& kind);
  void quick_fix_printers(const std::string& kind, bool failed, const std::vector<InstalledPrinter>& printers);
  void repair_printer(const std::string& name, const std::string& kind, const std::string& shown_name = "");
  void finish_printer_repair(const std::string& name, const std::string& kind, bool failed,
                             const PrinterAutomationResult& result);
  void quick_fix_failed(const std::string& message);
  // Quick-fix results wait in a queue that the UI thread drains every 100 ms.
  void poll_results();

  SupportToolsServices services_;
  std::shared_ptr<UiThread> ui_;
  std::shared_ptr<WorkerLauncher> workers_;
  SupportDialogs& dialogs_;
  SupportToolsView* view_ = nullptr;
  SupportToolsDisplay display_;
  bool closed_ = false;
  bool quick_fix_busy_ = false;
  int generation_ = 0;
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();

  struct ResultQueue {
    std::mutex mutex;
    std::deque<std::function<void(SupportToolsController&)>> items;
  };
  std::shared_ptr<ResultQueue> results_ = std::make_shared<ResultQueue>();
  bool polling_results_ = false;
};

}  // namespace quorvan
