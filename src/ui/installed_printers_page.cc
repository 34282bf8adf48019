/*
 * Draws the controller's cards, message and statuses, and passes clicks on to the two controllers
 * and the add_printer callback. The page sets no listener itself, so its owner has to call
 * render() after a change. render() works in two steps: it rebuilds the card widgets only when the
 * card list differs from shown_, then updates the message, buttons and status lines on every call.
 * card_widgets_ links a printer name to the widgets that second step needs.
 */
#include "ui/installed_printers_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/setup_run_tones.h"

namespace quorvan {

namespace {

QLabel* text_label(const QString& text, QWidget* parent, int points, bool bold, Tone tone) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setPointSize(points);
  font.setBold(bold);
  label->setFont(font);
  label->setWordWrap(true);
  // The page's background rule has no selector and so reaches its children; the transparent
  // background lets the card's colour show through.
  label->setStyleSheet(QString("color: %1; border: none; background: transparent;").arg(tone_css(tone)));
  return label;
}

}  // namespace

InstalledPrintersPage::InstalledPrintersPage(InstalledPrintersController& printers, AddressBookController& address_book,
                                             std::function<bool()> running, std::function<void()> add_printer,
                                             QWidget* parent)
    : QWidget(parent), printers_(printers), address_book_(address_book), running_(std::move(running)) {
  setStyleSheet(QString("background: %1;").arg(RUN_DARK_BG));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 18, 24, 18);
  layout->setSpacing(10);
  layout->addWidget(text_label("Installed printers", this, 24, true, Tone::primary));
  layout->addWidget(text_label("Printers available on this PC", this, 14, false, Tone::secondary));

  auto* buttons = new QHBoxLayout();
  add_ = new QPushButton("Add another printer", this);
  add_->setStyleSheet(button_css("#087FF5", "#FFFFFF"));
  add_->setMinimumHeight(42);
  refresh_ = new QPushButton("Refresh printers", this);
  refresh_->setStyleSheet(button_css(RUN_PANEL_BG, "#F1F3F5"));
  refresh_->setMinimumHeight(42);
  buttons->addWidget(add_);
  buttons->addWidget(refresh_);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  message_ = text_label(QString::fromStdString(printers_.message()), this, 13, false, Tone::secondary);
  layout->addWidget(message_);
  cards_area_ = new QWidget(this);
  cards_layout_ = new QVBoxLayout(cards_area_);
  cards_layout_->setContentsMargins(0, 0, 0, 0);
  cards_layout_->setSpacing(10);
  layout->addWidget(cards_area_);
  layout->addStretch(1);

  connect(add_, &QPushButton::clicked, this, [add_printer = std::move(add_printer)] {
    if (add_printer) add_printer();
  });
  connect(refresh_, &QPushButton::clicked, this, [this] { printers_.refresh(); });
  // Comes last because it uses the widgets made above. It shows what the controller already holds
  // and starts no refresh.
  render();
}

// Gives nullptr when no card has that name. The pointer is good only until render() next rebuilds
// the cards.
QPushButton* InstalledPrintersPage::address_book_button(const std::string& printer_name) const {
  auto found = card_widgets_.find(printer_name);
  return found == card_widgets_.end() ? nullptr : found->second.address_book;
}

QLabel* InstalledPrintersPage::status_label(const std::string& printer_name) const {
  auto found = card_widgets_.find(printer_name);
  return found == card_widgets_.end() ? nullptr : found->second.status;
}

void InstalledPrintersPage::render() {
  const std::vector<InstalledPrinterCard>& cards = printers_.cards();
  // Compared by value, so a status change or a refresh that finds the same printers keeps the
  // existing widgets.
  if (cards != shown_) {
    while (QLayoutItem* item = cards_layout_->takeAt(0)) {
      // Deferred: a card's own button may be the one whose click is still running.
      if (QWidget* widget = item->widget()) {
        widget->hide();
        widget->deleteLater();
      }
      // takeAt() hands over the layout item but not its widget, so the item can go at once while
      // the widget waits.
      delete item;
    }
    // The map holds plain pointers, which would dangle once the deferred deletion runs.
    card_widgets_.clear();
    for (const InstalledPrinterCard& card : cards) {
      auto* frame = new QFrame(cards_area_);
      // Named so that the style rule matches only the card and not the labels inside it, which are
      // QFrames too.
      frame->setObjectName("printerCard");
      frame->setStyleSheet(QString("QFrame#printerCard { background: %1; border: 1px solid %2; border-radius: 8px; }")
                               .arg(RUN_CARD_BG, RUN_BORDER));
      auto* card_layout = new QVBoxLayout(frame);
      card_layout->setContentsMargins(16, 12, 16, 12);
      card_layout->addWidget(text_label(QString::fromStdString(card.title), frame, 17, true, Tone::primary));
      for (const std::string& line : card.lines)
        card_layout->addWidget(text_label(QString::fromStdString(line), frame, 12, false, Tone::secondary));
      auto* button = new QPushButton("Address book", frame);
      button->setStyleSheet(button_css(RUN_PANEL_BG, "#F1F3F5"));
      button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      // A copy, because `card` refers into the controller's list, which a later refresh replaces
      // while this button can still be clicked.
      const std::string name = card.printer_name;
      connect(button, &QPushButton::clicked, this, [this, name] { address_book_.on_installed_address_book(name); });
      card_layout->addWidget(button);
      auto* status = text_label("", frame, 12, false, Tone::secondary);
      status->setFixedWidth(300);
      status->hide();
      card_layout->addWidget(status);
      card_widgets_[name] = {button, status};
      cards_layout_->addWidget(frame);
      frame->show();
    }
    shown_ = cards;
  }
  message_->setText(QString::fromStdString(printers_.message()));
  // With cards on the page the message stays hidden, even while a refresh runs.
  message_->setVisible(cards.empty());
  refresh_->setEnabled(!printers_.refreshing());
  // One answer serves all the cards. An empty running_ counts as not running.
  const bool enabled = address_book_.maintenance_enabled() && !(running_ && running_());
  for (auto& [name, widgets] : card_widgets_) {
    widgets.address_book->setEnabled(enabled);
    if (const std::optional<CardStatus> status = printers_.card_status(name)) {
      // The text has to be set first, because the minimum height below is worked out from it at
      // the fixed width of 300.
      widgets.status->setText(QString::fromStdString(status->text));
      widgets.status->setStyleSheet(
          QString("color: %1; border: none; background: transparent;").arg(tone_css(status->tone)));
      widgets.status->show();
      // Wrapped lines need their full height even when the page is short of room.
      widgets.status->setMinimumHeight(widgets.status->heightForWidth(widgets.status->width()));
    } else {
      // Needed for cards that were kept: a refresh clears the statuses, and the old line would
      // otherwise stay on show.
      widgets.status->hide();
    }
  }
}

}  // namespace quorvan
