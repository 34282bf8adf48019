#pragma once

// The "Installed printers" tab as plain state: one card per printer this system installed, the
// message shown instead of cards, and each card's status line. Widgets render it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/provisioning/installed_printers.h"
#include "ui/setup_run_environment.h"
#include "ui/setup_run_host.h"
#include "ui/ui_thread.h"

namespace quorvan {

inline constexpr const char* CHECKING_PRINTERS_MESSAGE = "Checking printers installed on this PC...";
inline constexpr const char* NO_PRINTERS_MESSAGE =
    "No printers have been installed by Quorvan. Choose Add another printer to enter a setup code.";
inline constexpr const char* PRINTERS_UNREADABLE_MESSAGE =
    "Could not read Windows printers. Check the Print Spooler and click Refresh printers.";

struct InstalledPrinterCard {
  std::string printer_name;         // the queue name the card's actions address
  std::string title;                // the name, or "Unnamed printer"
  std::vector<std::string> lines;   // driver, port, address and, when set, location
  bool operator==(const InstalledPrinterCard&) const = default;
};

// The address line's value: the resolved address, else why there is none.
std::string installed_printer_address_text(const std::string& port, const std::string& address);

InstalledPrinterCard installed_printer_card(const InstalledPrinter& printer, const std::string& address);

struct CardStatus {
  std::string text;
  Tone tone = Tone::secondary;
  bool operator==(const CardStatus&) const = default;
};

// Lists the installed printers on a worker and keeps the cards. UI thread only, except for
// the worker it starts.
class InstalledPrintersController {
 public:
  InstalledPrintersController(SetupRunHost& host, std::shared_ptr<UiThread> ui, std::shared_ptr<WorkerLauncher> workers,
                              std::shared_ptr<const SetupRunEnvironment> environment);

  // Starts one refresh; ignored while one runs.
  void refresh();
  bool refreshing() const { return refreshing_; }

  // The cards, or the message shown when there are none.
  const std::vector<InstalledPrinterCard>& cards() const { return cards_; }
  const std::string& message() const { return message_; }

  // A card's status line, shown once set; cards rebuilt by a refresh start hidden.
  std::optional<CardStatus> card_status(const std::string& printer_name) const;
  // Sets the line of that printer and routes the text through the window's status.
  void set_card_status(const std::string& printer_name, const std::string& text, Tone tone);

  // Called on the UI thread after the cards, a status line or the refresh flag changed.
  void set_listener(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  void changed();

  SetupRunHost& host_;
  std::shared_ptr<UiThread> ui_;
  std::shared_ptr<WorkerLauncher> workers_;
  std::shared_ptr<const SetupRunEnvironment> environment_;
  bool refreshing_ = false;
  std::vector<InstalledPrinterCard> cards_;
  std::string message_ = CHECKING_PRINTERS_MESSAGE;
  std::map<std::string, CardStatus> statuses_;
  std::function<void()> listener_;
};

}  // namespace quorvan
