/*
 * Builds the counter status tab from Qt widgets and keeps them in step with a controller that owns
 * the display state. The constructor creates the widgets first, then the controller, because each
 * change the controller reports leads to render(), which writes to nearly every widget. Control
 * runs in a loop: a click or a picked printer calls the controller, the controller changes its
 * display and calls back, and render() copies that display into the widgets. The action bar may
 * live under another parent, so close_tab() and the destructor treat it separately from the
 * widgets that Qt deletes along with the tab.
 */
#include "ui/counter_status_tab.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/design.h"

namespace quorvan {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The transparent background lets the colour of the surrounding card or row show through. The
// label belongs to `parent`, so callers need not delete it.
QLabel* label(const QString& text, int points, const char* colour, QWidget* parent, bool bold = false) {
  auto* out = new QLabel(text, parent);
  out->setFont(design::font(points, bold));
  out->setStyleSheet(QString("color: %1; background: transparent;").arg(colour));
  return out;
}

// The height is only a minimum, so a layout may stretch the button taller, and the text colour and
// the disabled look come entirely from `style`.
QPushButton* bar_button(const QString& text, const QString& style, int height, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFont(design::font(15, true));
  button->setMinimumHeight(height);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(style);
  return button;
}

// With a null `border` the %3 slot becomes "border: none;", otherwise a one pixel line in that
// colour. Passing "#586674", for example, yields "border: 1px solid #586674;". The disabled rule
// comes last and changes only background and text colour, so a disabled button keeps its border
// and padding.
QString button_style(const char* background, const char* hover, const char* border = nullptr) {
  QString border_rule = border ? QString("border: 1px solid %1;").arg(border) : QString("border: none;");
  return QString("QPushButton { background: %1; color: %2; %3 border-radius: 6px; padding: 0 12px; }"
                 "QPushButton:hover { background: %4; }"
                 "QPushButton:disabled { background: #444C56; color: %5; }")
      .arg(background, design::TEXT_PRIMARY, border_rule, hover, design::TEXT_SECONDARY);
}

QFrame* rule(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(2);
  line->setStyleSheet(QString("background: %1; border: none;").arg(design::BORDER_COL));
  return line;
}

}  // namespace

CounterStatusTab::CounterStatusTab(QWidget* parent, QWidget* actions_parent, CounterTabServices services,
                                   std::shared_ptr<UiThread> ui, std::shared_ptr<WorkerLauncher> workers)
    : QWidget(parent) {
  // The object name is what the #CounterStatusTab selector matches, which keeps this rule from
  // spreading to the child widgets. Changing one without the other drops the style.
  setObjectName("CounterStatusTab");
  setStyleSheet(QString("#CounterStatusTab { background: transparent; }"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);

  auto* title = label("Counter status", 26, design::TEXT_PRIMARY, this, true);
  title->setWordWrap(true);
  layout->addWidget(title);

  // Printer row: a drop-down with several choices, a plain caption otherwise.
  dropdown_row_ = new QWidget(this);
  auto* dropdown_layout = new QVBoxLayout(dropdown_row_);
  dropdown_layout->setContentsMargins(0, 0, 0, 0);
  dropdown_layout->addWidget(label("Printer", 13, design::TEXT_SECONDARY, dropdown_row_));
  printer_box_ = new QComboBox(dropdown_row_);
  printer_box_->setFixedHeight(44);
  // The preferred width follows the minimum length of 12 characters and not the longest caption,
  // so a long printer name and address cannot force the tab wider.
  printer_box_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  printer_box_->setMinimumContentsLength(12);
  printer_box_->setFont(design::font(14));
  printer_box_->setStyleSheet(QString("QComboBox { background: %1; color: %2; border: 1px solid #63707D; "
                                      "border-radius: 6px; padding: 0 10px; }")
                                  .arg(design::CARD_BG, design::TEXT_PRIMARY));
  dropdown_layout->addWidget(printer_box_);
  layout->addWidget(dropdown_row_);

  // This row and the drop-down row take the same place in the layout. render() shows exactly one
  // of them, depending on show_dropdown, and both use a height of 44 so the switch does not move
  // the widgets below.
  single_row_ = new QWidget(this);
  auto* single_layout = new QVBoxLayout(single_row_);
  single_layout->setContentsMargins(0, 0, 0, 0);
  single_layout->addWidget(label("Printer", 13, design::TEXT_SECONDARY, single_row_));
  auto* single_box = new QFrame(single_row_);
  single_box->setFixedHeight(44);
  single_box->setStyleSheet(QString("background: %1; border-radius: 6px;").arg(design::PANEL_BG));
  auto* single_box_layout = new QHBoxLayout(single_box);
  single_box_layout->setContentsMargins(12, 0, 12, 0);
  single_caption_ = label("No printers installed", 14, design::TEXT_PRIMARY, single_box);
  single_box_layout->addWidget(single_caption_);
  single_layout->addWidget(single_box);
  layout->addWidget(single_row_);

  // State row and message line.
  auto* state_row = new QHBoxLayout();
  dot_ = new QLabel("●", this);
  dot_->setFont(design::font(14));
  state_label_ = label("Checking counter reporting", 14, design::TEXT_PRIMARY, this);
  state_row->addWidget(dot_);
  state_row->addWidget(state_label_, 1);
  layout->addLayout(state_row);
  message_label_ = label("", 13, design::TEXT_SECONDARY, this);
  message_label_->setWordWrap(true);
  // Hidden until the display asks for it, so an empty message takes no room between the state row
  // and the model row.
  message_label_->hide();
  layout->addWidget(message_label_);

  // Model row.
  auto* model_row = new QHBoxLayout();
  model_label_ = label("—", 17, design::TEXT_PRIMARY, this, true);
  model_label_->setWordWrap(true);
  serial_label_ = label("Serial: —", 14, design::TEXT_SECONDARY, this);
  serial_label_->setWordWrap(true);
  model_row->addWidget(model_label_, 1);
  model_row->addWidget(serial_label_, 0, Qt::AlignRight);
  layout->addLayout(model_row);

  // Metric cards.
  auto* metrics = new QHBoxLayout();
  metrics->setSpacing(14);
  // The order must match CounterTabDisplay::metrics, since render() fills the cards by index:
  // metrics[0] goes under "Total" and metrics[2] under "Color".
  const char* titles[] = {"Total", "Black & white", "Color"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto* card = new QFrame(this);
    // All three cards share this name, and the id selector keeps the border on the card itself
    // instead of also drawing it around the labels inside.
    card->setObjectName("MetricCard");
    card->setStyleSheet(QString("#MetricCard { background: %1; border: 1px solid %2; border-radius: 6px; }")
                            .arg(design::PANEL_BG, design::BORDER_COL));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(14, 12, 14, 12);
    auto* card_title = label(titles[i], 14, design::TEXT_SECONDARY, card);
    card_title->setWordWrap(true);
    card_layout->addWidget(card_title);
    metric_values_[i] = label("—", 32, design::TEXT_PRIMARY, card, true);
    // Narrow windows shrink the cards rather than widen the tab.
    metric_values_[i]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    metric_values_[i]->setMinimumWidth(0);
    card_layout->addWidget(metric_values_[i]);
    metrics->addWidget(card, 1);
  }
  layout->addLayout(metrics);

  // History card.
  auto* history = new QFrame(this);
  history->setObjectName("HistoryCard");
  history->setStyleSheet(
      QString("#HistoryCard { background: %1; border: 1px solid #46525F; border-radius: 6px; }").arg(design::CARD_BG));
  auto* history_layout = new QVBoxLayout(history);
  history_layout->setContentsMargins(14, 8, 14, 8);
  history_layout->setSpacing(0);
  // The first row has no line above it because the card's own border already closes the top.
  history_row(history_layout, "Last reading", last_reading_, false);
  history_row(history_layout, "Last report", last_report_, true);
  history_row(history_layout, "Next report", next_report_, true);
  // The row widgets of toner and faults are kept, unlike those of the rows above, because render()
  // hides both when health_visible is false.
  toner_row_ = history_row(history_layout, "Toner", toner_, true);
  faults_row_ = history_row(history_layout, "Printer faults", faults_, true);
  // A long list of faults wraps at this width instead of running across a wide window.
  faults_->setMaximumWidth(520);
  layout->addWidget(history);

  // Action bar and "Start Service".
  action_bar_ = new QWidget(actions_parent ? actions_parent : this);
  auto* bar = new QHBoxLayout(action_bar_);
  bar->setContentsMargins(0, 6, 0, 6);
  report_button_ = bar_button("Report now", button_style(design::ACCENT_BLUE, "#006DDE"), 44, action_bar_);
  // Disabled from the start, and later set by render() from report_enabled.
  report_button_->setEnabled(false);
  refresh_button_ = bar_button("Refresh", button_style("#34404D", "#43515F", "#586674"), 44, action_bar_);
  bar->addWidget(report_button_, 1);
  bar->addWidget(refresh_button_, 1);
  // The bar has three possible places. With an `actions_parent` that has a layout it is appended
  // there; with one that has no layout it is only made a child of that widget; without one it goes
  // into the tab's own layout. bar_elsewhere_ records the first two cases, in which destroying the
  // tab does not destroy the bar.
  if (actions_parent && actions_parent->layout()) {
    actions_parent->layout()->addWidget(action_bar_);
    bar_elsewhere_ = true;
  } else if (actions_parent) {
    bar_elsewhere_ = true;
  } else {
    layout->addWidget(action_bar_);
  }
  start_button_ = bar_button("Start Service", button_style(design::ACCENT_BLUE, design::PRIMARY_HOVER), 34, this);
  start_button_->hide();
  layout->addWidget(start_button_);
  // Takes up the spare height at the bottom, so the rows above stay together at the top.
  layout->addStretch(1);

  // controller_ is still null while these connections are made. The lambdas read it when a click
  // arrives, by which time the constructor has set it.
  connect(report_button_, &QPushButton::clicked, this, [this] { controller_->report_now(); });
  connect(refresh_button_, &QPushButton::clicked, this, [this] { controller_->refresh(true); });
  connect(start_button_, &QPushButton::clicked, this, [this] { controller_->start_service(); });
  // Qt emits `activated` only for a choice made by the user, so the index that render() sets does
  // not come back as a new selection. The caption, not the index, is handed on as the key.
  connect(printer_box_, &QComboBox::activated, this,
          [this](int index) { controller_->select_caption(printer_box_->itemText(index).toStdString()); });

  // create() already starts the first load, so a change may be reported before its result is
  // assigned to controller_. The callback skips such a report, and the render() after it shows
  // whatever state has been reached by then.
  controller_ = CounterStatusController::create(std::move(services), std::move(ui), std::move(workers),
                                                [this] {
                                                  if (controller_) render();
                                                });
  render();
}

// The controller is closed first because its callback holds a plain pointer to this tab.
// action_bar_ is a QPointer: it is null if the other parent has already deleted the bar or
// close_tab() has let go of it, so the bar is not deleted twice.
CounterStatusTab::~CounterStatusTab() {
  controller_->close();
  if (bar_elsewhere_ && action_bar_) delete action_bar_.data();
}

// The bar is hidden at once but deleted later through the event loop, so this may be called from a
// click on one of the bar's own buttons. Clearing the pointer leaves the destructor nothing to
// delete. A bar inside the tab stays in place and goes with the tab.
void CounterStatusTab::close_tab() {
  if (bar_elsewhere_ && action_bar_) {
    action_bar_->hide();
    action_bar_->deleteLater();
  }
  action_bar_ = nullptr;
  controller_->close();
}

// Stores the new value label in the caller's pointer through `value` and returns the whole row.
// The separating line is part of the row, so hiding the row also removes its line and leaves no
// doubled or stray rule.
QWidget* CounterStatusTab::history_row(QVBoxLayout* layout, const QString& text, QLabel*& value, bool rule_above) {
  auto* row = new QWidget(this);
  auto* row_layout = new QVBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(0);
  if (rule_above) row_layout->addWidget(rule(row));
  auto* line = new QHBoxLayout();
  line->setContentsMargins(0, 8, 0, 8);
  auto* name = label(text, 15, design::TEXT_SECONDARY, row);
  // The same name width in every row lines the values up in one column.
  name->setFixedWidth(180);
  value = label("—", 15, design::TEXT_PRIMARY, row);
  value->setWordWrap(true);
  line->addWidget(name, 0, Qt::AlignTop);
  line->addWidget(value, 1);
  row_layout->addLayout(line);
  layout->addWidget(row);
  return row;
}

// Limits the wrapped message to the tab's width less 12, but never below 120. A tab 400 wide gives
// 388; one 100 wide would give 88 and gets 120.
void CounterStatusTab::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  message_label_->setMaximumWidth(std::max(120, event->size().width() - 12));
}

// Copies the complete display into the widgets each time, without tracking what changed, so it can
// be called at any moment once controller_ is set.
void CounterStatusTab::render() {
  const CounterTabDisplay& d = controller_->display();
  {
    // Keeps the combo box from emitting index changes while its entries are replaced. The inner
    // scope ends the block before the other widgets are updated.
    QSignalBlocker block(printer_box_);
    QStringList captions;
    for (const auto& caption : d.printer_captions) captions << q(caption);
    QStringList current;
    for (int i = 0; i < printer_box_->count(); ++i) current << printer_box_->itemText(i);
    // The entries are rebuilt only when the captions differ. Polls report changes regularly, and
    // clearing the box each time would disturb a list the user has open.
    if (current != captions) {
      printer_box_->clear();
      printer_box_->addItems(captions);
    }
    int index = printer_box_->findText(q(d.selected_caption));
    // When the selected caption is not among the entries, findText gives -1 and the box keeps its
    // current entry.
    if (index >= 0) printer_box_->setCurrentIndex(index);
  }
  printer_box_->setEnabled(d.dropdown_enabled);
  dropdown_row_->setVisible(d.show_dropdown);
  single_row_->setVisible(!d.show_dropdown);
  single_caption_->setText(q(d.single_caption));

  dot_->setStyleSheet(QString("color: %1; background: transparent;").arg(q(d.dot_colour)));
  state_label_->setText(q(d.state_caption));
  message_label_->setText(q(d.message_text));
  message_label_->setVisible(d.message_visible);
  model_label_->setText(q(d.model_text));
  serial_label_->setText(q(d.serial_caption));
  for (std::size_t i = 0; i < 3; ++i) metric_values_[i]->setText(q(d.metrics[i]));
  last_reading_->setText(q(d.last_reading));
  last_report_->setText(q(d.last_report));
  last_report_->setStyleSheet(QString("color: %1; background: transparent;").arg(q(d.last_report_colour)));
  next_report_->setText(q(d.next_report));
  toner_->setText(q(d.toner_text));
  faults_->setText(q(d.faults_text));
  toner_row_->setVisible(d.health_visible);
  faults_row_->setVisible(d.health_visible);

  report_button_->setText(q(d.report_text));
  report_button_->setEnabled(d.report_enabled);
  refresh_button_->setText(q(d.refresh_text));
  refresh_button_->setEnabled(d.refresh_enabled);
  start_button_->setVisible(d.start_visible);
  start_button_->setText(q(d.start_text));
  start_button_->setEnabled(d.start_enabled);
}

}  // namespace quorvan
