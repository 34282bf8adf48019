#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "ui/address_book_controller.h"
#include "ui/installed_printers_model.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quorvan {

// The contents of the "Installed printers" tab: heading, "Add another printer", "Refresh
// printers" and one card per installed printer with its "Address book" button and status line.
// Renders InstalledPrintersController and forwards clicks.
class InstalledPrintersPage : public QWidget {
 public:
  InstalledPrintersPage(InstalledPrintersController& printers, AddressBookController& address_book,
                        std::function<bool()> running, std::function<void()> add_printer, QWidget* parent = nullptr);

  // Rebuilds the cards and button states from the controllers.
  void render();

  QPushButton* add_button() const { return add_; }
  QPushButton* refresh_button() const { return refresh_; }
  // The card widgets by printer name, for tests.
  QPushButton* address_book_button(const std::string& printer_name) const;
  QLabel* status_label(const std::string& printer_name) const;
  QLabel* message_label() const { return message_; }

 private:
  struct CardWidgets {
    QPushButton* address_book = nullptr;
    QLabel* status = nullptr;
  };

  InstalledPrintersController& printers_;
  AddressBookController& address_book_;
  std::function<bool()> running_;
  QPushButton* add_;
  QPushButton* refresh_;
  QLabel* message_;
  QWidget* cards_area_;
  QVBoxLayout* cards_layout_;
  std::vector<InstalledPrinterCard> shown_;
  std::map<std::string, CardWidgets> card_widgets_;
};

}  // namespace quorvan
