#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

class QPushButton;

namespace quorvan {

// "Legacy State Review Required": the review's issue lines and the administrator's save. The
// dialog closes once `save` answers true; "Keep blocked" and closing leave setup blocked.
class MigrationReviewDialog : public QDialog {
 public:
  MigrationReviewDialog(const std::vector<std::string>& lines, std::function<bool()> save, QWidget* parent = nullptr);

  QPushButton* save_button() const { return save_button_; }
  QPushButton* keep_blocked_button() const { return keep_blocked_; }

 private:
  std::function<bool()> save_;
  QPushButton* save_button_;
  QPushButton* keep_blocked_;
};

}  // namespace quorvan
