/*
 * Turns the controller's current installation_actions() answer into three buttons and sends each
 * click straight back to the controller. The row keeps no health state of its own and a click
 * doesn't redraw it, so its owner has to call render() again whenever that answer may have
 * changed.
 */
#include "ui/health_panel_actions.h"

#include <QHBoxLayout>
#include <QPushButton>

#include "ui/setup_run_tones.h"

namespace quorvan {

InstallationActionsRow::InstallationActionsRow(SetupRunController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  repair_ = new QPushButton("Repair installation", this);
  start_service_ = new QPushButton("Start service", this);
  start_tray_ = new QPushButton("Start tray", this);
  for (QPushButton* button : {repair_, start_service_, start_tray_}) {
    button->setStyleSheet(button_css(RUN_PANEL_BG, "#F1F3F5"));
    button->setMinimumHeight(36);
    layout->addWidget(button);
  }
  layout->addStretch(1);
  connect(repair_, &QPushButton::clicked, this, [this] { controller_.repair_installation(); });
  connect(start_service_, &QPushButton::clicked, this, [this] { controller_.start_service(); });
  connect(start_tray_, &QPushButton::clicked, this, [this] { controller_.start_tray(); });
  // Starts in simple mode, so a button that isn't enabled yet stays hidden.
  render(true);
}

void InstallationActionsRow::render(bool simple_mode) {
  const InstallationActions actions = controller_.installation_actions();
  const std::pair<QPushButton*, bool> rows[] = {
      {repair_, actions.repair}, {start_service_, actions.start_service}, {start_tray_, actions.start_tray}};
  for (const auto& [button, enabled] : rows) {
    button->setEnabled(enabled);
    // With only repair enabled, simple mode shows one button; otherwise all three show, two of
    // them greyed out.
    button->setVisible(!simple_mode || enabled);
  }
}

}  // namespace quorvan
