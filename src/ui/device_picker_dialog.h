#pragma once

// "Select Printer": a modal dialog listing the devices a network scan found, one card each,
// with the first supported device preselected. It yields the chosen address or nothing.

#include <QDialog>
#include <QFrame>
#include <QPushButton>
#include <QRadioButton>
#include <optional>
#include <string>
#include <vector>

#include "core/scanner/printer_identity.h"

namespace quorvan {

class DevicePickerDialog : public QDialog {
  Q_OBJECT
 public:
  DevicePickerDialog(const std::vector<PrinterDevice>& devices, QWidget* parent = nullptr);

  // Shows the dialog modally over its parent; the chosen address, or nullopt for Cancel or close.
  static std::optional<std::string> choose(const std::vector<PrinterDevice>& devices, QWidget* parent);

  std::optional<std::size_t> selected_index() const { return selected_; }
  // The selected device's address once the dialog was accepted, else nullopt.
  std::optional<std::string> chosen_address() const;
  void select(std::size_t index);

  QFrame* device_card(std::size_t index) const { return cards_.at(index); }
  QRadioButton* device_radio(std::size_t index) const { return radios_.at(index); }
  QPushButton* configure_button() const { return configure_; }
  QPushButton* cancel_button() const { return cancel_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void style_cards();

  std::vector<PrinterDevice> devices_;
  std::vector<QFrame*> cards_;
  std::vector<QRadioButton*> radios_;
  std::optional<std::size_t> selected_;
  QPushButton* configure_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace quorvan
