/*
 * Builds the printer setup window and keeps its widgets in step with a model held by the gate
 * controller. The constructor picks the UI poster and worker launcher, creates the controller,
 * then builds the tabs with the simple and advanced layouts side by side. User input travels from
 * a widget signal into a controller call, and state comes back through render(), which writes the
 * whole model onto the widgets. A flag shared by render() and the restore check box keeps a redraw
 * from being taken for a click. Hooks have to be in place before start(), which is why the factory
 * at the end runs its wiring callback between construction and start.
 */
#include "ui/setup_window.h"

#include <QGuiApplication>
#include <algorithm>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "core/runtime_paths.h"
#include "core/settings.h"
#include "ui/device_picker_dialog.h"
#include "ui/setup_window_advanced.h"
#include "ui/qt_ui_thread.h"

namespace quorvan {
namespace {

// Both overloads read the bytes as UTF-8. This one keeps the string's full length, while the
// pointer overload stops at the first zero byte.
QString qs(const std::string& text) { return QString::fromStdString(text); }
QString qs(const char* text) { return QString::fromUtf8(text); }

// Sets `entry`'s text without reporting it as an edit, and only when it differs, so that a
// render never moves the cursor of the entry being typed in.
void show_text(QLineEdit* entry, const std::string& text) {
  // setText() emits textChanged but not textEdited, and the entries in this window are connected
  // to textEdited. A value written by a render therefore does not travel back to the controller as
  // if it had been typed.
  QString value = qs(text);
  if (entry->text() != value) entry->setText(value);
}

void show_text(QLabel* label, const std::string& text) {
  QString value = qs(text);
  if (label->text() != value) label->setText(value);
}

// Replaces the label's whole style sheet, so colour, background and weight have to be given
// together. With "#112233" and bold set, the sheet is "color: #112233; background: transparent;
// font-weight: bold;". The comparison spares Qt from working out the style again when a render
// brings the same colour.
void tint(QLabel* label, const std::string& colour, bool bold = false) {
  QString style = QStringLiteral("color: %1; background: transparent;%2")
                      .arg(qs(colour), bold ? QStringLiteral(" font-weight: bold;") : QString());
  if (label->styleSheet() != style) label->setStyleSheet(style);
}

QLabel* field_label(const QString& text, QWidget* parent) {
  return design::text_label(text, 13, design::TEXT_SECONDARY, parent);
}

// The defaults suit the ordinary fields; the setup code asks for 48 pixels and 21 points to stand
// out.
QLineEdit* entry(QWidget* parent, int height = 38, int points = 13) {
  auto* line = new QLineEdit(parent);
  line->setFixedHeight(height);
  line->setFont(design::font(points));
  return line;
}

}  // namespace

// The controller is created before the widgets because the advanced layout takes a reference to
// it. It receives this window as its view while the widget pointers are still null, so its real
// work has to wait for start().
SetupWindow::SetupWindow(SetupWindowOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  setWindowTitle(qs(SETUP_WINDOW_TITLE));
  setObjectName(QStringLiteral("setupWindow"));
  // A QWidget subclass does not paint a style sheet background without this attribute. The object
  // name in the selector keeps the dark background on the window itself, so child widgets do not
  // pick it up.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("QWidget#setupWindow { background: %1; }").arg(qs(design::DARK_BG)));
  if (!options_.assets_dir.empty()) {
    QIcon icon(qs((options_.assets_dir / "quorvan_logo.ico").string()));
    if (!icon.isNull()) setWindowIcon(icon);
  }

  // A poster or launcher passed in the options stays owned by the caller and must outlive the
  // controller. Otherwise the window makes its own and holds it in own_ui_ or own_workers_, both
  // declared before controller_, so they are destroyed after it.
  UiThread* ui = options_.ui;
  if (!ui) {
    own_ui_ = std::make_unique<QtUiThread>(this);
    ui = own_ui_.get();
  }
  WorkerLauncher* workers = options_.workers;
  if (!workers) {
    own_workers_ = std::make_unique<DetachedWorkers>();
    workers = own_workers_.get();
  }

  SetupGateCollaborators with;
  with.facade = options_.facade;
  with.ui = ui;
  with.workers = workers;
  with.view = this;
  with.scanner = options_.scanner;
  with.local_address = options_.local_address;
  with.logger = options_.logger;
  with.machine_center_url = options_.machine_center_url;
  with.scan_destination_name = options_.scan_destination_name;
  controller_ = std::make_unique<SetupGateController>(std::move(with));

  auto* column = new QVBoxLayout(this);
  // The window's minimum is the sizing rule's, not the content's: narrow windows clip instead.
  column->setSizeConstraint(QLayout::SetNoConstraint);
  column->setContentsMargins(20, 16, 20, 0);
  column->setSpacing(12);
  column->addWidget(design::app_header(this, QStringLiteral("Printer setup"), QStringLiteral("Connect your office printer")));
  // The callback tests controller_ because the destructor clears it while the tabs, as child
  // widgets, still exist. The tab's label doubles as its identifier: the same text goes to
  // tab_selected() here and comes in through select_tab().
  tabs_ = new design::UnderlineTabs(this, [this] {
    if (controller_) controller_->tab_selected(tabs_->get().toStdString());
  });
  column->addWidget(tabs_, 1);
  QWidget* setup_page = tabs_->add(QString::fromLatin1(SETUP_TAB));
  QWidget* installed_page = tabs_->add(QString::fromLatin1(INSTALLED_PRINTERS_TAB));

  auto* installed_column = new QVBoxLayout(installed_page);
  installed_column->setContentsMargins(0, 8, 0, 0);
  // The frame starts empty; its content is added from outside through installed_printers_frame().
  installed_frame_ = new design::AutoScroll(installed_page);
  installed_frame_->setObjectName(QStringLiteral("installedPrintersFrame"));
  installed_column->addWidget(installed_frame_);

  auto* setup_column = new QVBoxLayout(setup_page);
  setup_column->setContentsMargins(0, 0, 0, 0);
  setup_column->setSpacing(0);
  // Both layouts share this column with the same stretch. render() shows one and hides the other,
  // so the visible one takes the full height of the page.
  simple_container_ = build_simple_layout(setup_page);
  setup_column->addWidget(simple_container_, 1);
  advanced_container_ = new SetupAdvancedLayout(*controller_, options_.assets_dir, setup_page);
  advanced_container_->hide();
  setup_column->addWidget(advanced_container_, 1);

  // Both key sequences run the same toggle. The shortcuts belong to the window, so they work
  // whichever of its fields has the focus.
  for (const char* keys : {"Ctrl+D", "Ctrl+Shift+D"}) {
    auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
    connect(shortcut, &QShortcut::activated, this, [this] { controller_->toggle_advanced_scan(); });
  }

}

// This body runs before the other members are destroyed and before QWidget deletes the child
// widgets, so the controller still has a complete view while it shuts down.
SetupWindow::~SetupWindow() {
  // The controller goes first: its posts and its workers' results must not reach a half-gone window.
  controller_.reset();
}

void SetupWindow::start() { controller_->start(); }

QWidget* SetupWindow::build_simple_layout(QWidget* parent) {
  auto* container = new QWidget(parent);
  container->setObjectName(QStringLiteral("simpleContainer"));
  // The filter is installed while simple_container_ is still null, since that pointer is set from
  // this function's return value. Resize events that arrive during building fail the comparison in
  // eventFilter() and cannot reach a step header that does not exist yet.
  container->installEventFilter(this);
  auto* column = new QVBoxLayout(container);
  column->setContentsMargins(0, 8, 0, 0);
  column->setSpacing(8);
  step_header_ = new SetupStepHeader(container);
  column->addWidget(step_header_);

  // The step header, navigation bar and footer are placed outside this scroll area, so they stay
  // in view while a tall page scrolls.
  body_ = new design::AutoScroll(container);
  body_->setObjectName(QStringLiteral("setupBody"));
  code_page_ = build_code_page(body_->content());
  profile_page_ = build_profile_page(body_->content());
  ready_page_ = build_ready_page(body_->content());
  // All three pages sit in the body at once and render() leaves one visible. The stretch after
  // them takes the spare height, which keeps a short card at the top instead of spreading it.
  for (QFrame* page : {code_page_, profile_page_, ready_page_}) body_->content_layout()->addWidget(page);
  body_->content_layout()->addStretch(1);
  column->addWidget(body_, 1);
  column->addWidget(build_navigation(container));
  column->addWidget(build_footer(container));
  return container;
}

QFrame* SetupWindow::build_code_page(QWidget* parent) {
  QFrame* page = design::card(parent);
  // The cast is unchecked, so it depends on design::card() giving its frame a QVBoxLayout. The
  // other two page builders rely on the same thing.
  auto* column = static_cast<QVBoxLayout*>(page->layout());
  column->addWidget(design::card_heading(QStringLiteral("Add a printer"), page));
  column->addWidget(design::card_subtitle(QStringLiteral("Enter the 6-digit code provided by your office."), page));
  column->addWidget(field_label(QStringLiteral("Setup code"), page));
  code_entry_ = entry(page, 48, 21);
  code_entry_->setObjectName(QStringLiteral("setupCodeEntry"));
  code_entry_->setPlaceholderText(QStringLiteral("000000"));
  code_entry_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; }").arg(qs(design::ENTRY_BORDER)));
  connect(code_entry_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_->edit_setup_code(text.toStdString()); });
  // Return calls the controller directly and does not pass through the button, so the button's
  // disabled state does not hold it back.
  connect(code_entry_, &QLineEdit::returnPressed, this, [this] { controller_->fetch_profile(); });
  column->addWidget(code_entry_);
  fetch_button_ = design::primary_button(QStringLiteral("Next: confirm printer"), page);
  fetch_button_->setObjectName(QStringLiteral("fetchButton"));
  connect(fetch_button_, &QPushButton::clicked, this, [this] { controller_->fetch_profile(); });
  column->addWidget(fetch_button_);
  auto* view_installed = design::secondary_button(QStringLiteral("View installed printers"), page);
  connect(view_installed, &QPushButton::clicked, this, [this] { controller_->show_installed_printers(); });
  column->addWidget(view_installed);
  return page;
}

QFrame* SetupWindow::build_profile_page(QWidget* parent) {
  QFrame* page = design::card(parent);
  auto* column = static_cast<QVBoxLayout*>(page->layout());
  column->addWidget(design::card_heading(QStringLiteral("Confirm printer"), page));
  column->addWidget(
      design::card_subtitle(QStringLiteral("Check the printer and choose your scan destination name."), page));
  // These labels start empty and get their text from the model. render() also hides the details
  // and saved-book lines when they have no text, so they leave no gap in the card.
  summary_label_ = design::text_label({}, 13, design::TEXT_PRIMARY, page);
  details_label_ = design::text_label({}, 13, design::TEXT_SECONDARY, page);
  saved_book_label_ = design::text_label({}, 13, design::ACCENT_GREEN, page);
  for (QLabel* label : {summary_label_, details_label_, saved_book_label_}) column->addWidget(label);
  restore_box_ = new QCheckBox(QStringLiteral("Restore saved address book"), page);
  // Unlike textEdited, toggled also fires when code calls setChecked(). Without the rendering_
  // test, a render that changes the box would call back into the controller in the middle of
  // drawing its model.
  connect(restore_box_, &QCheckBox::toggled, this, [this](bool on) {
    if (!rendering_) controller_->set_restore_requested(on);
  });
  column->addWidget(restore_box_);

  column->addWidget(field_label(QStringLiteral("Printer IP address"), page));
  auto* ip_row = new QHBoxLayout;
  ip_entry_ = entry(page);
  ip_entry_->setObjectName(QStringLiteral("printerIpEntry"));
  connect(ip_entry_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_->edit_printer_ip(text.toStdString()); });
  // The stretch gives the entry the spare width of the row, while the scan button keeps its
  // natural size.
  ip_row->addWidget(ip_entry_, 1);
  scan_button_ = design::secondary_button(QStringLiteral("Scan network"), page);
  scan_button_->setObjectName(QStringLiteral("scanButton"));
  connect(scan_button_, &QPushButton::clicked, this, [this] { controller_->scan_network(); });
  ip_row->addWidget(scan_button_);
  column->addLayout(ip_row);

  column->addWidget(field_label(QStringLiteral("Printer name"), page));
  printer_name_entry_ = entry(page);
  printer_name_entry_->setObjectName(QStringLiteral("printerNameEntry"));
  connect(printer_name_entry_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_->edit_printer_name(text.toStdString()); });
  column->addWidget(printer_name_entry_);

  column->addWidget(field_label(QStringLiteral("Your name (scan destination)"), page));
  scan_name_entry_ = entry(page);
  scan_name_entry_->setObjectName(QStringLiteral("scanNameEntry"));
  connect(scan_name_entry_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_->edit_scan_destination_name(text.toStdString()); });
  column->addWidget(scan_name_entry_);
  return page;
}

QFrame* SetupWindow::build_ready_page(QWidget* parent) {
  QFrame* page = design::card(parent);
  auto* column = static_cast<QVBoxLayout*>(page->layout());
  finish_heading_ = design::card_heading(qs(FINISH_HEADING), page);
  column->addWidget(finish_heading_);
  column->addWidget(design::card_subtitle(QStringLiteral("Your setup progress and result appear here."), page));

  status_area_ = new QWidget(page);
  auto* status_row = new QHBoxLayout(status_area_);
  status_row->setContentsMargins(0, 4, 0, 4);
  status_dot_ = new QLabel(QStringLiteral("\u25cf"), status_area_);
  status_dot_->setFont(design::font(14));
  status_label_ = design::text_label(QStringLiteral("Ready"), 13, design::TEXT_PRIMARY, status_area_);
  status_label_->setObjectName(QStringLiteral("statusLabel"));
  // Top alignment keeps the dot beside the first line when the status text runs over several
  // lines.
  status_row->addWidget(status_dot_, 0, Qt::AlignTop);
  status_row->addWidget(status_label_, 1);
  // A sheet without a selector reaches the child widgets too, so the dot and the label also let
  // the card's colour show through. The result area below does the same for its label and summary
  // box.
  status_area_->setStyleSheet(QStringLiteral("background: transparent;"));
  column->addWidget(status_area_);

  result_area_ = new QWidget(page);
  auto* result_column = new QVBoxLayout(result_area_);
  result_column->setContentsMargins(0, 0, 0, 0);
  result_label_ = design::text_label({}, 14, design::TEXT_PRIMARY, result_area_, true);
  result_label_->setObjectName(QStringLiteral("resultLabel"));
  result_column->addWidget(result_label_);
  summary_box_ = new QPlainTextEdit(result_area_);
  summary_box_->setReadOnly(true);
  summary_box_->setFont(design::monospace_font(12));
  // The height is fixed, so a long summary scrolls inside the box instead of pushing the buttons
  // below it down the page. The box stays hidden until the model asks for it.
  summary_box_->setFixedHeight(112);
  summary_box_->hide();
  result_column->addWidget(summary_box_);
  result_area_->setStyleSheet(QStringLiteral("background: transparent;"));
  column->addWidget(result_area_);

  retry_button_ = design::primary_button(QStringLiteral("Retry setup"), page);
  // Retry goes to request_setup(), whereas the confirm button on the profile page goes to
  // confirm_and_set_up(). A change meant for both ways of starting has to cover both calls.
  connect(retry_button_, &QPushButton::clicked, this, [this] { controller_->request_setup(); });
  column->addWidget(retry_button_);
  back_to_details_button_ = design::secondary_button(QStringLiteral("Back to printer details"), page);
  connect(back_to_details_button_, &QPushButton::clicked, this,
          [this] { controller_->go_to_stage(GateStage::profile); });
  column->addWidget(back_to_details_button_);
  installation_actions_ = new QWidget(page);
  installation_actions_->setObjectName(QStringLiteral("installationActions"));
  // The layout belongs to the widget it is built on, so no pointer to it is kept. The row has no
  // buttons yet; they are added from outside through installation_actions_row().
  auto* actions_row = new QHBoxLayout(installation_actions_);
  actions_row->setContentsMargins(0, 0, 0, 0);
  column->addWidget(installation_actions_);
  return page;
}

// One bar holds a button row for the profile stage and another for the ready stage. render() picks
// the row, and hides the whole bar at the code stage, where the card has its own buttons.
QWidget* SetupWindow::build_navigation(QWidget* parent) {
  nav_bar_ = new QWidget(parent);
  nav_bar_->setObjectName(QStringLiteral("navigationBar"));
  auto* row = new QHBoxLayout(nav_bar_);
  row->setContentsMargins(0, 4, 0, 4);

  nav_profile_ = new QWidget(nav_bar_);
  auto* profile_row = new QHBoxLayout(nav_profile_);
  profile_row->setContentsMargins(0, 0, 0, 0);
  back_button_ = design::secondary_button(QStringLiteral("Back"), nav_profile_);
  back_button_->setFixedWidth(76);
  // The rule is appended so that the secondary button's look survives; as the later rule it wins
  // on padding. With 4 pixels on each side, the fixed width of 76 leaves 68 for the text and any
  // border.
  back_button_->setStyleSheet(back_button_->styleSheet() + QStringLiteral("QPushButton { padding: 0 4px; }"));
  connect(back_button_, &QPushButton::clicked, this, [this] { controller_->go_to_stage(GateStage::code); });
  confirm_button_ = design::primary_button(QStringLiteral("Confirm and set up printer"), nav_profile_);
  confirm_button_->setObjectName(QStringLiteral("confirmButton"));
  connect(confirm_button_, &QPushButton::clicked, this, [this] { controller_->confirm_and_set_up(); });
  profile_row->addWidget(back_button_);
  profile_row->addWidget(confirm_button_, 1);
  row->addWidget(nav_profile_);

  nav_ready_ = new QWidget(nav_bar_);
  auto* ready_row = new QHBoxLayout(nav_ready_);
  ready_row->setContentsMargins(0, 0, 0, 0);
  installed_button_ = design::primary_button(QStringLiteral("Installed printers"), nav_ready_);
  connect(installed_button_, &QPushButton::clicked, this, [this] { controller_->show_installed_printers(); });
  another_button_ = design::secondary_button(QStringLiteral("Another printer"), nav_ready_);
  connect(another_button_, &QPushButton::clicked, this, [this] { controller_->on_add_printer(); });
  ready_row->addWidget(installed_button_, 1);
  ready_row->addWidget(another_button_, 1);
  row->addWidget(nav_ready_);
  return nav_bar_;
}

QWidget* SetupWindow::build_footer(QWidget* parent) {
  auto* footer = new QFrame(parent);
  footer->setObjectName(QStringLiteral("setupFooter"));
  // The object name in the selector matters because QLabel is itself a QFrame: a plain QFrame rule
  // would draw the border around the dot and the text as well.
  footer->setStyleSheet(QStringLiteral("QFrame#setupFooter { background: %1; border: 1px solid %2; }")
                            .arg(qs(design::CARD_BG), qs(design::BORDER_COL)));
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(14, 8, 14, 8);
  auto* dot = new QLabel(QStringLiteral("\u25cf"), footer);
  dot->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(qs(design::FOOTER_DOT)));
  row->addWidget(dot);
  footer_label_ = design::text_label(QStringLiteral("Ready for setup"), 14, design::TEXT_PRIMARY, footer);
  footer_label_->setObjectName(QStringLiteral("footerLabel"));
  // One line that narrows with the window; the whole text is in the tool tip.
  footer_label_->setWordWrap(false);
  footer_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(footer_label_, 1);
  advanced_button_ = design::outline_button(QStringLiteral("Advanced settings"), footer);
  connect(advanced_button_, &QPushButton::clicked, this, [this] { controller_->enter_advanced_mode(); });
  row->addWidget(advanced_button_);
  return footer;
}

QWidget* SetupWindow::page(GateStage stage) const {
  switch (stage) {
    case GateStage::code:
      return code_page_;
    case GateStage::profile:
      return profile_page_;
    case GateStage::ready:
      return ready_page_;
  }
  // Reached for a value outside the three stages, which then falls back to the code page.
  return code_page_;
}

// Writes the complete model each time, so the controller can call it after any change without
// saying what changed. New widgets that depend on state should be updated here, not in their
// signal handlers, or the next render may undo them.
void SetupWindow::render(const SetupWindowModel& model) {
  rendering_ = true;
  const bool simple = model.mode == WindowMode::simple;
  simple_container_->setVisible(simple);
  advanced_container_->setVisible(!simple);

  step_header_->set_stage(model.stage);
  code_page_->setVisible(model.stage == GateStage::code);
  profile_page_->setVisible(model.stage == GateStage::profile);
  ready_page_->setVisible(model.stage == GateStage::ready);
  // At the profile stage, for example, the bar and nav_profile_ are visible and nav_ready_ is
  // hidden. At the code stage the bar itself goes, together with both rows.
  nav_bar_->setVisible(model.stage != GateStage::code);
  nav_profile_->setVisible(model.stage == GateStage::profile);
  nav_ready_->setVisible(model.stage == GateStage::ready);

  show_text(code_entry_, model.setup_code);
  show_text(ip_entry_, model.printer_ip);
  show_text(printer_name_entry_, model.printer_name);
  show_text(scan_name_entry_, model.scan_destination_name);
  fetch_button_->setEnabled(model.fetch_buttons_enabled());
  fetch_button_->setText(model.fetching_machine ? QStringLiteral("Loading...") : QStringLiteral("Next: confirm printer"));
  scan_button_->setEnabled(model.scan_button_enabled());
  scan_button_->setText(model.scanning ? QStringLiteral("\u23f3 Scanning\u2026") : QStringLiteral("Scan network"));

  show_text(summary_label_, model.machine_summary);
  show_text(details_label_, model.profile_details);
  details_label_->setVisible(!model.profile_details.empty());
  show_text(saved_book_label_, model.saved_book_line);
  saved_book_label_->setVisible(!model.saved_book_line.empty());
  // setChecked() emits toggled when the state really changes, and rendering_ is still true at this
  // point, so the handler ignores it.
  restore_box_->setVisible(model.restore_box_visible);
  restore_box_->setChecked(model.restore_requested);

  show_text(status_label_, model.status.text);
  tint(status_label_, model.status.colour);
  tint(status_dot_, model.status.dot_colour);
  // The footer has room for one line, so "A\nB" is shown as "A  ·  B" while the tool tip keeps the
  // line break. The comparison has to use the converted text, because that is what the label
  // holds.
  QString footer = qs(model.footer_text).replace(QLatin1Char('\n'), QStringLiteral("  \u00b7  "));
  if (footer_label_->text() != footer) {
    footer_label_->setText(footer);
    footer_label_->setToolTip(qs(model.footer_text));
  }
  show_text(finish_heading_, model.finish_heading);
  show_text(result_label_, model.result.text);
  tint(result_label_, model.result.colour, true);
  result_label_->setVisible(!model.result.text.empty());
  // Setting the same text again would throw away the reader's scroll position and selection in the
  // box, so it is written when it differs.
  if (summary_box_->toPlainText() != qs(model.result_summary)) summary_box_->setPlainText(qs(model.result_summary));
  summary_box_->setVisible(model.result_summary_visible);
  // These three buttons would start another setup or leave the current one, so they are disabled
  // during a run. The button for the installed printers is not touched here.
  retry_button_->setEnabled(!model.running);
  back_to_details_button_->setEnabled(!model.running);
  another_button_->setEnabled(!model.running);
  // The flag covers the simple layout's widgets and is cleared before the advanced layout draws,
  // so that layout cannot count on it.
  rendering_ = false;
  advanced_container_->render(model);
}

// The pages share one scroll area, so without this a new page would open at the scroll position of
// the page before it. The null test covers a call made before the body is built.
void SetupWindow::stage_shown(GateStage, WindowMode) {
  if (body_) body_->scroll_to_top();
}

std::optional<std::string> SetupWindow::pick_device(const std::vector<PrinterDevice>& devices) {
  // A function given in the options answers in place of the dialog, so no dialog is opened. Either
  // way the answer goes back to the controller unchanged.
  if (options_.pick_device) return options_.pick_device(devices);
  return DevicePickerDialog::choose(devices, this);
}

// A string_view need not end in a zero byte, so its length is passed along with the pointer.
void SetupWindow::select_tab(std::string_view name) { tabs_->set(QString::fromUtf8(name.data(), static_cast<int>(name.size()))); }

void SetupWindow::focus_setup_code_entry() {
  // Each layout has its own code entry, and focus has to go to the one in the visible layout. The
  // advanced branch returns early because body_, which is scrolled below, belongs to the simple
  // layout.
  if (controller_->model().mode == WindowMode::advanced) {
    advanced_container_->setup_code_entry()->setFocus(Qt::OtherFocusReason);
    return;
  }
  code_entry_->setFocus(Qt::OtherFocusReason);
  // The entry sits 30 pixels below the top of the visible body.
  int top = code_entry_->mapTo(body_->content(), QPoint(0, 0)).y();
  // The position is measured inside the scrolled content, so it does not depend on the current
  // scroll value. An entry at 100 scrolls the body to 70; one at 20 would give -10, which is
  // raised to 0.
  body_->verticalScrollBar()->setValue(std::max(0, top - 30));
}

PixelSize SetupWindow::screen_size() const {
  // Uses the screen the window is on, then the primary one, and a fixed 1280 by 800 when there is
  // no screen at all. geometry() covers the full screen, including space taken by task bars.
  QScreen* shown_on = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!shown_on) return {1280, 800};
  QRect area = shown_on->geometry();
  return {area.width(), area.height()};
}

void SetupWindow::apply_window_size(const WindowSizing& sizing) {
  // The minimum goes first because resize() is held to the minimum in force. With an old minimum
  // of 900 and a new width of 700, resizing first would stop at 900.
  setMinimumSize(sizing.minimum.width, sizing.minimum.height);
  resize(sizing.size.width, sizing.size.height);
}

bool SetupWindow::eventFilter(QObject* watched, QEvent* event) {
  // The step header is told the width its container is changing to, taken from the event. The
  // event is then passed on and not swallowed, so the container still handles its own resize.
  if (watched == simple_container_ && event->type() == QEvent::Resize)
    step_header_->set_container_width(static_cast<QResizeEvent*>(event)->size().width());
  return QWidget::eventFilter(watched, event);
}

std::unique_ptr<SetupWindow> create_setup_window(const std::function<void(SetupWindow&)>& wire) {
  // The entry point has already refused to start without readable settings; a file that broke
  // since then stops the window instead of leaving it to guess the origin.
  const Settings settings = load_settings();
  SetupWindowOptions options;
  // The facade and the controller's machine-center address come from the same setting, so the two
  // cannot point at different origins.
  options.facade = std::make_shared<ServiceClient>(settings.machine_center_origin);
  options.machine_center_url = settings.machine_center_origin;
  options.assets_dir = install_root() / "assets";
  auto window = std::make_unique<SetupWindow>(std::move(options));
  // The window is fully built here but not started, so the callback can reach its widgets and set
  // controller hooks that start() will then find. An empty callback is skipped.
  if (wire) wire(*window);
  window->start();
  return window;
}

}  // namespace quorvan
