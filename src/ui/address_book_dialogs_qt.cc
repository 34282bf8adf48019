/*
 * Builds two modal dialogs for stored address books, one asking whether to upload or restore and
 * one picking the backup to restore, plus the helper that places them over their parent. Each
 * constructor lays out its widgets, connects the buttons and finishes by centring itself. A button
 * that decides something stores the answer before calling accept(), while Cancel goes through
 * reject() and leaves the answer empty. In the version dialog, a click on a row changes only the
 * selection object and repaints the rows.
 */
#include "ui/address_book_dialogs_qt.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/setup_run_tones.h"

namespace quorvan {

namespace {

QString dialog_css() {
  return QString("QDialog { background: %1; } QLabel { color: %2; }").arg(RUN_DARK_BG, tone_css(Tone::primary));
}

// The size and weight go through QFont, which works beside dialog_css() because that style sheet
// sets colours only and leaves the label's font alone.
QLabel* header_label(const QString& text, QWidget* parent, int points) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setPointSize(points);
  font.setBold(true);
  label->setFont(font);
  return label;
}

}  // namespace

void centre_over(QWidget* dialog, QWidget* parent) {
  if (parent == nullptr) return;
  // The dialog is not shown yet, so its size must be settled before width() and height() are used.
  // With a frame at x = 100 and 800 wide, a dialog 400 wide goes to x = 100 + (800 - 400) / 2 =
  // 300.
  dialog->adjustSize();
  const QRect frame = parent->window()->frameGeometry();
  int x = frame.x() + (frame.width() - dialog->width()) / 2;
  int y = frame.y() + (frame.height() - dialog->height()) / 2;
  // A dialog larger than its parent window gets a negative offset, which could push its title bar
  // off the screen. Only the left and top edges are clamped; the right and bottom may still extend
  // past the available area.
  if (QScreen* screen = parent->screen()) {
    const QRect available = screen->availableGeometry();
    x = std::max(x, available.x());
    y = std::max(y, available.y());
  }
  dialog->move(x, y);
}

AddressBookActionDialog::AddressBookActionDialog(const QString& printer_name, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Address book");
  setModal(true);
  setStyleSheet(dialog_css());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 18, 22, 18);
  layout->setSpacing(10);
  auto* name = header_label(printer_name, this, 13);
  name->setWordWrap(true);
  name->setMaximumWidth(360);
  layout->addWidget(name);
  auto* line = new QLabel("Choose what to do with this printer's address book.", this);
  line->setWordWrap(true);
  layout->addWidget(line);

  upload_ = new QPushButton("Upload to web", this);
  restore_ = new QPushButton("Restore from web", this);
  cancel_ = new QPushButton("Cancel", this);
  upload_->setStyleSheet(button_css("#087FF5", "#FFFFFF"));
  restore_->setStyleSheet(button_css("#087FF5", "#FFFFFF"));
  cancel_->setStyleSheet(button_css(RUN_CARD_BG, "#F1F3F5"));
  for (QPushButton* button : {upload_, restore_, cancel_}) {
    // Push buttons inside a QDialog are auto-default unless told otherwise, and Enter could then
    // trigger one of them. Turning it off makes the user choose a button deliberately.
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(button);
  }
  connect(upload_, &QPushButton::clicked, this, [this] {
    choice_ = "upload";
    accept();
  });
  // Restoring starts with a choice among the stored versions, so this button answers "list" and
  // not "restore".
  connect(restore_, &QPushButton::clicked, this, [this] {
    choice_ = "list";
    accept();
  });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  centre_over(this, parent);
}

AddressBookVersionDialog::AddressBookVersionDialog(AddressBookVersionSelection selection, QWidget* parent)
    : QDialog(parent), selection_(std::move(selection)) {
  setWindowTitle("Restore Address Book Backup");
  setModal(true);
  setStyleSheet(dialog_css());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 18, 22, 18);
  layout->setSpacing(10);
  layout->addWidget(header_label("Restore Address Book Backup", this, 16));
  layout->addWidget(new QLabel("Select a saved address-book backup to restore.", this));

  if (selection_.versions().empty()) {
    auto* none = new QLabel("No saved address-book backups are available.", this);
    none->setStyleSheet(QString("color: %1;").arg(tone_css(Tone::secondary)));
    layout->addWidget(none);
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setFixedSize(540, 360);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QString("QScrollArea { background: %1; border: 1px solid %2; }").arg(RUN_DARK_BG, RUN_BORDER));
    auto* list = new QWidget(scroll);
    list->setStyleSheet(QString("background: %1;").arg(RUN_DARK_BG));
    auto* list_layout = new QVBoxLayout(list);
    list_layout->setSpacing(6);
    bool latest = true;
    // The rows are created in the order of selection_.versions(), and render_selection() pairs the
    // two lists by index. Skipping or reordering a row here would highlight the wrong backup.
    for (const Json& version : selection_.versions()) {
      auto* button = new QPushButton(QString::fromStdString(version_button_text(version, latest)), list);
      latest = false;
      button->setAutoDefault(false);
      button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      // The id is copied into the handler, so a click does not depend on the loop variable or on
      // the row's position.
      const std::int64_t id = address_book_version_id(version);
      connect(button, &QPushButton::clicked, this, [this, id] {
        selection_.select(id);
        render_selection();
      });
      version_buttons_.push_back(button);
      list_layout->addWidget(button);
    }
    list_layout->addStretch(1);
    // The list is handed over after its layout is filled, as QScrollArea expects, and the scroll
    // area then owns it.
    scroll->setWidget(list);
    layout->addWidget(scroll);
  }

  auto* footer = new QHBoxLayout();
  footer->addStretch(1);
  cancel_ = new QPushButton("Cancel", this);
  cancel_->setStyleSheet(button_css(RUN_PANEL_BG, "#F1F3F5"));
  restore_ = new QPushButton("Restore Selected", this);
  restore_->setStyleSheet(button_css("#087FF5", "#FFFFFF", true));
  restore_->setEnabled(!selection_.versions().empty());
  for (QPushButton* button : {cancel_, restore_}) {
    button->setAutoDefault(false);
    footer->addWidget(button);
  }
  layout->addLayout(footer);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(restore_, &QPushButton::clicked, this, [this] {
    if (!selection_.selected()) return;
    // chosen_ is separate from the selection so that clicking a row and then cancelling still
    // yields nothing.
    chosen_ = selection_.selected();
    accept();
  });
  // The row style includes padding and a border, which affect the size hint, so the rows are
  // styled before the size is fixed from it.
  render_selection();
  setFixedSize(sizeHint());
  centre_over(this, parent);
}

void AddressBookVersionDialog::render_selection() {
  for (std::size_t i = 0; i < version_buttons_.size(); ++i) {
    // An empty selection compares unequal to any id, so no row would be highlighted in that case.
    const bool selected = selection_.selected() == address_book_version_id(selection_.versions()[i]);
    version_buttons_[i]->setStyleSheet(
        QString("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 10px;"
                " text-align: left; }")
            .arg(selected ? RUN_SELECTED_BG : RUN_CARD_BG, tone_css(selected ? Tone::primary : Tone::secondary),
                 RUN_BORDER));
  }
}

}  // namespace quorvan
