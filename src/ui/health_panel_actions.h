#pragma once

#include <QWidget>

#include "ui/setup_run_controller.h"

class QPushButton;

namespace quorvan {

// The finish page's installation actions: "Repair installation", "Start service", "Start tray".
// Each is enabled as the last health allows; in simple mode only the enabled ones are shown.
class InstallationActionsRow : public QWidget {
 public:
  InstallationActionsRow(SetupRunController& controller, QWidget* parent = nullptr);

  void render(bool simple_mode);

  QPushButton* repair_button() const { return repair_; }
  QPushButton* start_service_button() const { return start_service_; }
  QPushButton* start_tray_button() const { return start_tray_; }

 private:
  SetupRunController& controller_;
  QPushButton* repair_;
  QPushButton* start_service_;
  QPushButton* start_tray_;
};

}  // namespace quorvan
