#pragma once

#include <QDialog>

#include "ui/setup_run_dialogs.h"

class QPushButton;

namespace quorvan {

// "Duplicate Name Detected": how to settle a scan destination name the printer already has.
// Closing the dialog counts as Cancel.
class DuplicateDialog : public QDialog {
 public:
  DuplicateDialog(const QString& name, QWidget* parent = nullptr);

  DuplicateChoice choice() const { return choice_; }
  QPushButton* cancel_button() const { return cancel_; }
  QPushButton* add_anyway_button() const { return add_anyway_; }
  QPushButton* replace_button() const { return replace_; }

 private:
  DuplicateChoice choice_ = DuplicateChoice::cancel;
  QPushButton* cancel_;
  QPushButton* add_anyway_;
  QPushButton* replace_;
};

}  // namespace quorvan
