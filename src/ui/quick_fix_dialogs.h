#pragma once

// The support tools window's modal questions: message boxes, "Select printer to fix" and the
// network device picker.

#include <QDialog>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "core/scanner/printer_identity.h"
#include "ui/support_tools_controller.h"

class QButtonGroup;
class QFrame;
class QPushButton;
class QRadioButton;

namespace quorvan {

// "Select printer to fix": one radio button per printer, the first preselected.
class PrinterSelectDialog : public QDialog {
  Q_OBJECT
 public:
  PrinterSelectDialog(const std::vector<std::string>& names, QWidget* parent = nullptr);
  std::string selected() const;
  QPushButton* fix_button() const { return fix_; }
  QPushButton* cancel_button() const { return cancel_; }
  const std::vector<QRadioButton*>& options() const { return options_; }

 private:
  std::vector<std::string> names_;
  std::vector<QRadioButton*> options_;
  QButtonGroup* group_;
  QPushButton* fix_;
  QPushButton* cancel_;
};

// The device picker of the support tools: every found device as a card, the first preselected.
class SupportDevicePicker : public QDialog {
  Q_OBJECT
 public:
  SupportDevicePicker(const std::vector<PrinterDevice>& devices, QWidget* parent = nullptr);
  // The address of the selected device.
  std::string selected_address() const;
  int selected_index() const { return selected_; }
  void select(int index);
  QPushButton* confirm_button() const { return confirm_; }
  QPushButton* cancel_button() const { return cancel_; }
  QFrame* card(int index) const { return cards_[static_cast<std::size_t>(index)]; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::vector<PrinterDevice> devices_;
  std::vector<QFrame*> cards_;
  std::vector<QRadioButton*> radios_;
  int selected_ = 0;
  QPushButton* confirm_;
  QPushButton* cancel_;
};

// The brand colour of a device card: by the brand's first word, ACCENT_BLUE for any other.
QString device_brand_colour(const std::string& brand);

// SupportDialogs over modal Qt dialogs centred on `window`.
class QtSupportDialogs : public SupportDialogs {
 public:
  explicit QtSupportDialogs(QWidget* window) : window_(window) {}
  void show_info(const std::string& title, const std::string& message) override;
  void show_error(const std::string& title, const std::string& message) override;
  bool ask_yes_no(const std::string& title, const std::string& question) override;
  std::optional<std::string> choose_printer(const std::vector<std::string>& names) override;
  std::optional<std::string> choose_device(const std::vector<PrinterDevice>& devices) override;

 private:
  QWidget* window_;
};

}  // namespace quorvan
