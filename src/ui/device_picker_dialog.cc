/*
 * Builds one clickable card per scanned device and keeps a single index, selected_, as the state
 * behind the radios, the card styling and the result. The constructor copies the device list,
 * fills cards_ and radios_ in the same order and then preselects, so one index addresses all three
 * vectors. Clicks on a radio or on a card both end in select(), which checks the radio and
 * restyles the cards. choose() runs the dialog and reads the address before the dialog is
 * destroyed.
 */
#include "ui/device_picker_dialog.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "ui/design.h"
#include "ui/device_picker_model.h"

namespace quorvan {
namespace {

constexpr const char* SELECTED_CARD_BG = "#1C2940";

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString qs(const char* text) { return QString::fromUtf8(text); }

}  // namespace

DevicePickerDialog::DevicePickerDialog(const std::vector<PrinterDevice>& devices, QWidget* parent)
    : QDialog(parent), devices_(devices) {
  setWindowTitle(QStringLiteral("Select Printer"));
  setModal(true);
  setObjectName(QStringLiteral("devicePicker"));
  setAttribute(Qt::WA_StyledBackground, true);
  // The object-name selector keeps this background from cascading into the child widgets.
  setStyleSheet(QStringLiteral("QDialog#devicePicker { background: %1; }").arg(qs(design::DARK_BG)));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 18);
  column->setSpacing(10);
  column->addWidget(design::text_label(QStringLiteral("\U0001F5A8\uFE0F  Multiple Printers Detected"), 16,
                                       design::TEXT_PRIMARY, this, true));
  column->addWidget(design::text_label(qs(device_picker_count_line(devices.size())), 12, design::TEXT_SECONDARY, this));

  // Each radio has its own card as parent, so Qt's exclusivity among siblings would not link them;
  // the group makes them exclusive across cards.
  auto* group = new QButtonGroup(this);
  for (std::size_t index = 0; index < devices_.size(); ++index) {
    const PrinterDevice& device = devices_[index];
    const DeviceSupport support = device_support(device.brand);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("deviceCard"));
    card->setCursor(Qt::PointingHandCursor);
    // The card is a plain QFrame without a clicked signal, so the dialog watches its mouse events
    // in eventFilter().
    card->installEventFilter(this);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(10, 8, 12, 8);
    row->setSpacing(10);
    auto* radio = new QRadioButton(card);
    group->addButton(radio, static_cast<int>(index));
    row->addWidget(radio, 0, Qt::AlignVCenter);
    auto* stripe = new QFrame(card);
    stripe->setFixedWidth(4);
    stripe->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(qs(brand_colour(device.brand))));
    row->addWidget(stripe);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(8);
    title->addWidget(design::text_label(qs(device.brand.empty() ? std::string("?") : device.brand), 13,
                                        brand_colour(device.brand), card, true));
    title->addWidget(design::text_label(qs(device.model), 13, design::TEXT_PRIMARY, card), 1);
    texts->addLayout(title);
    auto* details = new QHBoxLayout;
    details->setSpacing(0);
    auto* address = design::text_label(qs("IP: " + device.ip), 11, design::TEXT_SECONDARY, card);
    address->setFont(design::monospace_font(11));
    // text_label() wraps words; turning that off here and for the two labels after it keeps the
    // details on one line.
    address->setWordWrap(false);
    details->addWidget(address);
    auto* method = design::text_label(qs("  \u00b7  " + device.method), 11, design::TEXT_SECONDARY, card);
    method->setWordWrap(false);
    details->addWidget(method);
    // The std::string wrapper is needed because two C strings cannot be joined with +.
    auto* supported = design::text_label(qs(std::string("  \u00b7  ") + device_support_text(support)), 11,
                                         device_support_colour(support), card);
    supported->setWordWrap(false);
    supported->setObjectName(QStringLiteral("supportLabel"));
    details->addWidget(supported);
    details->addStretch(1);
    texts->addLayout(details);
    row->addLayout(texts, 1);
    column->addWidget(card);
    cards_.push_back(card);
    radios_.push_back(radio);
    // index is captured by value, as the loop variable is gone when the click comes. clicked fires
    // on user action and not on setChecked(), so select() does not trigger itself.
    connect(radio, &QRadioButton::clicked, this, [this, index] { select(index); });
  }

  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  cancel_ = design::secondary_button(QStringLiteral("Cancel"), this);
  configure_ = design::primary_button(QStringLiteral("\u2714  Configure Selected Printer"), this);
  footer->addWidget(cancel_);
  footer->addWidget(configure_);
  column->addLayout(footer);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(configure_, &QPushButton::clicked, this, [this] {
    if (selected_) accept();
  });

  // Must follow the loop, because select() indexes radios_ and style_cards() walks cards_.
  if (auto first = preselected_device(devices_)) select(*first);
  // Setting this once is enough: select() never clears selected_, and with an empty device list it
  // rejects every index, so the button stays disabled.
  configure_->setEnabled(selected_.has_value());
  adjustSize();
  // Widens a narrow layout to 480 pixels and leaves the height alone: a 430x300 hint becomes
  // 480x300.
  setFixedSize(sizeHint().expandedTo(QSize(480, 0)));
}

void DevicePickerDialog::select(std::size_t index) {
  // An index out of range leaves the current selection untouched.
  if (index >= devices_.size()) return;
  selected_ = index;
  radios_[index]->setChecked(true);
  style_cards();
}

std::optional<std::string> DevicePickerDialog::chosen_address() const {
  // Both tests matter: a cancelled dialog usually still has a preselected device, so selected_
  // alone does not mean the user confirmed it.
  if (result() != QDialog::Accepted || !selected_) return std::nullopt;
  return devices_[*selected_].ip;
}

bool DevicePickerDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    for (std::size_t index = 0; index < cards_.size(); ++index) {
      if (watched == cards_[index]) {
        select(index);
        // Returning true ends the handling of this release here; other events go on to the base
        // class.
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

void DevicePickerDialog::style_cards() {
  for (std::size_t index = 0; index < cards_.size(); ++index) {
    // An empty optional compares unequal to every index, so without a selection all cards get the
    // plain style.
    bool on = selected_ == index;
    cards_[index]->setStyleSheet(
        QStringLiteral("QFrame#deviceCard { background: %1; border: %2px solid %3; border-radius: 8px; }")
            .arg(qs(on ? SELECTED_CARD_BG : design::CARD_BG))
            .arg(on ? 2 : 1)
            .arg(qs(on ? design::ACCENT_BLUE : design::BORDER_COL)));
    cards_[index]->setProperty("selected", on);
  }
}

std::optional<std::string> DevicePickerDialog::choose(const std::vector<PrinterDevice>& devices, QWidget* parent) {
  DevicePickerDialog dialog(devices, parent);
  // Works before the dialog is shown because the constructor has already fixed its size. With a
  // 1000x700 parent frame at (0, 0) and a 480x300 dialog, the centres are (499, 349) and (239,
  // 149), so the dialog moves to (260, 200).
  if (parent) dialog.move(parent->frameGeometry().center() - dialog.rect().center());
  dialog.exec();
  return dialog.chosen_address();
}

}  // namespace quorvan
