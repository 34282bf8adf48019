/*
 * Keeps the state behind the installed printers tab and refills it from a worker. refresh() has
 * the worker build a Listing of its own and post it to the UI thread, where it replaces the cards,
 * message and statuses in one step, so the members need no lock. Changes end in changed(), which
 * calls the listener. The posted step uses `this`, so the controller must outlive a running
 * refresh.
 */
#include "ui/installed_printers_model.h"

#include <array>
#include <exception>
#include <string_view>

#include "core/canon/ascii_text.h"
#include "ui/setup_run_log.h"

namespace quorvan {

namespace {

std::string provided(const std::string& value) { return value.empty() ? "Not provided by Windows" : value; }

bool is_local_port(const std::string& port) {
  static constexpr std::array<std::string_view, 5> PREFIXES = {"PORTPROMPT:", "FILE:", "USB", "LPT", "COM"};
  // Upper-cased first, so "usb001" matches "USB"; an empty port matches nothing and isn't local.
  const std::string upper = ascii_upper(port);
  for (std::string_view prefix : PREFIXES)
    if (upper.starts_with(prefix)) return true;
  return false;
}

struct Listing {
  std::vector<InstalledPrinterCard> cards;
  std::string message;
};

}  // namespace

std::string installed_printer_address_text(const std::string& port, const std::string& address) {
  // A resolved address wins even on a local port; the port only explains why one is absent.
  if (!address.empty()) return address;
  return is_local_port(port) ? "Not applicable \u2014 local or virtual printer" : "Not available from this Windows port";
}

InstalledPrinterCard installed_printer_card(const InstalledPrinter& printer, const std::string& address) {
  InstalledPrinterCard card;
  card.printer_name = printer.name;
  card.title = printer.shown_name().empty() ? "Unnamed printer" : printer.shown_name();
  card.lines.push_back("Driver: " + provided(printer.driver));
  card.lines.push_back("Port: " + provided(printer.port));
  card.lines.push_back("Address: " + installed_printer_address_text(printer.port, address));
  if (!printer.location.empty()) card.lines.push_back("Location: " + printer.location);
  return card;
}

InstalledPrintersController::InstalledPrintersController(SetupRunHost& host, std::shared_ptr<UiThread> ui,
                                                         std::shared_ptr<WorkerLauncher> workers,
                                                         std::shared_ptr<const SetupRunEnvironment> environment)
    : host_(host), ui_(std::move(ui)), workers_(std::move(workers)), environment_(std::move(environment)) {}

void InstalledPrintersController::refresh() {
  if (refreshing_) return;
  // Set before the worker starts, so a second call returns at the top. The old cards stay until
  // the new listing arrives.
  refreshing_ = true;
  changed();
  auto ui = ui_;
  auto environment = environment_;
  try {
    workers_->start("QuorvanInstalledPrinters", [this, ui, environment] {
      auto listing = std::make_shared<Listing>();
      try {
        for (const InstalledPrinter& printer : environment->list_printers()) {
          std::string address;
          // Caught per printer, so a failed lookup costs one card its address and not the whole
          // list.
          try {
            address = environment->printer_address(printer);
          } catch (const std::exception&) {
            address.clear();
          }
          listing->cards.push_back(installed_printer_card(printer, address));
        }
        listing->message = NO_PRINTERS_MESSAGE;
      } catch (const std::exception&) {
        log_window_warning("Could not list installed printers.");
        // Drops the cards gathered before the failure, so a partial list isn't shown as if it were
        // complete.
        listing->cards.clear();
        listing->message = PRINTERS_UNREADABLE_MESSAGE;
      }
      ui->post([this, listing] {
        cards_ = std::move(listing->cards);
        message_ = std::move(listing->message);
        // Statuses belong to the old cards; one set while the refresh ran is dropped too.
        statuses_.clear();
        refreshing_ = false;
        changed();
      });
    });
  } catch (const std::exception&) {
    // No posted step will come if the worker can't start; left set, the flag would block every
    // later refresh.
    refreshing_ = false;
    changed();
  }
}

std::optional<CardStatus> InstalledPrintersController::card_status(const std::string& printer_name) const {
  auto found = statuses_.find(printer_name);
  if (found == statuses_.end()) return std::nullopt;
  return found->second;
}

void InstalledPrintersController::set_card_status(const std::string& printer_name, const std::string& text, Tone tone) {
  statuses_[printer_name] = CardStatus{text, tone};
  host_.status_update(text, tone);
  changed();
}

void InstalledPrintersController::changed() {
  if (listener_) listener_();
}

}  // namespace quorvan
