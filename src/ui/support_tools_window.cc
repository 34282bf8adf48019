/*
 * Builds the support tools window and runs it as one instance per user. Clicks and edits go to the
 * controller, which owns the state; it answers through the view calls, where tab_changed rebuilds
 * the content frame, state_changed repaints the widgets from display() and line_logged appends to
 * the activity log. The frame with the tab bar, action bar and log is built once, while the
 * content below the tabs is replaced on each tab change. run_support_tools ties a window to the
 * instance link and blocks in a local event loop until the window emits closed().
 */
#include "ui/support_tools_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <iostream>

#include "core/updates/installer_identity.h"
#include "core/runtime_paths.h"
#include "core/settings.h"
#include "desktop/support_tools_instance.h"
#include "ui/counter_status_tab.h"
#include "ui/design.h"
#include "ui/gui_start.h"
#include "ui/qt_ui_thread.h"
#include "ui/quick_fix_dialogs.h"
#include "ui/window_instance_link.h"

namespace quorvan {
namespace {

// Passes the length explicitly because a string_view need not end in a null character.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

QLabel* label(const QString& text, int points, const char* colour, QWidget* parent, bool bold = false) {
  auto* out = new QLabel(text, parent);
  out->setFont(design::font(points, bold));
  out->setStyleSheet(QString("color: %1; background: transparent;").arg(colour));
  return out;
}

// The disabled rule repeats the normal background, so a disabled button keeps its colour and white
// text. Passing the same colour twice gives a button that does not react to hovering.
QString action_button_style(const char* background, const char* hover) {
  return QString("QPushButton { background: %1; color: white; border: none; border-radius: 6px; }"
                 "QPushButton:hover { background: %2; }"
                 "QPushButton:disabled { background: %1; color: white; }")
      .arg(background, hover);
}

}  // namespace

// Leaves ui and dialogs empty on purpose: their defaults need the window itself, so the window's
// constructor fills them in.
SupportToolsWindowServices SupportToolsWindowServices::create_default(std::shared_ptr<const ServiceFacade> facade) {
  SupportToolsWindowServices services;
  services.tools = SupportToolsServices::create_default(facade);
  services.counter = CounterTabServices::create_default(facade);
  services.workers = std::make_shared<DetachedWorkers>();
  return services;
}

// Builds the fixed frame first, then the controller, and shows the first tab last, because the
// view calls write to scroll_, actions_area_, log_toggle_ and log_text_, which must exist by then.
SupportToolsWindow::SupportToolsWindow(const std::string& tab, SupportToolsWindowServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
  if (!services_.ui) services_.ui = std::make_shared<QtUiThread>(this);
  if (!services_.workers) services_.workers = std::make_shared<DetachedWorkers>();
  if (!services_.dialogs) services_.dialogs = std::make_shared<QtSupportDialogs>(this);

  setWindowTitle("Quorvan Support Tools");
  resize(640, 700);
  setMinimumSize(540, 520);
  setObjectName("SupportToolsWindow");
  setStyleSheet(QString("#SupportToolsWindow { background: %1; }").arg(design::DARK_BG));
  setAutoFillBackground(true);
  try {
    QString icon = QString::fromStdString((install_root() / "assets" / "quorvan_logo.ico").string());
    if (QFile::exists(icon)) setWindowIcon(QIcon(icon));
  } catch (const std::exception&) {
    // No usable install root: the window goes without its icon.
  }

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Top bar: wordmark and three equal tab buttons over their underlines.
  auto* top = new QWidget(this);
  auto* top_layout = new QHBoxLayout(top);
  top_layout->setContentsMargins(16, 6, 16, 0);
  top_layout->addWidget(design::wordmark(top));
  // The first word of each pair is the key shared with tab_buttons_, the controller's
  // display().tab and the comparisons in tab_changed. The second is only the caption, so it can
  // change freely.
  const std::pair<const char*, const char*> tabs[] = {{"print", "Print"}, {"scan", "Scan"}, {"counter", "Counter status"}};
  for (const auto& [word, caption] : tabs) {
    auto* column = new QWidget(top);
    auto* column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(0);
    auto* button = new QPushButton(caption, column);
    button->setFont(design::font(16));
    button->setFixedHeight(50);
    button->setCursor(Qt::PointingHandCursor);
    auto* line = new QFrame(column);
    line->setFixedHeight(3);
    column_layout->addWidget(button);
    column_layout->addWidget(line);
    top_layout->addWidget(column, 1);
    tab_buttons_[word] = {button, line};
    std::string target = word;
    // controller_ is still null while this connection is made. The lambda reads it through this at
    // click time, when the constructor has long set it. The click only asks for the tab; the
    // highlight moves in tab_changed.
    connect(button, &QPushButton::clicked, this, [this, target] { controller_->show_tab(target); });
  }
  root->addWidget(top);
  auto* top_rule = new QFrame(this);
  top_rule->setFixedHeight(2);
  top_rule->setStyleSheet(QString("background: %1; border: none;").arg(design::BORDER_COL));
  root->addWidget(top_rule);

  // Main area: content frame, the counter tab's action bar, the activity log.
  auto* main_holder = new QWidget(this);
  auto* main_holder_layout = new QVBoxLayout(main_holder);
  main_holder_layout->setContentsMargins(14, 14, 14, 14);
  auto* panel = new QFrame(main_holder);
  // The style rule selects by object name so that the border stays on this frame. A rule without a
  // selector, or one for QFrame, would also reach the child labels, since QLabel is a QFrame. The
  // action cards do the same.
  panel->setObjectName("MainPanel");
  panel->setStyleSheet(QString("#MainPanel { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(design::CARD_BG, design::BORDER_COL));
  auto* panel_layout = new QVBoxLayout(panel);
  panel_layout->setContentsMargins(1, 1, 1, 1);
  panel_layout->setSpacing(0);
  scroll_ = new design::AutoScroll(panel, [this](design::AutoScroll&) { align_to_viewport(); },
                                   QString("background: %1;").arg(design::CARD_BG));
  panel_layout->addWidget(scroll_, 1);
  // Sits below the scroll area rather than inside it, so what the counter tab puts here stays in
  // view while the content scrolls. It outlives each content frame.
  actions_area_ = new QWidget(panel);
  auto* actions_layout = new QVBoxLayout(actions_area_);
  actions_layout->setContentsMargins(16, 0, 16, 0);
  panel_layout->addWidget(actions_area_);

  log_frame_ = new QWidget(panel);
  auto* log_layout = new QVBoxLayout(log_frame_);
  log_layout->setContentsMargins(16, 4, 16, 10);
  log_toggle_ = new QPushButton("▸  Activity log", log_frame_);
  log_toggle_->setFont(design::font(13, true));
  log_toggle_->setCursor(Qt::PointingHandCursor);
  log_toggle_->setStyleSheet(QString("QPushButton { background: transparent; color: %1; border: none; text-align: left; }")
                                 .arg(design::TEXT_SECONDARY));
  log_text_ = new QTextEdit(log_frame_);
  log_text_->setReadOnly(true);
  log_text_->setFont(design::monospace_font(13));
  log_text_->setFixedHeight(120);
  log_text_->setStyleSheet(QString("QTextEdit { background: %1; color: %2; border: 1px solid %3; }")
                               .arg(design::DARK_BG, design::TEXT_PRIMARY, design::BORDER_COL));
  log_text_->hide();
  log_layout->addWidget(log_toggle_);
  log_layout->addWidget(log_text_);
  panel_layout->addWidget(log_frame_);
  main_holder_layout->addWidget(panel);
  root->addWidget(main_holder, 1);
  connect(log_toggle_, &QPushButton::clicked, this, [this] { controller_->toggle_log(); });

  // The dialogs are passed as a plain object, without a share in their ownership. services_ is
  // declared before controller_, so it is destroyed after the window's reference to the
  // controller; keep that order of the fields.
  controller_ = std::make_shared<SupportToolsController>(services_.tools, services_.ui, services_.workers,
                                                         *services_.dialogs);
  // Lines logged while the controller was being constructed had no view to go to, so they are
  // copied into the log widget before the view is attached.
  for (const auto& line : controller_->display().log) line_logged(line);
  controller_->set_view(this);
  // Until this leads to tab_changed, content_ is null and the scroll area is empty, so the view
  // has to be attached first.
  controller_->show_tab(tab);
}

// Detaches the view before closing, so that nothing the controller does in close() calls back into
// a window being destroyed. After an ordinary close, closeEvent has already closed the controller,
// so its close() has to accept a second call.
SupportToolsWindow::~SupportToolsWindow() {
  controller_->set_view(nullptr);
  controller_->close();
  close_counter_tab();
}

QPushButton* SupportToolsWindow::tab_button(const std::string& tab) const {
  auto it = tab_buttons_.find(tab);
  return it == tab_buttons_.end() ? nullptr : it->second.first;
}

// Knows only the cards of the tab on show: an action from another tab gives null. The pointer is
// good until the next tab_changed, which schedules the button for deletion.
QPushButton* SupportToolsWindow::card_button(const std::string& action) const {
  auto it = card_buttons_.find(action);
  return it == card_buttons_.end() ? nullptr : it->second;
}

// Stops the controller and the counter tab before emitting closed(), because run_support_tools
// leaves its event loop on that signal and then destroys the window.
void SupportToolsWindow::closeEvent(QCloseEvent* event) {
  controller_->close();
  close_counter_tab();
  QWidget::closeEvent(event);
  emit closed();
}

void SupportToolsWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The cast below relies on this type check: Qt sends a QWindowStateChangeEvent for
  // WindowStateChange.
  if (event->type() != QEvent::WindowStateChange || !counter_tab_) return;
  bool minimised = isMinimized();
  auto* change = static_cast<QWindowStateChangeEvent*>(event);
  // Maximising or going full screen also arrives here, so the tab is told only when the minimised
  // bit differs. Normal to maximised compares false with false and does nothing; normal to
  // minimised compares true with false and passes set_tab_visible(false).
  if (minimised != bool(change->oldState() & Qt::WindowMinimized)) counter_tab_->set_tab_visible(!minimised);
}

// Clearing the pointer makes a repeated call do nothing, which closeEvent followed by the
// destructor relies on. The widget is not deleted here; its parent, the content frame, does that.
void SupportToolsWindow::close_counter_tab() {
  if (counter_tab_) {
    counter_tab_->close_tab();
    counter_tab_ = nullptr;
  }
}

// Replaces the whole content frame. The counter tab is closed and the raw card pointers are
// dropped before the old frame is scheduled for deletion, so neither close_counter_tab nor
// state_changed can reach them afterwards.
void SupportToolsWindow::tab_changed() {
  close_counter_tab();
  card_buttons_.clear();
  if (content_) {
    content_->hide();
    // Deletion waits for the event loop, so a handler of a widget in the old frame that is still
    // running can finish. Until then ping_button_, scan_button_ and address_entry_ may point at
    // hidden widgets; being QPointers, they turn null once those are deleted.
    content_->deleteLater();
  }
  content_ = new QWidget(scroll_->content());
  scroll_->content_layout()->addWidget(content_);
  auto* layout = new QVBoxLayout(content_);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(12);

  const std::string& tab = controller_->display().tab;
  for (const auto& [word, parts] : tab_buttons_) {
    bool selected = word == tab;
    parts.first->setStyleSheet(QString("QPushButton { background: transparent; color: %1; border: none; }"
                                       "QPushButton:hover { background: %2; }")
                                   .arg(selected ? design::TEXT_PRIMARY : design::TEXT_SECONDARY, design::CARD_BG));
    parts.second->setStyleSheet(
        QString("background: %1; border: none;").arg(selected ? design::ACCENT_BLUE : design::DARK_BG));
  }
  // Words other than "counter" and "scan" fall through to the Print page.
  if (tab == "counter") {
    counter_tab_ = new CounterStatusTab(content_, actions_area_, services_.counter, services_.ui, services_.workers);
    layout->addWidget(counter_tab_);
  } else if (tab == "scan") {
    build_scan_tab(content_);
  } else {
    build_print_tab(content_);
  }
  // Takes up the spare height, so a short page keeps its cards at the top instead of spreading
  // them out.
  layout->addStretch(1);
  content_->show();
  scroll_->scroll_to_top();
  // Needed after building: add_action_card gives its buttons no colours, and a repair already
  // running must show as such when its tab is opened again.
  state_changed();
  align_to_viewport();
}

// Adds one repair card to the content layout and registers its button under the action word. That
// word must match the key in the controller's display().cards, or state_changed skips the button
// and it stays without its colours.
void SupportToolsWindow::add_action_card(QWidget* content, const ActionCardSpec& definition) {
  auto* card = new QFrame(content);
  card->setObjectName("ActionCard");
  card->setStyleSheet(QString("#ActionCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
                          .arg(design::CARD_BG, design::BORDER_COL));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 14, 16, 14);
  auto* texts = new QVBoxLayout();
  texts->addWidget(label(q(definition.title), 15, design::TEXT_PRIMARY, card, true));
  auto* description = label(q(definition.description), 13, design::TEXT_SECONDARY, card);
  description->setWordWrap(true);
  texts->addWidget(description);
  row->addLayout(texts, 1);
  auto* button = new QPushButton(q(definition.button), card);
  button->setFixedSize(160, 40);
  button->setFont(design::font(13, true));
  button->setCursor(Qt::PointingHandCursor);
  row->addWidget(button, 0, Qt::AlignVCenter);
  content->layout()->addWidget(card);
  // An owned copy, since the lambda keeps the action for as long as the button lives.
  std::string action(definition.action);
  card_buttons_[action] = button;
  connect(button, &QPushButton::clicked, this, [this, action] { controller_->run_repair(action); });
}

// Lays out the entries from begin up to, but not including, end, each with its heading in a fixed
// 180-pixel column so that the texts line up.
void SupportToolsWindow::add_guide(QWidget* content, const GuideEntry* begin, const GuideEntry* end) {
  content->layout()->addWidget(label("Manual Checklist", 14, design::ACCENT_BLUE, content, true));
  for (const GuideEntry* entry = begin; entry != end; ++entry) {
    std::string_view heading = entry->heading;
    // The part before the first blank is the icon and the rest is the title, so "A Check cables"
    // gives "A" and "Check cables". Without a blank the whole heading goes to the icon and the
    // title stays empty.
    auto blank = heading.find(' ');
    auto* row = new QWidget(content);
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 4, 0, 4);
    auto* head = new QWidget(row);
    head->setFixedWidth(180);
    auto* head_layout = new QHBoxLayout(head);
    head_layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = label(q(heading.substr(0, blank)), 14, design::TEXT_PRIMARY, head);
    icon->setFixedWidth(24);
    // The npos test matters: npos + 1 wraps to 0, and substr(0) would repeat the whole heading as
    // the title.
    auto* title = label(q(blank == std::string_view::npos ? "" : heading.substr(blank + 1)), 14, design::TEXT_PRIMARY,
                        head, true);
    title->setWordWrap(true);
    head_layout->addWidget(icon, 0, Qt::AlignTop);
    head_layout->addWidget(title, 1, Qt::AlignTop);
    auto* text = label(q(entry->text), 13, design::TEXT_SECONDARY, row);
    text->setWordWrap(true);
    row_layout->addWidget(head, 0, Qt::AlignTop);
    row_layout->addWidget(text, 1);
    content->layout()->addWidget(row);
  }
}

void SupportToolsWindow::build_print_tab(QWidget* content) {
  auto* layout = content->layout();
  auto* title = label("🖨️ Printer Troubleshooting Guide", 26, design::TEXT_PRIMARY, content, true);
  title->setWordWrap(true);
  layout->addWidget(title);
  auto* subtitle = label("Resolve common printing errors, clear stuck queues, and test connectivity.", 14,
                         design::TEXT_SECONDARY, content);
  subtitle->setWordWrap(true);
  layout->addWidget(subtitle);
  layout->addWidget(label("Automated Diagnostics & Fixes", 14, design::ACCENT_BLUE, content, true));
  // ACTION_CARDS holds the cards of both repair tabs; each page picks its own by the tab word and
  // keeps the table's order.
  for (const auto& card : ACTION_CARDS)
    if (card.tab == "print") add_action_card(content, card);
  auto* note = label("If a driver is missing, install a compatible print driver through Windows Update or the printer "
                     "manufacturer's installer, then retry.",
                     13, design::TEXT_SECONDARY, content);
  note->setWordWrap(true);
  layout->addWidget(note);

  // Network tools.
  auto* tools = new QFrame(content);
  tools->setObjectName("ActionCard");
  tools->setStyleSheet(QString("#ActionCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
                           .arg(design::CARD_BG, design::BORDER_COL));
  auto* tools_layout = new QVBoxLayout(tools);
  tools_layout->setContentsMargins(16, 14, 16, 14);
  tools_layout->addWidget(label("Network Tools (Scan / Ping)", 15, design::TEXT_PRIMARY, tools, true));
  auto* hint = label("Type an IP or Scan Network to auto-detect. Ping to check connectivity.", 13,
                     design::TEXT_SECONDARY, tools);
  hint->setWordWrap(true);
  tools_layout->addWidget(hint);
  address_entry_ = new QLineEdit(tools);
  address_entry_->setPlaceholderText("e.g. 192.168.1.100");
  address_entry_->setFixedHeight(38);
  address_entry_->setFont(design::font(14));
  // The address lives in the controller, so it survives a change of tab. It is filled in before
  // textChanged is connected, which keeps this from being reported back as an edit.
  address_entry_->setText(QString::fromStdString(controller_->display().address));
  tools_layout->addWidget(address_entry_);
  auto* buttons = new QHBoxLayout();
  scan_button_ = new QPushButton(SCAN_BUTTON_TEXT, tools);
  scan_button_->setFixedHeight(40);
  scan_button_->setFont(design::font(13, true));
  // The colours of the scan and ping buttons are set once here; state_changed later touches only
  // their text and whether they are enabled.
  scan_button_->setStyleSheet(action_button_style(design::ACCENT_BLUE, "#1A65D6"));
  ping_button_ = new QPushButton(PING_BUTTON_TEXT, tools);
  ping_button_->setFixedHeight(40);
  ping_button_->setFont(design::font(13, true));
  ping_button_->setStyleSheet(action_button_style(design::ACCENT_GREEN, "#23823D"));
  buttons->addWidget(scan_button_, 1);
  buttons->addWidget(ping_button_, 1);
  tools_layout->addLayout(buttons);
  layout->addWidget(tools);
  connect(address_entry_, &QLineEdit::textChanged, this,
          [this](const QString& text) { controller_->set_address(text.toStdString()); });
  connect(scan_button_, &QPushButton::clicked, this, [this] { controller_->discover(); });
  connect(ping_button_, &QPushButton::clicked, this, [this] { controller_->ping(); });

  // The guide is passed as a pointer range, so tables of different lengths can share add_guide.
  add_guide(content, PRINT_GUIDE.data(), PRINT_GUIDE.data() + PRINT_GUIDE.size());
}

void SupportToolsWindow::build_scan_tab(QWidget* content) {
  auto* layout = content->layout();
  auto* title = label("📸 Scanner Troubleshooting Guide", 26, design::TEXT_PRIMARY, content, true);
  title->setWordWrap(true);
  layout->addWidget(title);
  auto* subtitle = label("Fix communication errors, check network profiles, and restore WIA services.", 14,
                         design::TEXT_SECONDARY, content);
  subtitle->setWordWrap(true);
  layout->addWidget(subtitle);
  layout->addWidget(label("Automated Diagnostics & Fixes", 14, design::ACCENT_BLUE, content, true));
  for (const auto& card : ACTION_CARDS)
    if (card.tab == "scan") add_action_card(content, card);
  add_guide(content, SCAN_GUIDE.data(), SCAN_GUIDE.data() + SCAN_GUIDE.size());
}

// Copies the controller's display into whatever widgets exist now. It keeps no state of its own,
// so calling it again without a change is harmless.
void SupportToolsWindow::state_changed() {
  const SupportToolsDisplay& d = controller_->display();
  for (const auto& [action, button] : card_buttons_) {
    auto it = d.cards.find(action);
    // A card without a state keeps the caption from its definition.
    if (it == d.cards.end()) continue;
    const CardState& state = it->second;
    button->setText(QString::fromStdString(state.text));
    // Only a running repair blocks its button; after a success it can be clicked again.
    button->setEnabled(state.mode != CardState::Mode::loading);
    switch (state.mode) {
      case CardState::Mode::loading: button->setStyleSheet(action_button_style("#444C56", "#444C56")); break;
      case CardState::Mode::success: button->setStyleSheet(action_button_style(design::ACCENT_GREEN, "#23823D")); break;
      case CardState::Mode::normal: button->setStyleSheet(action_button_style(design::ACCENT_BLUE, "#1A65D6")); break;
    }
  }
  // These pointers are null before the Print tab is first built and after its old frame is
  // deleted, so each one is tested.
  if (ping_button_) {
    ping_button_->setText(QString::fromStdString(d.ping_text));
    ping_button_->setEnabled(d.ping_enabled);
  }
  if (scan_button_) {
    scan_button_->setText(QString::fromStdString(d.scan_text));
    scan_button_->setEnabled(d.scan_enabled);
  }
  // While the user types, the controller already holds the same text. Writing it back anyway would
  // move the text cursor to the end at every keystroke, even when editing in the middle.
  if (address_entry_ && address_entry_->text().toStdString() != d.address)
    address_entry_->setText(QString::fromStdString(d.address));
  log_toggle_->setText(d.log_expanded ? "▾  Activity log" : "▸  Activity log");
  log_text_->setVisible(d.log_expanded);
}

// Appends one line in its own colour. The cursor is moved to the end first, because a click in the
// read-only log can leave it anywhere, and the text would be inserted there.
void SupportToolsWindow::line_logged(const SupportLogLine& line) {
  QTextCursor cursor = log_text_->textCursor();
  cursor.movePosition(QTextCursor::End);
  QTextCharFormat format;
  format.setForeground(QColor(QString::fromStdString(line.colour)));
  cursor.insertText("> " + QString::fromStdString(line.text) + "\n", format);
  log_text_->setTextCursor(cursor);
  log_text_->ensureCursorVisible();
}

// Gives the action bar and the log the same side insets as the scrolled content, so their edges
// stay aligned when a scroll bar appears or goes.
void SupportToolsWindow::align_to_viewport() {
  // scroll_ stays null until the AutoScroll constructor has returned, so a callback from inside it
  // ends here.
  if (!scroll_) return;
  QRect viewport = scroll_->viewport()->geometry();
  int left = viewport.left();
  // QRect::right() is left + width - 1, hence the extra 1. With a scroll area 600 wide and a
  // viewport from 0 to 585, this gives 14, and the right margin below becomes 16 + 14 = 30.
  int right = scroll_->width() - viewport.right() - 1;
  int scrollbar = scroll_->verticalScrollBar()->isVisible() ? scroll_->verticalScrollBar()->width() : 0;
  // Covers a visible scroll bar that the viewport's geometry does not account for; the larger
  // value wins, so the bar is not counted twice.
  right = std::max(right, scrollbar);
  actions_area_->layout()->setContentsMargins(16 + left, 0, 16 + right, 0);
  log_frame_->layout()->setContentsMargins(16 + left, 4, 16 + right, 10);
}

int run_support_tools(const std::string& requested) {
  // Normalised before acquire, so a window that is already running is also handed a valid tab
  // word.
  std::string tab = normalize_support_tab(requested);
  auto link = SupportToolsInstanceLink::acquire(tab);
  if (!link) return 0;

  // Declared before the window, so on every way out the widgets are destroyed before the
  // application. It stays empty when the caller already has a QApplication, which is then left
  // running.
  std::unique_ptr<QApplication> own_application;
  if (QApplication::instance() == nullptr) {
    if (!display_configured()) {
      std::cerr << "Quorvan AI Deskwright: no display is available to show the support tools.\n";
      return 1;
    }
    own_application = make_window_application();
  }

  // The entry point has already refused to start without readable settings; a file that broke
  // since then stops the window instead of leaving it to guess the origin.
  const Settings settings = load_settings();
  auto facade = std::make_shared<ServiceClient>(settings.machine_center_origin);
  auto window = std::make_unique<SupportToolsWindow>(tab, SupportToolsWindowServices::create_default(facade));
  // The local loop below ends on closed(), so closing this window need not quit an application
  // that may belong to the caller.
  window->setAttribute(Qt::WA_QuitOnClose, false);
  SupportToolsInstanceLink* raw_link = link.get();
  // The handler only passes the request to the link; the window itself is closed by the second
  // polling callback below.
  install_shutdown_handler([raw_link] { raw_link->request_shutdown(); });

  QEventLoop loop;
  QObject::connect(window.get(), &SupportToolsWindow::closed, &loop, &QEventLoop::quit);
  SupportToolsWindow* raw_window = window.get();
  window->show();
  // Both callbacks act on the window while the loop runs. close() goes through closeEvent, so a
  // requested shutdown stops the work and ends the loop just as a click on the close button does.
  link->start_polling(
      *window, [raw_window](const std::string& word) { raw_window->show_tab(word); },
      [raw_window] { raw_window->close(); });
  loop.exec();
  // The window goes first, while the application still exists and the link is still held; the link
  // is closed last.
  window.reset();
  link->close();
  return 0;
}

}  // namespace quorvan
