/*
 * Asks a modal question with three buttons and keeps the answer in choice_, which the caller reads
 * through choice() after exec() has returned. Each button's handler stores its answer before it
 * calls accept() or reject(), because those calls end the dialog. choice_ starts out as cancel, so
 * a dialog closed without a button press gives the same answer as the Cancel button.
 */
#include "ui/setup_run_duplicate_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/setup_run_tones.h"

namespace quorvan {

DuplicateDialog::DuplicateDialog(const QString& name, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Duplicate Name Detected");
  setModal(true);
  setStyleSheet(QString("QDialog { background: %1; } QLabel { color: %2; }").arg(RUN_DARK_BG, tone_css(Tone::primary)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(10);

  auto* header = new QLabel("\u26A0\uFE0F Duplicate Address Book Name", this);
  QFont header_font = header->font();
  header_font.setPointSize(16);
  header_font.setBold(true);
  header->setFont(header_font);
  layout->addWidget(header);

  auto* line = new QLabel(QString("The name '%1' already exists in the printer's address book.").arg(name), this);
  line->setWordWrap(true);
  layout->addWidget(line);
  auto* explanation = new QLabel(
      "Replace Existing updates that saved destination. Add Anyway creates a second entry with the same display name.",
      this);
  explanation->setWordWrap(true);
  explanation->setStyleSheet(QString("color: %1;").arg(tone_css(Tone::secondary)));
  layout->addWidget(explanation);

  auto* buttons = new QHBoxLayout();
  // The stretch takes up the spare width on the left, so the buttons added after it sit together
  // at the right edge.
  buttons->addStretch(1);
  cancel_ = new QPushButton("Cancel", this);
  add_anyway_ = new QPushButton("Add Anyway", this);
  replace_ = new QPushButton("Replace Existing", this);
  cancel_->setStyleSheet(button_css(RUN_PANEL_BG, "#F1F3F5"));
  add_anyway_->setStyleSheet(button_css(RUN_PANEL_BG, "#F1F3F5"));
  replace_->setStyleSheet(button_css("#F0883E", "#FFFFFF", true));
  for (QPushButton* button : {cancel_, add_anyway_, replace_}) {
    // Qt makes push buttons in a dialog auto-default, so Enter could press one of them. With that
    // off, Enter alone picks no answer and the user has to press a button deliberately.
    button->setAutoDefault(false);
    buttons->addWidget(button);
  }
  layout->addLayout(buttons);

  connect(cancel_, &QPushButton::clicked, this, [this] {
    choice_ = DuplicateChoice::cancel;
    reject();
  });
  connect(add_anyway_, &QPushButton::clicked, this, [this] {
    choice_ = DuplicateChoice::add_anyway;
    accept();
  });
  connect(replace_, &QPushButton::clicked, this, [this] {
    choice_ = DuplicateChoice::replace;
    accept();
  });
  // Escape and the close button reject, leaving the choice at Cancel.
}

}  // namespace quorvan
