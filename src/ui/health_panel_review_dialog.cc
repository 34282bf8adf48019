/*
 * Shows the given lines in a modal dialog and lets the user either save the review or leave setup
 * blocked. The save callback decides the outcome: a true answer accepts the dialog, while false
 * keeps it open for another try. The lines are laid out once, in the constructor.
 */
#include "ui/health_panel_review_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/setup_run_tones.h"

namespace quorvan {

MigrationReviewDialog::MigrationReviewDialog(const std::vector<std::string>& lines, std::function<bool()> save,
                                             QWidget* parent)
    : QDialog(parent), save_(std::move(save)) {
  setWindowTitle("Legacy State Review Required");
  setModal(true);
  setStyleSheet(QString("QDialog { background: %1; } QLabel { color: %2; }").arg(RUN_DARK_BG, tone_css(Tone::primary)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(10);

  auto* header = new QLabel("Review legacy machine state", this);
  QFont font = header->font();
  font.setPointSize(16);
  font.setBold(true);
  header->setFont(font);
  layout->addWidget(header);
  auto* text = new QLabel("Setup and counter reporting remain blocked until you save this review.", this);
  text->setWordWrap(true);
  layout->addWidget(text);

  auto* card = new QFrame(this);
  card->setStyleSheet(QString("QFrame { background: %1; border: 1px solid %2; border-radius: 8px; }").arg(RUN_CARD_BG, RUN_BORDER));
  auto* card_layout = new QVBoxLayout(card);
  for (const std::string& line : lines) {
    auto* label = new QLabel(QString::fromStdString(line), card);
    label->setWordWrap(true);
    // The card's QFrame rule also matches QLabel, which derives from QFrame, so without this each
    // line would get its own box.
    label->setStyleSheet("border: none;");
    card_layout->addWidget(label);
  }
  layout->addWidget(card);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  save_button_ = new QPushButton("Save review confirmation", this);
  save_button_->setStyleSheet(button_css("#2DA44E", "#FFFFFF", true));
  keep_blocked_ = new QPushButton("Keep blocked", this);
  keep_blocked_->setStyleSheet(button_css(RUN_PANEL_BG, "#F1F3F5"));
  for (QPushButton* button : {save_button_, keep_blocked_}) {
    // Push buttons in a QDialog are auto-default, so Enter could otherwise press one of them by
    // accident.
    button->setAutoDefault(false);
    buttons->addWidget(button);
  }
  layout->addLayout(buttons);

  connect(save_button_, &QPushButton::clicked, this, [this] {
    save_button_->setEnabled(false);
    // An empty callback counts as a failed save, so the dialog can't be accepted without one.
    if (save_ && save_()) {
      accept();
    } else {
      save_button_->setEnabled(true);
    }
  });
  connect(keep_blocked_, &QPushButton::clicked, this, &QDialog::reject);
  // Comes last, so that the size hint covers all the widgets added above.
  setFixedSize(sizeHint());
}

}  // namespace quorvan
