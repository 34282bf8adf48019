/*
 * Turns clicks in the support window into background work and folds the outcome back into the
 * display state. Repairs, ping and discovery claim a slot under a shared lock, take a ticket, run
 * on a worker and post their finish to the UI thread, where a stale ticket drops it. Quick fixes
 * go another way: their workers put closures in a result queue that a repeating UI timer drains,
 * and a closure may ask the user and start the next step. Workers share the claims and the queue
 * by shared pointer, so they can finish after the controller is gone.
 */
#include "ui/support_tools_controller.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "core/scanner/network_scan.h"
#include "core/unicode_text.h"
#include "platform/default_printer.h"
#include "desktop/support_tools_instance.h"
#include "ui/support_tools_guides.h"

namespace quorvan {
namespace {

constexpr std::chrono::milliseconds QUICK_FIX_DELAY{100};
constexpr std::chrono::milliseconds RESULT_POLL_INTERVAL{100};

// Each pair splits failure by stage: NOT_STARTED when no worker could be launched, NOT_COMPLETED
// when the call threw in the worker or, for repair and ping, came back without a message.
constexpr const char* ADMIN_NOT_COMPLETED = "The administrator request could not be completed.";
constexpr const char* ADMIN_NOT_STARTED = "The administrator request could not be started.";
constexpr const char* PING_NOT_COMPLETED = "The printer ping could not be completed.";
constexpr const char* PING_NOT_STARTED = "The printer ping could not be started.";
constexpr const char* SCAN_NOT_COMPLETED = "The network scan could not be completed.";
constexpr const char* SCAN_NOT_STARTED = "The network scan could not be started.";
constexpr const char* QUICK_FIX_NOT_STARTED = "Could not start printer repair.";

std::map<std::string, CardState> normal_cards() {
  std::map<std::string, CardState> cards;
  for (const auto& card : ACTION_CARDS)
    cards[std::string(card.action)] = {CardState::Mode::normal, std::string(card.button)};
  return cards;
}

std::string or_default(const std::string& text, const char* fallback) { return text.empty() ? fallback : text; }

}  // namespace

std::string normalize_support_tab(const std::string& tab) {
  for (auto valid : SupportToolsInstance::VALID_TABS)
    if (valid == tab) return tab;
  return "print";
}

// The functions set here are called from worker lambdas, so a replacement must cope with running
// off the UI thread.
SupportToolsServices SupportToolsServices::create_default(std::shared_ptr<const ServiceFacade> facade) {
  SupportToolsServices services;
  services.facade = std::move(facade);
  services.request_repair = [](const std::string& action, const std::string& argument) {
    return request_elevated_repair(action, argument);
  };
  services.ping = [](const std::string& ip) { return ping_printer(ip); };
  services.scan_network = [] { return scan_network_for_printers("", 1.5); };
  services.list_printers = [] { return list_installed_printers(false); };
  services.default_printer = [] { return current_default_printer(); };
  services.set_default_printer = [](const std::string& name) { set_current_default_printer(name); };
  return services;
}

SupportToolsController::SupportToolsController(SupportToolsServices services, std::shared_ptr<UiThread> ui,
                                               std::shared_ptr<WorkerLauncher> workers, SupportDialogs& dialogs)
    : services_(std::move(services)), ui_(std::move(ui)), workers_(std::move(workers)), dialogs_(dialogs) {
  display_.cards = normal_cards();
}

void SupportToolsController::changed() {
  if (view_) view_->state_changed();
}

// The view gets a reference into the log vector. A later push can move the elements, so a view
// that keeps the line must copy it.
void SupportToolsController::log(const std::string& text, const std::string& colour) {
  display_.log.push_back({text, colour});
  if (view_) view_->line_logged(display_.log.back());
}

void SupportToolsController::toggle_log() {
  display_.log_expanded = !display_.log_expanded;
  changed();
}

bool SupportToolsController::repair_in_flight(const std::string& action) const {
  std::lock_guard lock(in_flight_->mutex);
  return in_flight_->repairs.count(action) > 0;
}

// Showing a tab, even the current one again, starts a new generation: buttons go back to normal
// and earlier tickets become stale. The claims in in_flight_ stay, so a job still running keeps a
// second one of its kind from starting.
void SupportToolsController::show_tab(const std::string& requested) {
  if (closed_) return;
  std::string tab = requested;
  std::string quick_fix;
  if (tab == "fix-print" || tab == "fix-scan") {
    if (quick_fix_busy_) return;
    // Dropping the four characters of "fix-" leaves both the tab and the kind of repair:
    // "fix-scan" becomes "scan".
    quick_fix = tab.substr(4);
    tab = quick_fix;
  }
  tab = normalize_support_tab(tab);
  ++generation_;
  display_.tab = tab;
  display_.cards = normal_cards();
  display_.ping_text = PING_BUTTON_TEXT;
  display_.ping_enabled = true;
  display_.scan_text = SCAN_BUTTON_TEXT;
  display_.scan_enabled = true;
  if (view_) view_->tab_changed();
  if (!quick_fix.empty()) {
    // Set before the delay, not when the fix starts, so a second quick-fix request within the 100
    // ms is refused.
    quick_fix_busy_ = true;
    auto weak = weak_from_this();
    ui_->post_after(QUICK_FIX_DELAY, [weak, quick_fix] {
      if (auto self = weak.lock(); self && !self->closed_) self->start_quick_fix(quick_fix);
    });
  }
}

void SupportToolsController::close() {
  closed_ = true;
  ++generation_;
}

// One counter serves all keys. If ping takes 1 and discovery 2, a second ping takes 3 and
// latest["ping"] moves from 1 to 3, which makes the first ping's ticket stale.
SupportToolsController::Ticket SupportToolsController::take_ticket(const std::string& key) {
  // Called with the in-flight lock held.
  std::uint64_t token = ++in_flight_->token_counter;
  in_flight_->latest[key] = token;
  return {key, token, generation_, display_.tab};
}

bool SupportToolsController::still_current(const Ticket& ticket) const {
  if (closed_ || ticket.generation != generation_ || ticket.tab != display_.tab) return false;
  std::lock_guard lock(in_flight_->mutex);
  // Workers release their claim before posting their finish, so a new click can start a second run
  // in between. The first run's token then differs from the latest one, and its finish leaves the
  // second run's button alone.
  auto it = in_flight_->latest.find(ticket.key);
  return it != in_flight_->latest.end() && it->second == ticket.token;
}

// If the worker cannot be started, failed runs before launch returns, on the caller's thread. That
// is why the failed lambdas may capture locals by reference, while work, which can outlast the
// call, must hold its own copies.
void SupportToolsController::launch(const char* name, std::function<void()> work,
                                    const std::function<void()>& failed) {
  try {
    workers_->start(name, std::move(work));
  } catch (const std::exception&) {
    failed();
  }
}

void SupportToolsController::post_finish(std::function<void(SupportToolsController&)> finish) {
  auto weak = weak_from_this();
  ui_->post([weak, finish = std::move(finish)] {
    if (auto self = weak.lock()) finish(*self);
  });
}

// ------------------------------------------------------------------ repairs

void SupportToolsController::run_repair(const std::string& action) {
  // An unknown action stops here, which is why finish_repair can use its own lookup without a null
  // check.
  const ActionCardSpec* card = find_action_card(action);
  if (closed_ || !card) return;
  // Checked before logging so that a repeated click adds no line. The insert below is what makes
  // the claim.
  if (repair_in_flight(action)) return;
  log(std::string(card->log_line), SUPPORT_BLUE);
  Ticket ticket;
  {
    std::lock_guard lock(in_flight_->mutex);
    if (!in_flight_->repairs.insert(action).second) return;
    // Each action has its own key, so different repairs can run side by side without making each
    // other's tickets stale.
    ticket = take_ticket("repair:" + action);
  }
  display_.cards[action] = {CardState::Mode::loading, "Working..."};
  changed();
  // Copied out of the controller so that the worker can release the claim without touching the
  // controller.
  auto in_flight = in_flight_;
  auto release = [in_flight, action] {
    std::lock_guard lock(in_flight->mutex);
    in_flight->repairs.erase(action);
  };
  auto weak = weak_from_this();
  auto ui = ui_;
  launch(
      "QuorvanRepair",
      [request = services_.request_repair, action, release, ticket, weak, ui] {
        ActionResult result;
        // A standard exception becomes a failed result, so the release and the post below still
        // run and the card does not stay on "Working...".
        try {
          result = request(action, "");
        } catch (const std::exception&) {
          result = {false, "launch_failed", ADMIN_NOT_COMPLETED};
        }
        // Released here and not in finish_repair, which may be dropped as stale or never run; the
        // action would then stay blocked.
        release();
        ui->post([weak, ticket, action, result] {
          if (auto self = weak.lock()) self->finish_repair(ticket, action, result);
        });
      },
      [&] {
        release();
        if (const ActionCardSpec* definition = find_action_card(action))
          display_.cards[action] = {CardState::Mode::normal, std::string(definition->button)};
        log(ADMIN_NOT_STARTED, SUPPORT_RED);
        changed();
      });
}

void SupportToolsController::finish_repair(const Ticket& ticket, const std::string& action,
                                           const ActionResult& result) {
  if (!still_current(ticket)) return;
  if (result.success) {
    display_.cards[action] = {CardState::Mode::success, "✓ Completed"};
    log(result.message, SUPPORT_GREEN);
  } else {
    display_.cards[action] = {CardState::Mode::normal, std::string(find_action_card(action)->button)};
    log(or_default(result.message, ADMIN_NOT_COMPLETED), result.result_code == "cancelled" ? SUPPORT_ORANGE : SUPPORT_RED);
  }
  changed();
}

// ------------------------------------------------------------------ ping

void SupportToolsController::ping() {
  if (closed_) return;
  Ticket ticket;
  {
    std::lock_guard lock(in_flight_->mutex);
    // One claim covers all pings, whatever the address, so another address has to wait until the
    // running ping has returned.
    if (in_flight_->ping) return;
    in_flight_->ping = true;
  }
  auto in_flight = in_flight_;
  auto release = [in_flight] {
    std::lock_guard lock(in_flight->mutex);
    in_flight->ping = false;
  };
  std::string ip = strip_unicode_space(display_.address);
  if (ip.empty()) {
    // The claim was taken before the address was read, so this early exit has to give it back or
    // later pings would be refused.
    release();
    log("Please enter an IP address.", SUPPORT_ORANGE);
    return;
  }
  {
    std::lock_guard lock(in_flight_->mutex);
    ticket = take_ticket("ping");
  }
  display_.ping_text = "Pinging...";
  display_.ping_enabled = false;
  changed();
  log("Pinging " + ip + "...", SUPPORT_BLUE);
  auto weak = weak_from_this();
  auto ui = ui_;
  launch(
      "QuorvanPing",
      [ping = services_.ping, ip, release, ticket, weak, ui] {
        RepairOutcome outcome;
        try {
          outcome = ping(ip);
        } catch (const std::exception&) {
          outcome = {false, PING_NOT_COMPLETED};
        }
        release();
        ui->post([weak, ticket, outcome] {
          if (auto self = weak.lock()) self->finish_ping(ticket, outcome);
        });
      },
      [&] {
        release();
        display_.ping_text = PING_BUTTON_TEXT;
        display_.ping_enabled = true;
        log(PING_NOT_STARTED, SUPPORT_RED);
        changed();
      });
}

void SupportToolsController::finish_ping(const Ticket& ticket, const RepairOutcome& outcome) {
  if (!still_current(ticket)) return;
  display_.ping_text = PING_BUTTON_TEXT;
  display_.ping_enabled = true;
  changed();
  log(or_default(outcome.message, PING_NOT_COMPLETED), outcome.success ? SUPPORT_GREEN : SUPPORT_RED);
}

// ------------------------------------------------------------------ discovery

void SupportToolsController::discover() {
  if (closed_) return;
  Ticket ticket;
  {
    std::lock_guard lock(in_flight_->mutex);
    if (in_flight_->discovery) return;
    in_flight_->discovery = true;
    ticket = take_ticket("discovery");
  }
  auto in_flight = in_flight_;
  auto release = [in_flight] {
    std::lock_guard lock(in_flight->mutex);
    in_flight->discovery = false;
  };
  display_.scan_text = "Scanning...";
  display_.scan_enabled = false;
  changed();
  log("Scanning network for printers on Port 9100 / SNMP...", SUPPORT_BLUE);
  auto weak = weak_from_this();
  auto ui = ui_;
  launch(
      "QuorvanDiscovery",
      [scan = services_.scan_network, release, ticket, weak, ui] {
        // Kept apart from the list, since a scan that threw and a scan that found nothing are
        // reported differently.
        bool failed = false;
        std::vector<PrinterDevice> devices;
        try {
          devices = scan();
        } catch (const std::exception&) {
          failed = true;
        }
        release();
        ui->post([weak, ticket, failed, devices = std::move(devices)] {
          if (auto self = weak.lock()) self->finish_discovery(ticket, failed, devices);
        });
      },
      [&] {
        release();
        display_.scan_text = SCAN_BUTTON_TEXT;
        display_.scan_enabled = true;
        log(SCAN_NOT_STARTED, SUPPORT_RED);
        changed();
      });
}

void SupportToolsController::finish_discovery(const Ticket& ticket, bool failed,
                                              const std::vector<PrinterDevice>& devices) {
  if (!still_current(ticket)) return;
  // The button is reset before the picker can open, because choose_device returns only once the
  // user has answered.
  display_.scan_text = SCAN_BUTTON_TEXT;
  display_.scan_enabled = true;
  changed();
  if (failed) {
    log(SCAN_NOT_COMPLETED, SUPPORT_RED);
  } else if (devices.empty()) {
    log("No printers detected automatically.", SUPPORT_ORANGE);
  } else if (devices.size() == 1) {
    const PrinterDevice& device = devices.front();
    display_.address = device.ip;
    changed();
    log("Auto-selected " + or_default(device.brand, "Unknown") + " " + or_default(device.model, "Unknown Model") +
            " at " + device.ip,
        SUPPORT_GREEN);
  } else {
    log("Found " + std::to_string(devices.size()) + " printers. Opening device picker...", SUPPORT_BLUE);
    std::optional<std::string> chosen = dialogs_.choose_device(devices);
    // The window can be closed while the picker is open; a choice made then is ignored.
    if (closed_) return;
    if (chosen) {
      display_.address = *chosen;
      changed();
      log("Selected IP: " + *chosen, SUPPORT_GREEN);
    } else {
      log("Scan selection cancelled.", SUPPORT_ORANGE);
    }
  }
}

// ------------------------------------------------------------------ quick fixes

void SupportToolsController::poll_results() {
  // Cleared first, so that a handler below which starts more work can schedule the next drain
  // itself.
  polling_results_ = false;
  if (closed_) return;
  std::deque<std::function<void(SupportToolsController&)>> ready;
  {
    std::lock_guard lock(results_->mutex);
    // Swapping empties the shared queue under one short lock. The handlers then run unlocked, so
    // workers can queue results while a dialog is open.
    ready.swap(results_->items);
  }
  for (auto& result : ready) {
    if (closed_) return;
    result(*this);
  }
  // Keeps at most one timer pending. When quick_fix_printers starts a repair, repair_printer calls
  // poll_results from inside the loop above and that nested call sets the timer; the flag then
  // stops this outer call from adding a second one.
  if (quick_fix_busy_ && !closed_ && !polling_results_) {
    polling_results_ = true;
    auto weak = weak_from_this();
    ui_->post_after(RESULT_POLL_INTERVAL, [weak] {
      if (auto self = weak.lock()) self->poll_results();
    });
  }
}

void SupportToolsController::quick_fix_failed(const std::string& message) {
  // Cleared before the dialog, which returns only once answered, so polling and new requests see
  // the fix as ended in the meantime.
  quick_fix_busy_ = false;
  log(message, SUPPORT_RED);
  dialogs_.show_error(PRINTER_REPAIR_TITLE, message);
}

void SupportToolsController::start_quick_fix(const std::string& kind) {
  if (!display_.log_expanded) toggle_log();
  log("Loading installed printers...", SUPPORT_BLUE);
  // The worker shares ownership of the queue, so it can still deliver its result after the
  // controller is gone; nobody runs it then.
  auto results = results_;
  launch(
      "QuorvanQuickFix",
      [list = services_.list_printers, kind, results] {
        bool failed = false;
        std::vector<InstalledPrinter> printers;
        try {
          printers = list();
        } catch (const std::exception&) {
          failed = true;
        }
        std::lock_guard lock(results->mutex);
        // The handler gets the controller only when the UI thread drains the queue. It carries no
        // ticket: showing another tab does not drop a quick fix, closing the window does.
        results->items.push_back([kind, failed, printers = std::move(printers)](SupportToolsController& self) {
          self.quick_fix_printers(kind, failed, printers);
        });
      },
      [&] {
        quick_fix_busy_ = false;
        log(QUICK_FIX_NOT_STARTED, SUPPORT_RED);
      });
  // After a failed launch the busy flag is already false and no polling begins. Otherwise the
  // first drain runs at once and sets the timer if the fix is still busy.
  if (quick_fix_busy_ && !polling_results_) poll_results();
}

// Unless the window is closed, each way out must clear quick_fix_busy_ or go on to repair_printer.
// Otherwise polling would go on and later quick fixes would be refused.
void SupportToolsController::quick_fix_printers(const std::string& kind, bool failed,
                                                const std::vector<InstalledPrinter>& printers) {
  if (failed) {
    quick_fix_failed(PRINTER_SERVICE_UNREACHABLE_MESSAGE);
    return;
  }
  if (printers.empty()) {
    quick_fix_busy_ = false;
    dialogs_.show_info(PRINTER_REPAIR_TITLE, "No local printers are installed. Set up a printer in the Deskwright first.");
    return;
  }
  if (printers.size() == 1) {
    repair_printer(printers.front().name, kind, printers.front().shown_name());
    return;
  }
  // People pick by the name they know; the repair goes to the queue behind it.
  std::vector<std::string> names;
  for (const auto& printer : printers) names.push_back(printer.shown_name());
  std::optional<std::string> chosen = dialogs_.choose_printer(names);
  if (closed_) return;
  // A cancelled dialog and a name that is not in the list both give names.end(), which ends the
  // fix.
  auto picked = chosen ? std::find(names.begin(), names.end(), *chosen) : names.end();
  if (picked == names.end()) {
    quick_fix_busy_ = false;
    return;
  }
  // names was filled in the order of printers, so the position found is also the printer's index:
  // with names {"Office", "Hall"}, choosing "Hall" gives 1 and so printers[1].
  const InstalledPrinter& printer = printers[static_cast<std::size_t>(picked - names.begin())];
  repair_printer(printer.name, kind, printer.shown_name());
}

// name selects the queue, while shown_name only words the log line. The follow-up repair leaves it
// empty, so that line shows the queue name.
void SupportToolsController::repair_printer(const std::string& name, const std::string& kind,
                                            const std::string& shown_name) {
  log("Checking and repairing " + kind + ": " + (shown_name.empty() ? name : shown_name) + "...", SUPPORT_BLUE);
  auto results = results_;
  launch(
      "QuorvanQuickFix",
      [services = services_, name, kind, results] {
        bool failed = false;
        PrinterAutomationResult result;
        try {
          bool was_default = false;
          // Asked before the repair, because the repair may change which printer is the default.
          if ((kind == "print" || kind == "reinstall") && services.default_printer) {
            // If the default cannot be read, was_default stays false and no default is set
            // afterwards.
            try {
              was_default = services.default_printer() == name;
            } catch (const std::exception&) {
            }
          }
          result = services.facade->repair_installed_printer(name, kind);
          // Runs whether or not the repair reported success. A failure here only adds a note to
          // the message; the repair's own success flag is kept.
          if (was_default) {
            try {
              services.set_default_printer(name);
            } catch (const std::exception&) {
              result.message += DEFAULT_PRINTER_RESTORE_NOTE;
            }
          }
        } catch (const std::exception&) {
          failed = true;
        }
        std::lock_guard lock(results->mutex);
        results->items.push_back([name, kind, failed, result](SupportToolsController& self) {
          self.finish_printer_repair(name, kind, failed, result);
        });
      },
      [&] {
        quick_fix_busy_ = false;
        log(QUICK_FIX_NOT_STARTED, SUPPORT_RED);
      });
  if (quick_fix_busy_ && !polling_results_) poll_results();
}

void SupportToolsController::finish_printer_repair(const std::string& name, const std::string& kind, bool failed,
                                                   const PrinterAutomationResult& result) {
  if (failed) {
    quick_fix_failed(PRINTER_SERVICE_UNREACHABLE_MESSAGE);
    return;
  }
  log(result.message, result.success ? SUPPORT_GREEN : SUPPORT_ORANGE);
  if (!result.success) {
    quick_fix_busy_ = false;
    dialogs_.show_error(PRINTER_REPAIR_TITLE, result.message);
    return;
  }
  // These two kinds are the last step, so no further question follows. One quick fix runs at most
  // two repairs: print then reinstall, or scan then reset-scan.
  if (kind == "reinstall" || kind == "reset-scan") {
    quick_fix_busy_ = false;
    dialogs_.show_info(PRINTER_REPAIR_TITLE, result.message);
    return;
  }
  bool print = kind == "print";
  std::string question = result.message + "\n\n" + (print ? "Try a print. If it still fails:" : "Try a scan. If it still fails:") +
                         "\n" +
                         (print ? "Remove and reinstall this printer and its driver? Shared or Windows-managed drivers will be kept."
                                : "Set up the scan account, folder and printer destination again using this printer's saved settings?");
  // The busy flag stays set while the question is open, so no other quick fix can begin before the
  // answer.
  bool again = dialogs_.ask_yes_no("Still not working?", question);
  if (closed_) return;
  if (again) repair_printer(name, print ? "reinstall" : "reset-scan");
  else quick_fix_busy_ = false;
}

}  // namespace quorvan
