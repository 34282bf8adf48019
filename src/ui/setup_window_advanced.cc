/*
 * Builds the advanced setup screen once, in the constructor, and from then on keeps it in step
 * with the model through render(). Data runs in a loop: edits and clicks go to the shared
 * controller, and the resulting model state comes back through render(), which writes it into the
 * same widgets. Chat bubbles are the exception to the fixed widget set, as they are added and
 * deleted while the window lives. The width they wrap at follows the chat viewport through the
 * event filter. Both builder methods must have run before render(), since it uses their widgets
 * without null checks.
 */
#include "ui/setup_window_advanced.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPixmap>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cstdlib>

#include "ui/design.h"
#include "ui/setup_window_chat_style.h"
#include "ui/setup_window_scan_settings.h"

namespace quorvan {
namespace {

// Both overloads read the bytes as UTF-8, which the emoji in the step and bubble tables need.
QString qs(const std::string& text) { return QString::fromStdString(text); }
QString qs(const char* text) { return QString::fromUtf8(text); }

// Skips the write when the text already matches. While the user types, the model echoes the same
// text back, and an unconditional setText() would move the cursor to the end and drop the undo
// history on each render.
void show_text(QLineEdit* entry, const std::string& text) {
  if (entry->text() != qs(text)) entry->setText(qs(text));
}

// The same check for labels, so a render that changes nothing leaves them untouched.
void show_text(QLabel* label, const std::string& text) {
  if (label->text() != qs(text)) label->setText(qs(text));
}

// Setting a style sheet makes Qt parse it and restyle the widget, so an unchanged sheet is not set
// again.
void restyle(QWidget* widget, const QString& style) {
  if (widget->styleSheet() != style) widget->setStyleSheet(style);
}

QLabel* label(const QString& text, int points, const char* colour, QWidget* parent, bool bold = false) {
  return design::text_label(text, points, colour, parent, bold);
}

QFrame* separator(QWidget* parent, const char* colour = design::BORDER_COL) {
  auto* rule = new QFrame(parent);
  rule->setFixedHeight(1);
  rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(qs(colour)));
  return rule;
}

// A separator with the brand's margins (16 above, 14 below).
void add_separator(QVBoxLayout* column, QWidget* parent) {
  column->addSpacing(16);
  column->addWidget(separator(parent));
  column->addSpacing(14);
}

// The font set here is a default; the scan range entry replaces it with a monospace one after the
// call.
QLineEdit* entry(QWidget* parent, const QString& placeholder = {}, int height = 34) {
  auto* line = new QLineEdit(parent);
  line->setFixedHeight(height);
  line->setFont(design::font(11));
  line->setPlaceholderText(placeholder);
  return line;
}

// The fixed height and the disabled colours are the same for each button; callers choose the
// normal and hover backgrounds. The ignored width suits a vertical column, so a button placed in a
// row with a stretch needs another size policy, as build_chat() sets.
QPushButton* coloured_button(const QString& text, const char* background, const char* hover, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFixedHeight(36);
  button->setFont(design::font(10, true));
  // The left panel is narrow: buttons take its width instead of widening it.
  button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                                       " padding: 0 12px; }"
                                       "QPushButton:hover { background: %2; }"
                                       "QPushButton:disabled { background: %3; color: %4; }")
                            .arg(qs(background), qs(hover), qs(design::PANEL_BG), qs(design::PLACEHOLDER)));
  return button;
}

// The fixed height keeps the widgets below from moving when the text changes. Padding takes 8
// pixels of it, so a box 62 high has 54 for text, and longer text is cut off.
QLabel* boxed_label(QWidget* parent, const char* background, const char* colour, int points, int height) {
  auto* box = new QLabel(parent);
  box->setFont(design::font(points));
  box->setWordWrap(true);
  box->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  box->setFixedHeight(height);
  box->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 4px; padding: 4px 6px;")
                         .arg(qs(background), qs(colour)));
  return box;
}

}  // namespace

// The controller is kept by reference and must outlive this widget, because the signal handlers
// call it. The child widgets are parented, directly or through their containers, to this one and
// are freed with it.
SetupAdvancedLayout::SetupAdvancedLayout(SetupGateController& controller, const std::filesystem::path& assets_dir,
                                         QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("advancedLayout"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 8, 0, 8);
  row->setSpacing(0);
  row->addWidget(build_left_panel(assets_dir));
  // The left panel has a fixed width, so the stretch factor gives the chat the remaining width.
  row->addWidget(build_chat(), 1);
}

// Creates the sections from top to bottom in one scrolling column. The profile, printer settings,
// actions, scan and progress sections each get their own container, so render() can show or hide a
// whole section with one call and the sections below close up.
QWidget* SetupAdvancedLayout::build_left_panel(const std::filesystem::path& assets_dir) {
  auto* scroll = new design::AutoScroll(this, nullptr,
                                        QStringLiteral("#autoScrollContent { background: %1; }").arg(qs(design::PANEL_BG)));
  scroll->setFixedWidth(264);
  scroll->viewport()->setStyleSheet(QStringLiteral("background: %1;").arg(qs(design::PANEL_BG)));
  QWidget* panel = scroll->content();
  QVBoxLayout* column = scroll->content_layout();
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(6);

  // Brand.
  QPixmap logo(qs((assets_dir / "quorvan_logo_ui_trans.png").string()));
  // An empty directory would turn the path into a bare file name looked up in the working
  // directory, hence the separate test. A missing or unreadable image gives a null pixmap, and the
  // text brand is used instead.
  if (!assets_dir.empty() && !logo.isNull()) {
    auto* image = new QLabel(panel);
    // Height follows the aspect ratio. The panel is 264 wide with margins of 14 on both sides,
    // which leaves 236, so 200 fits.
    image->setPixmap(logo.scaledToWidth(200, Qt::SmoothTransformation));
    column->addWidget(image, 0, Qt::AlignHCenter);
  } else {
    column->addWidget(label(QStringLiteral("\u26A1 Quorvan AI"), 20, design::ACCENT_BLUE, panel, true));
    column->addWidget(label(QStringLiteral("Printer Deskwright"), 12, design::TEXT_SECONDARY, panel));
  }
  add_separator(column, panel);

  // Machine center.
  column->addWidget(label(QStringLiteral("MACHINE CENTER"), 10, design::TEXT_SECONDARY, panel, true));
  column->addWidget(label(QStringLiteral("Setup Code"), 11, design::TEXT_PRIMARY, panel));
  code_entry_ = entry(panel, QStringLiteral("6 digits"), 36);
  // textEdited fires for user input and not for setText(), so text written by render() is not sent
  // back to the controller. The other entries rely on this too.
  connect(code_entry_, &QLineEdit::textEdited, this, [this](const QString& text) { controller_.edit_setup_code(text.toStdString()); });
  connect(code_entry_, &QLineEdit::returnPressed, this, [this] { controller_.fetch_profile(); });
  column->addWidget(code_entry_);
  load_button_ = coloured_button(QStringLiteral("Load"), design::ACCENT_BLUE, design::PRIMARY_HOVER, panel);
  connect(load_button_, &QPushButton::clicked, this, [this] { controller_.fetch_profile(); });
  column->addWidget(load_button_);

  // Profile.
  profile_panel_ = new QWidget(panel);
  auto* profile_column = new QVBoxLayout(profile_panel_);
  profile_column->setContentsMargins(0, 8, 0, 0);
  profile_column->setSpacing(6);
  summary_ = boxed_label(profile_panel_, "#0D1A2A", design::TYPING_COL, 10, 62);
  details_ = boxed_label(profile_panel_, "#101820", design::TEXT_SECONDARY, 9, 76);
  book_status_ = boxed_label(profile_panel_, "#101820", design::TEXT_SECONDARY, 9, 28);
  // At 28 pixels high this box has 20 left inside its padding, room for a single line, so wrapping
  // is turned off.
  book_status_->setWordWrap(false);
  for (QLabel* box : {summary_, details_, book_status_}) profile_column->addWidget(box);
  restore_box_ = new QCheckBox(QStringLiteral("Restore saved address book"), profile_panel_);
  // Unlike textEdited, toggled also fires when code changes the box. Without the rendering_ test,
  // the setChecked() call in render() would reach the controller as if the user had clicked.
  connect(restore_box_, &QCheckBox::toggled, this, [this](bool on) {
    if (!rendering_) controller_.set_restore_requested(on);
  });
  profile_column->addWidget(restore_box_);
  confirm_button_ = coloured_button(QStringLiteral("Confirm Machine Profile"), design::ACCENT_GREEN, "#176B3A", profile_panel_);
  connect(confirm_button_, &QPushButton::clicked, this, [this] { controller_.confirm_profile(); });
  profile_column->addWidget(confirm_button_);
  column->addWidget(profile_panel_);

  // Printer settings.
  setup_panel_ = new QWidget(panel);
  auto* setup_column = new QVBoxLayout(setup_panel_);
  setup_column->setContentsMargins(0, 8, 0, 0);
  setup_column->setSpacing(6);
  // These two buttons get no handler here; backup_button() and restore_button() expose them so
  // that one can be connected. render() leaves their text and enabled state alone.
  backup_button_ = coloured_button(QStringLiteral("Back Up to Machine Center"), design::ACCENT_ORANGE, "#C96F2E", setup_panel_);
  restore_button_ = coloured_button(QStringLiteral("Restore from Machine Center"), design::ACCENT_ORANGE, "#C96F2E", setup_panel_);
  setup_column->addWidget(backup_button_);
  setup_column->addWidget(restore_button_);
  setup_column->addWidget(label(QStringLiteral("PRINTER SETTINGS"), 10, design::TEXT_SECONDARY, setup_panel_, true));
  setup_column->addWidget(label(QStringLiteral("Printer Vendor"), 11, design::TEXT_PRIMARY, setup_panel_));
  auto* vendor_badge = new QLabel(QStringLiteral("Ricoh / Pantum"), setup_panel_);
  vendor_badge->setFont(design::font(11, true));
  vendor_badge->setStyleSheet(QStringLiteral("background: #0D2318; color: %1; border-radius: 4px; padding: 4px 8px;")
                                  .arg(qs(design::ACCENT_GREEN)));
  setup_column->addWidget(vendor_badge, 0, Qt::AlignLeft);
  setup_column->addWidget(label(QStringLiteral("Printer IP Address"), 11, design::TEXT_PRIMARY, setup_panel_));
  ip_entry_ = entry(setup_panel_, QStringLiteral("e.g. 192.168.1.100"));
  connect(ip_entry_, &QLineEdit::textEdited, this, [this](const QString& text) { controller_.edit_printer_ip(text.toStdString()); });
  setup_column->addWidget(ip_entry_);
  setup_column->addWidget(label(QStringLiteral("Printer name"), 11, design::TEXT_PRIMARY, setup_panel_));
  printer_name_entry_ = entry(setup_panel_);
  connect(printer_name_entry_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_.edit_printer_name(text.toStdString()); });
  setup_column->addWidget(printer_name_entry_);
  setup_column->addWidget(label(QStringLiteral("Address Book Name"), 11, design::TEXT_PRIMARY, setup_panel_));
  book_name_entry_ = entry(setup_panel_, QStringLiteral("e.g. ScanFolder"));
  connect(book_name_entry_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_.edit_scan_destination_name(text.toStdString()); });
  setup_column->addWidget(book_name_entry_);
  column->addWidget(setup_panel_);

  // Actions.
  actions_panel_ = new QWidget(panel);
  auto* actions_column = new QVBoxLayout(actions_panel_);
  actions_column->setContentsMargins(0, 0, 0, 0);
  // The gaps and the rule sit inside the panel rather than in the outer column, so they vanish
  // with it when render() hides it. The progress panel does the same.
  actions_column->addSpacing(16);
  actions_column->addWidget(separator(actions_panel_));
  actions_column->addSpacing(14);
  scan_button_ = coloured_button(QStringLiteral("\U0001F50D  Scan Network"), design::PANEL_BG, design::BORDER_COL, actions_panel_);
  // The background equals the panel colour, so the border is what makes the button stand out. The
  // rule is appended because, of two rules with equal weight, the later one wins: it replaces
  // "border: none" and leaves the other properties as they were.
  scan_button_->setStyleSheet(scan_button_->styleSheet() +
                              QStringLiteral("QPushButton { border: 1px solid %1; }").arg(qs(design::BORDER_COL)));
  connect(scan_button_, &QPushButton::clicked, this, [this] { controller_.scan_network(); });
  actions_column->addWidget(scan_button_);
  start_button_ = coloured_button(QStringLiteral("\u25B6  Start Configuration"), design::ACCENT_BLUE, "#1A65D6", actions_panel_);
  connect(start_button_, &QPushButton::clicked, this, [this] { controller_.request_setup(); });
  actions_column->addWidget(start_button_);
  column->addWidget(actions_panel_);

  // Advanced scan.
  scan_panel_ = new QFrame(panel);
  scan_panel_->setObjectName(QStringLiteral("advancedScanPanel"));
  // The id selector limits the rounded background to this frame. Labels and separators inside it
  // are QFrames as well and would match a plain QFrame selector.
  scan_panel_->setStyleSheet(QStringLiteral("QFrame#advancedScanPanel { background: %1; border-radius: 6px; }").arg(qs(design::DEBUG_BG)));
  auto* scan_column = new QVBoxLayout(scan_panel_);
  scan_column->setContentsMargins(10, 10, 10, 10);
  scan_column->setSpacing(6);
  auto* scan_header = new QHBoxLayout;
  scan_header->addWidget(label(QStringLiteral("\U0001F41B  ADVANCED SCAN"), 10, design::ACCENT_PURPLE, scan_panel_, true), 1);
  scan_header->addWidget(label(QStringLiteral("Optional"), 9, design::TEXT_SECONDARY, scan_panel_));
  scan_column->addLayout(scan_header);
  scan_column->addWidget(separator(scan_panel_, design::ACCENT_PURPLE));
  scan_column->addWidget(label(QStringLiteral("Scan IP Range"), 11, design::TEXT_PRIMARY, scan_panel_));
  scan_column->addWidget(label(QStringLiteral("Formats:  192.168.1.1-254  |  192.168.1.0/24"), 9, design::TEXT_SECONDARY, scan_panel_));
  range_entry_ = entry(scan_panel_, qs(SCAN_RANGE_PLACEHOLDER));
  range_entry_->setFont(design::monospace_font(10));
  range_entry_->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; }").arg(qs(design::ACCENT_PURPLE)));
  // Starts from the entry's own palette so that just the placeholder role changes; the style sheet
  // above covers the border alone.
  QPalette range_palette = range_entry_->palette();
  range_palette.setColor(QPalette::PlaceholderText, QColor(QStringLiteral("#555E6B")));
  range_entry_->setPalette(range_palette);
  connect(range_entry_, &QLineEdit::textEdited, this, [this](const QString& text) { controller_.edit_scan_range(text.toStdString()); });
  scan_column->addWidget(range_entry_);
  scan_column->addWidget(label(QStringLiteral("Per-host Timeout (seconds)"), 11, design::TEXT_PRIMARY, scan_panel_));
  auto* timeout_row = new QHBoxLayout;
  timeout_entry_ = entry(scan_panel_);
  // Room for six digits plus 24 pixels for the frame and padding: with digits 8 pixels wide that
  // is 8 * 6 + 24 = 72. The measurement uses the font that entry() has already set.
  timeout_entry_->setFixedWidth(timeout_entry_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 6 + 24);
  connect(timeout_entry_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_.edit_scan_timeout(text.toStdString()); });
  timeout_row->addWidget(timeout_entry_);
  timeout_row->addWidget(label(QStringLiteral("  (default 1.5)"), 9, design::TEXT_SECONDARY, scan_panel_), 1);
  scan_column->addLayout(timeout_row);
  scan_column->addWidget(separator(scan_panel_, design::ACCENT_PURPLE));
  auto* reset_row = new QHBoxLayout;
  auto* reset = coloured_button(QStringLiteral("\u21BA Reset Defaults"), design::PANEL_BG, design::BORDER_COL, scan_panel_);
  connect(reset, &QPushButton::clicked, this, [this] { controller_.reset_scan_defaults(); });
  reset_row->addWidget(reset);
  range_hint_ = label({}, 9, design::ACCENT_PURPLE, scan_panel_);
  range_hint_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  reset_row->addWidget(range_hint_, 1);
  scan_column->addLayout(reset_row);
  // This gap belongs to the outer column, so it stays when the scan panel below it is hidden.
  column->addSpacing(16);
  column->addWidget(scan_panel_);

  // Progress.
  progress_panel_ = new QWidget(panel);
  auto* progress_column = new QVBoxLayout(progress_panel_);
  progress_column->setContentsMargins(0, 0, 0, 0);
  progress_column->setSpacing(4);
  progress_column->addSpacing(16);
  progress_column->addWidget(separator(progress_panel_));
  progress_column->addSpacing(14);
  progress_column->addWidget(label(QStringLiteral("PROGRESS"), 10, design::TEXT_SECONDARY, progress_panel_, true));
  // The label arrays have eight slots and are indexed without a bounds check, so they must grow
  // along with PROGRESS_STEPS. Icons, titles and subtitles are written once here; render() later
  // changes their colours, and for the dots the text as well.
  for (std::size_t index = 0; index < PROGRESS_STEPS.size(); ++index) {
    const ProgressStep& step = PROGRESS_STEPS[index];
    auto* step_row = new QHBoxLayout;
    step_row->setSpacing(4);
    step_dots_[index] = new QLabel(progress_panel_);
    step_dots_[index]->setFont(design::font(18));
    step_dots_[index]->setFixedWidth(28);
    step_dots_[index]->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    step_row->addWidget(step_dots_[index], 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* title_row = new QHBoxLayout;
    step_icons_[index] = new QLabel(qs(step.icon), progress_panel_);
    step_icons_[index]->setFont(design::font(13));
    step_titles_[index] = new QLabel(qs(step.title), progress_panel_);
    step_titles_[index]->setFont(design::font(13, true));
    title_row->addWidget(step_icons_[index]);
    title_row->addWidget(step_titles_[index], 1);
    texts->addLayout(title_row);
    step_subtitles_[index] = new QLabel(qs(step.subtitle), progress_panel_);
    step_subtitles_[index]->setFont(design::font(11));
    step_subtitles_[index]->setWordWrap(true);
    texts->addWidget(step_subtitles_[index]);
    step_row->addLayout(texts, 1);
    progress_column->addLayout(step_row);
  }
  column->addWidget(progress_panel_);
  // Takes up spare height so the visible sections stay packed at the top.
  column->addStretch(1);
  return scroll;
}

// Stacks a fixed header, the scrolling chat and the typing line. The chat has the stretch factor,
// so it absorbs height changes while the other two keep their size.
QWidget* SetupAdvancedLayout::build_chat() {
  auto* side = new QWidget(this);
  auto* column = new QVBoxLayout(side);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QFrame(side);
  header->setObjectName(QStringLiteral("chatHeader"));
  header->setFixedHeight(52);
  header->setStyleSheet(QStringLiteral("QFrame#chatHeader { background: %1; }").arg(qs(design::PANEL_BG)));
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(14, 0, 10, 0);
  header_row->addWidget(label(QStringLiteral("\U0001F916  AI Agent"), 13, design::TEXT_PRIMARY, header, true));
  header_row->addWidget(label(QStringLiteral("\u25CF Online"), 10, design::ACCENT_GREEN, header));
  badge_ = label({}, 10, design::ACCENT_PURPLE, header, true);
  header_row->addWidget(badge_);
  header_row->addStretch(1);
  clear_button_ = coloured_button(QStringLiteral("Clear"), design::CARD_BG, design::BORDER_COL, header);
  connect(clear_button_, &QPushButton::clicked, this, [this] { controller_.clear_chat(); });
  simple_button_ = coloured_button(QStringLiteral("\u2190 Simple"), design::CARD_BG, design::BORDER_COL, header);
  connect(simple_button_, &QPushButton::clicked, this, [this] { controller_.enter_simple_mode(); });
  // Undoes the ignored width from coloured_button(): beside the stretch in this row, the buttons
  // could otherwise be squeezed to nothing.
  for (QPushButton* button : {clear_button_, simple_button_}) {
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    header_row->addWidget(button);
  }
  column->addWidget(header);

  chat_ = new QScrollArea(side);
  chat_->setObjectName(QStringLiteral("chatArea"));
  // Makes the content follow the viewport's width, so rows are laid out to the visible area and no
  // horizontal scroll bar is needed for ordinary widths.
  chat_->setWidgetResizable(true);
  chat_->setFrameShape(QFrame::NoFrame);
  chat_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chat_->verticalScrollBar()->setStyleSheet(QStringLiteral("QScrollBar:vertical { width: 8px; }"));
  chat_content_ = new QWidget;
  chat_content_->setObjectName(QStringLiteral("chatContent"));
  chat_content_->setStyleSheet(QStringLiteral("#chatContent { background: %1; }").arg(qs(design::DARK_BG)));
  chat_rows_ = new QVBoxLayout(chat_content_);
  chat_rows_->setContentsMargins(12, 12, 12, 12);
  chat_rows_->setSpacing(8);
  // This stretch must remain the last item. It pushes a short chat to the top, and append_bubble()
  // inserts in front of it.
  chat_rows_->addStretch(1);
  // The scroll area takes ownership of the content widget, which was created without a parent.
  chat_->setWidget(chat_content_);
  // The viewport is watched rather than this widget because its width is the space the bubbles
  // really have, without the scroll bar.
  chat_->viewport()->installEventFilter(this);
  column->addWidget(chat_, 1);

  typing_ = new QLabel(side);
  typing_->setFont(design::font(11, false, true));
  typing_->setStyleSheet(QStringLiteral("color: %1; background: transparent; padding: 4px 12px;").arg(qs(design::TYPING_COL)));
  column->addWidget(typing_);
  return side;
}

// Builds one row of icon, framed text and stretch, then registers it in both bubble vectors. An
// unknown kind still gets a bubble, drawn in the default style.
void SetupAdvancedLayout::append_bubble(const ChatMessage& message) {
  const BubbleStyle style = bubble_style(message.kind);
  auto* row = new QWidget(chat_content_);
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(6);
  auto* icon = new QLabel(qs(style.icon), row);
  QFont emoji = design::font(15);
  // The emoji family comes first and the application's families follow as fallbacks.
  emoji.setFamilies(QStringList{QStringLiteral("Segoe UI Emoji")} + design::font_families());
  icon->setFont(emoji);
  // A width taken from the font instead of the glyph lines up the bubbles whatever icon each one
  // has.
  icon->setFixedWidth(icon->fontMetrics().horizontalAdvance(QLatin1Char('M')) * 3);
  icon->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  row_layout->addWidget(icon, 0, Qt::AlignTop);
  auto* bubble = new QFrame(row);
  bubble->setObjectName(QStringLiteral("bubble"));
  // The name selector keeps the stripe off the text label inside, which is a QFrame too.
  bubble->setStyleSheet(QStringLiteral("QFrame#bubble { background: %1; border-left: 3px solid %2; border-radius: 4px; }")
                            .arg(qs(style.background), qs(style.colour)));
  auto* bubble_layout = new QVBoxLayout(bubble);
  bubble_layout->setContentsMargins(10, 8, 10, 8);
  auto* text = new QLabel(qs(message.text), bubble);
  text->setFont(design::font(12));
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Must come after setFont(), since the width is measured with the label's current font.
  fit_bubble(text);
  text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(qs(style.colour)));
  bubble_layout->addWidget(text);
  row_layout->addWidget(bubble, 0, Qt::AlignLeft | Qt::AlignTop);
  row_layout->addStretch(1);
  // Inserts before the trailing stretch: with two rows present the layout counts three items, so
  // the new row goes in at index 2.
  chat_rows_->insertWidget(chat_rows_->count() - 1, row);
  // The two vectors grow together, and render() takes the number of rows as the number of messages
  // already drawn.
  bubble_rows_.push_back(row);
  bubble_texts_.push_back(text);
  // Scrolling waits for the event loop, because the layout has not yet grown the scroll range and
  // the current maximum would stop short of the new bubble. With chat_ as context, the call is
  // dropped if the chat is destroyed first.
  QTimer::singleShot(0, chat_, [chat = chat_] { chat->verticalScrollBar()->setValue(chat->verticalScrollBar()->maximum()); });
}

// With a wrap width of 400, a longest line of 250 pixels gives a label 254 wide, and one of 900
// gives 400. Called for a new bubble and again for each one when the wrap width changes.
void SetupAdvancedLayout::fit_bubble(QLabel* text) const {
  // As wide as its longest line, up to the wrap width; wrapped beyond that.
  int natural = 0;
  // Line breaks are measured apart, since the width of the whole string would add up lines that
  // are shown below each other.
  for (const QString& line : text->text().split(QLatin1Char('\n')))
    natural = std::max(natural, text->fontMetrics().horizontalAdvance(line));
  // Fixing the width leaves only the height to follow from the wrapped text; a wrapping label
  // would otherwise suggest a width of its own.
  text->setFixedWidth(std::min(natural + 4, wrap_width_));
}

void SetupAdvancedLayout::clear_bubbles() {
  // Deleting a row also takes it out of the layout and deletes the icon, frame and text inside it.
  // The pointers in bubble_texts_ dangle from then on, so both vectors are emptied together. The
  // trailing stretch stays for the next bubbles.
  for (QWidget* row : bubble_rows_) delete row;
  bubble_rows_.clear();
  bubble_texts_.clear();
}

// Can be called after any model change, however small, as it compares or overwrites each value and
// appends just the new chat messages. Nothing of the model is kept by reference afterwards.
void SetupAdvancedLayout::render(const SetupWindowModel& model) {
  // Raised before any widget is touched and lowered at the end, so the restore box handler can
  // tell a render from a click.
  rendering_ = true;
  // The profile section appears from the profile stage on, and the rest waits for ready. At the
  // code stage just the brand and the setup code section are visible.
  const bool profile_shown = model.stage != GateStage::code;
  const bool ready = model.stage == GateStage::ready;
  profile_panel_->setVisible(profile_shown);
  setup_panel_->setVisible(ready);
  actions_panel_->setVisible(ready);
  // Needs both conditions, so switching the advanced scan on before the ready stage shows nothing
  // yet.
  scan_panel_->setVisible(ready && model.advanced_scan);
  progress_panel_->setVisible(ready);

  show_text(code_entry_, model.setup_code);
  load_button_->setEnabled(model.fetch_buttons_enabled());
  load_button_->setText(model.fetching_machine ? QStringLiteral("Loading...") : QStringLiteral("Load"));
  show_text(summary_, model.machine_summary);
  show_text(details_, model.machine_details);
  show_text(book_status_, model.address_book_status);
  restore_box_->setVisible(model.restore_box_visible);
  // Emits toggled if the value differs, which is the case rendering_ exists for.
  restore_box_->setChecked(model.restore_requested);
  confirm_button_->setEnabled(!model.running);
  show_text(ip_entry_, model.printer_ip);
  show_text(printer_name_entry_, model.printer_name);
  show_text(book_name_entry_, model.scan_destination_name);
  scan_button_->setEnabled(model.scan_button_enabled());
  scan_button_->setText(model.scanning ? QStringLiteral("\u23F3  Scanning\u2026") : QStringLiteral("\U0001F50D  Scan Network"));
  start_button_->setEnabled(!model.running);
  show_text(range_entry_, model.scan_range_text);
  show_text(timeout_entry_, model.scan_timeout_text);
  show_text(range_hint_, model.detected_range_hint);
  badge_->setText(model.advanced_scan ? QStringLiteral("ADV SCAN") : QString());

  // model.steps has eight entries, matching the label arrays. An active step, for example, gets a
  // filled dot in blue with title and subtitle in the primary text colour.
  for (std::size_t index = 0; index < model.steps.size(); ++index) {
    const StepStyle style = step_style(model.steps[index]);
    show_text(step_dots_[index], style.dot);
    restyle(step_dots_[index], QStringLiteral("color: %1;").arg(qs(style.dot_colour)));
    for (QLabel* part : {step_icons_[index], step_titles_[index]})
      restyle(part, QStringLiteral("color: %1;").arg(qs(style.title_colour)));
    restyle(step_subtitles_[index], QStringLiteral("color: %1;").arg(qs(style.subtitle_colour)));
  }

  // The chat only grows, unless it was cleared.
  if (model.chat.size() < bubble_rows_.size()) clear_bubbles();
  // Progress is judged by count alone. With 3 bubbles and 5 messages, indexes 3 and 4 are
  // appended; with 3 bubbles and 1 message, the bubbles are cleared first and index 0 is drawn
  // afresh. A message already drawn is not compared again.
  for (std::size_t index = bubble_rows_.size(); index < model.chat.size(); ++index) append_bubble(model.chat[index]);
  show_text(typing_, model.typing_line);
  rendering_ = false;
}

bool SetupAdvancedLayout::eventFilter(QObject* watched, QEvent* event) {
  if (chat_ && watched == chat_->viewport() && event->type() == QEvent::Resize) {
    // The cast relies on the type test above. A viewport 900 wide gives a wrap width of 800, and a
    // very narrow one is held at 80.
    int width = bubble_wrap_width(static_cast<QResizeEvent*>(event)->size().width());
    // Changes under 4 pixels are skipped to spare a refit of the whole chat: from 400, a new width
    // of 403 is ignored and 404 is applied. The comparison is with the last applied width, so a
    // slow drag still adds up and takes effect.
    if (std::abs(width - wrap_width_) >= 4) {
      wrap_width_ = width;
      // Existing bubbles are refitted here; later ones pick up the new width when they are
      // appended.
      for (QLabel* text : bubble_texts_) fit_bubble(text);
    }
  }
  // The base class returns false, so the resize still reaches the scroll area, which needs it for
  // its own layout.
  return QWidget::eventFilter(watched, event);
}

}  // namespace quorvan
