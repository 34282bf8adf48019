/*
 * Asks the support tools' modal questions and turns each answer into a plain value.
 * QtSupportDialogs builds a dialog on the stack, blocks in exec(), and reads the choice back
 * afterwards; cancelling and having nothing to return both become nullopt. PrinterSelectDialog
 * leaves the choice to its button group, whose ids are positions in names_. SupportDevicePicker
 * keeps its own index in selected_, and clicks on a card or its radio button both go through
 * select(), which keeps the index, the card borders and the radio buttons in step.
 */
#include "ui/quick_fix_dialogs.h"

#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/unicode_text.h"
#include "ui/design.h"

namespace quorvan {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The transparent background lets the dialog or card behind the text show through. Ownership
// passes to `parent`, so callers need not delete the label.
QLabel* label(const QString& text, int points, const QString& colour, QWidget* parent, bool bold = false) {
  auto* out = new QLabel(text, parent);
  out->setFont(design::font(points, bold));
  out->setStyleSheet(QString("color: %1; background: transparent;").arg(colour));
  return out;
}

// The #DeviceCard selector matches by object name, so the border stays on the card and does not
// spread to the frames and labels inside it. A card without that object name would get no style
// from here.
QString card_style(bool selected) {
  return selected ? QString("#DeviceCard { background: #1C2940; border: 2px solid %1; border-radius: 8px; }")
                        .arg(design::ACCENT_BLUE)
                  : QString("#DeviceCard { background: %1; border: 1px solid %2; border-radius: 8px; }")
                        .arg(design::CARD_BG, design::BORDER_COL);
}

}  // namespace

// Matches on the first word, trimmed and in lower case: " Konica Minolta " becomes "konica" and
// gets #E2001A. The cut is made at a blank only, so "HP LaserJet" is found as "hp" while
// "hp-laserjet" falls through to ACCENT_BLUE, as does an empty brand.
QString device_brand_colour(const std::string& brand) {
  std::string first = to_lower(strip_unicode_space(brand));
  if (auto blank = first.find(' '); blank != std::string::npos) first.resize(blank);
  if (first == "ricoh") return "#00A0E9";
  if (first == "xerox") return "#0065AB";
  if (first == "hp") return "#00ADEF";
  if (first == "konica") return "#E2001A";
  if (first == "kyocera") return "#D40000";
  if (first == "brother") return "#00AEEF";
  if (first == "epson") return "#003087";
  if (first == "canon") return "#CC0000";
  return design::ACCENT_BLUE;
}

PrinterSelectDialog::PrinterSelectDialog(const std::vector<std::string>& names, QWidget* parent)
    : QDialog(parent), names_(names), group_(new QButtonGroup(this)) {
  setWindowTitle("Select printer to fix");
  setModal(true);
  setStyleSheet(QString("QDialog { background: %1; }").arg(design::DARK_BG));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 18, 20, 18);
  layout->addWidget(label("Which printer should be fixed?", 14, design::TEXT_PRIMARY, this, true));
  for (std::size_t i = 0; i < names_.size(); ++i) {
    auto* option = new QRadioButton(q(names_[i]), this);
    option->setFont(design::font(13));
    option->setStyleSheet(QString("color: %1;").arg(design::TEXT_PRIMARY));
    // The id is the index into names_; selected() relies on this to map the checked button back to
    // its name.
    group_->addButton(option, static_cast<int>(i));
    options_.push_back(option);
    layout->addWidget(option);
  }
  // With a name list that is not empty, one option is checked from the start, so accepting at once
  // returns the first name.
  if (!options_.empty()) options_.front()->setChecked(true);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  fix_ = design::primary_button("Fix selected printer", this);
  cancel_ = design::secondary_button("Cancel", this);
  buttons->addWidget(cancel_);
  buttons->addWidget(fix_);
  layout->addLayout(buttons);
  connect(fix_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

// checkedId() is -1 when no button is checked, which happens with an empty list; the result is
// then an empty string, which choose_printer() treats as no choice.
std::string PrinterSelectDialog::selected() const {
  int id = group_->checkedId();
  return id >= 0 && static_cast<std::size_t>(id) < names_.size() ? names_[static_cast<std::size_t>(id)] : "";
}

SupportDevicePicker::SupportDevicePicker(const std::vector<PrinterDevice>& devices, QWidget* parent)
    : QDialog(parent), devices_(devices) {
  setWindowTitle("Select Printer");
  setModal(true);
  setStyleSheet(QString("QDialog { background: %1; }").arg(design::DARK_BG));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 18, 20, 18);
  layout->setSpacing(10);
  layout->addWidget(label("🖨️  Multiple Printers Detected", 18, design::TEXT_PRIMARY, this, true));
  layout->addWidget(label(QString("%1 device(s) found — select one to configure:").arg(devices_.size()), 13,
                          design::TEXT_SECONDARY, this));
  auto* group = new QButtonGroup(this);
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const PrinterDevice& device = devices_[i];
    QString colour = device_brand_colour(device.brand);
    auto* card = new QFrame(this);
    // card_style() selects by this name, so the two must change together.
    card->setObjectName("DeviceCard");
    // A QFrame has no clicked signal, so the dialog watches the card's mouse events in
    // eventFilter() instead.
    card->installEventFilter(this);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(8, 8, 12, 8);
    auto* radio = new QRadioButton(card);
    // The shared group makes the radio buttons exclusive across cards. Without it each would stand
    // alone, because automatic exclusivity covers only buttons with the same parent, and each has
    // its own card as parent.
    group->addButton(radio, static_cast<int>(i));
    auto* stripe = new QFrame(card);
    stripe->setFixedWidth(4);
    stripe->setStyleSheet(QString("background: %1; border: none;").arg(colour));
    auto* texts = new QVBoxLayout();
    auto* name_row = new QHBoxLayout();
    name_row->addWidget(label(q(device.brand), 14, colour, card, true));
    name_row->addWidget(label(q(device.model), 14, design::TEXT_PRIMARY, card));
    name_row->addStretch(1);
    texts->addLayout(name_row);
    auto* address = label(q("IP: " + device.ip), 12, design::TEXT_SECONDARY, card);
    address->setFont(design::monospace_font(12));
    auto* detail = new QHBoxLayout();
    detail->addWidget(address);
    detail->addWidget(label(q("  ·  " + (device.method.empty() ? std::string("—") : device.method)), 12,
                            design::TEXT_SECONDARY, card));
    detail->addStretch(1);
    texts->addLayout(detail);
    row->addWidget(radio);
    row->addWidget(stripe);
    row->addLayout(texts, 1);
    layout->addWidget(card);
    cards_.push_back(card);
    radios_.push_back(radio);
    // The radio button consumes its own mouse events, so a click on it does not reach the card's
    // filter and needs this connection. The index is captured by value because `i` changes as the
    // loop goes on.
    connect(radio, &QRadioButton::clicked, this, [this, i] { select(static_cast<int>(i)); });
  }
  auto* footer = new QHBoxLayout();
  footer->addStretch(1);
  cancel_ = design::secondary_button("Cancel", this);
  confirm_ = design::primary_button("✔  Use Selected Printer", this);
  footer->addWidget(cancel_);
  footer->addWidget(confirm_);
  layout->addLayout(footer);
  connect(confirm_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Comes after the loop because select() works on cards_ and radios_. It also gives the cards
  // their first style, since none is set while they are built.
  if (!devices_.empty()) select(0);
  layout->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
}

// An index outside the cards leaves the selection as it was, which keeps selected_ valid for
// selected_address(). The loop restyles both the old and the new card. Qt ignores unchecking the
// checked button of an exclusive group, so the old radio button is cleared when the new one is
// checked, whichever comes first.
void SupportDevicePicker::select(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= cards_.size()) return;
  selected_ = index;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    cards_[i]->setStyleSheet(card_style(static_cast<int>(i) == index));
    radios_[i]->setChecked(static_cast<int>(i) == index);
  }
}

// Labels pass on mouse events they do not use, so a release over a card's text arrives here with
// the card as `watched`. The event is then handed to the base class rather than swallowed, so
// normal handling goes on.
bool SupportDevicePicker::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    for (std::size_t i = 0; i < cards_.size(); ++i)
      if (cards_[i] == watched) select(static_cast<int>(i));
  }
  return QDialog::eventFilter(watched, event);
}

// selected_ is 0 even when there are no devices, so the empty check has to come before the
// indexing.
std::string SupportDevicePicker::selected_address() const {
  return devices_.empty() ? "" : devices_[static_cast<std::size_t>(selected_)].ip;
}

void QtSupportDialogs::show_info(const std::string& title, const std::string& message) {
  QMessageBox::information(window_, q(title), q(message));
}

void QtSupportDialogs::show_error(const std::string& title, const std::string& message) {
  QMessageBox::critical(window_, q(title), q(message));
}

// Only an explicit Yes gives true; closing the box counts as No.
bool QtSupportDialogs::ask_yes_no(const std::string& title, const std::string& question) {
  return QMessageBox::question(window_, q(title), q(question), QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

std::optional<std::string> QtSupportDialogs::choose_printer(const std::vector<std::string>& names) {
  PrinterSelectDialog dialog(names, window_);
  // exec() runs a nested event loop, so other UI events and queued calls are handled while the
  // dialog is open.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  std::string name = dialog.selected();
  // Accepting with no printers listed gives an empty name, which is reported like a cancel so that
  // callers have one case to handle.
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> QtSupportDialogs::choose_device(const std::vector<PrinterDevice>& devices) {
  SupportDevicePicker picker(devices, window_);
  if (picker.exec() != QDialog::Accepted) return std::nullopt;
  std::string address = picker.selected_address();
  // An accepted device without an address also counts as no choice, so a returned value is never
  // empty.
  if (address.empty()) return std::nullopt;
  return address;
}

}  // namespace quorvan
