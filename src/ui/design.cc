/*
 * Gives the program its common look: fonts, the application palette and style sheet, and factories
 * for buttons, cards, labels and the header. The factories return widgets owned by the parent
 * passed in, with colours taken from the shared constants. apply_application_style() sets the
 * defaults for the whole application, and the sheets set on single widgets refine them.
 * UnderlineTabs pairs a strip of buttons with a stack of pages, of which set() leaves one visible,
 * and AutoScroll wraps a column of content in a vertical scroll area that reports changes of its
 * viewport size.
 */
#include "ui/design.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QScrollBar>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <utility>

#include "utils/errors.h"

namespace quorvan::design {
namespace {

QColor colour(const char* value) { return QColor(QString::fromLatin1(value)); }

// The numbered slots are filled by number, not by position, so one value can serve several places:
// %2 colours both hover and pressed, and %5 is both background and border of a disabled button,
// which makes that border blend in.
QString button_style(const char* background, const char* hover, const char* text, const char* border) {
  return QStringLiteral(
             "QPushButton { background: %1; color: %3; border: 1px solid %4; border-radius: 6px;"
             " padding: 0 18px; }"
             "QPushButton:hover { background: %2; }"
             "QPushButton:pressed { background: %2; }"
             "QPushButton:disabled { background: %5; color: %6; border-color: %5; }")
      .arg(QString::fromLatin1(background), QString::fromLatin1(hover), QString::fromLatin1(text),
           QString::fromLatin1(border), QString::fromLatin1(PANEL_BG), QString::fromLatin1(PLACEHOLDER));
}

// The fixed height gives primary and secondary buttons the same size, so they line up when placed
// side by side.
QPushButton* sized_button(const QString& text, QWidget* parent, const QString& style) {
  auto* button = new QPushButton(text, parent);
  button->setFont(font(15));
  button->setFixedHeight(42);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(style);
  return button;
}

// A tab cell is the button plus its underline, 42 + 3 = 45 pixels high.
constexpr int TAB_HEIGHT = 42;
constexpr int TAB_UNDERLINE = 3;

}  // namespace

// Qt tries the families in this order, so the first one installed sets the text. The emoji font
// stands last so that it supplies only glyphs the text fonts lack.
QStringList font_families() {
  return {QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans"),
          QStringLiteral("Noto Color Emoji")};
}

QFont font(int points, bool bold, bool italic) {
  QFont result;
  result.setFamilies(font_families());
  result.setPointSize(points);
  result.setBold(bold);
  result.setItalic(italic);
  return result;
}

QFont monospace_font(int points) {
  QFont result;
  result.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono"),
                      QStringLiteral("Noto Color Emoji")});
  // Lets Qt look for some other fixed-width font when none of the named families is installed, so
  // that columns still line up.
  result.setStyleHint(QFont::Monospace);
  result.setPointSize(points);
  return result;
}

// Sets style, palette, font and sheet for the whole application. The palette colours what the
// style draws itself, while the sheet covers the inputs, check boxes, tooltips and scroll bars
// named in it.
void apply_application_style(QApplication& app) {
  // The factory returns null when the style is not available, and the current style then stays.
  // Otherwise the application takes ownership of the object.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  QPalette palette;
  palette.setColor(QPalette::Window, colour(DARK_BG));
  palette.setColor(QPalette::WindowText, colour(TEXT_PRIMARY));
  palette.setColor(QPalette::Base, colour(CARD_BG));
  palette.setColor(QPalette::AlternateBase, colour(PANEL_BG));
  palette.setColor(QPalette::Text, colour(TEXT_PRIMARY));
  palette.setColor(QPalette::PlaceholderText, colour(PLACEHOLDER));
  palette.setColor(QPalette::Button, colour(PANEL_BG));
  palette.setColor(QPalette::ButtonText, colour(TEXT_PRIMARY));
  palette.setColor(QPalette::BrightText, colour(ACCENT_RED));
  palette.setColor(QPalette::Highlight, colour(ACCENT_BLUE));
  palette.setColor(QPalette::HighlightedText, colour(TEXT_PRIMARY));
  palette.setColor(QPalette::ToolTipBase, colour(PANEL_BG));
  palette.setColor(QPalette::ToolTipText, colour(TEXT_PRIMARY));
  palette.setColor(QPalette::Link, colour(TYPING_COL));
  palette.setColor(QPalette::Mid, colour(BORDER_COL));
  // Has to follow the calls above: setting a role without naming a group sets it for every group,
  // so an earlier disabled colour would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, colour(PLACEHOLDER));
  }
  app.setPalette(palette);
  app.setFont(font(11));
  // The colours are numbered in the order of the arguments: %3, the border colour, also paints the
  // scroll bar handle, and %4, the accent, marks both the selection and the focused field. Giving
  // the add-line and sub-line parts no height removes the arrow buttons at the ends of the bar.
  app.setStyleSheet(QStringLiteral(
                        "QLineEdit, QPlainTextEdit, QTextEdit { background: %1; color: %2; border: 1px solid %3;"
                        " border-radius: 6px; padding: 4px 8px; selection-background-color: %4; }"
                        "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border-color: %4; }"
                        "QCheckBox { color: %2; spacing: 8px; background: transparent; }"
                        "QToolTip { background: %5; color: %2; border: 1px solid %3; }"
                        "QScrollBar:vertical { background: %6; width: 12px; margin: 0; }"
                        "QScrollBar::handle:vertical { background: %3; border-radius: 5px; min-height: 24px; margin: 1px; }"
                        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                        .arg(QString::fromLatin1(CARD_BG), QString::fromLatin1(TEXT_PRIMARY), QString::fromLatin1(BORDER_COL),
                             QString::fromLatin1(ACCENT_BLUE), QString::fromLatin1(PANEL_BG), QString::fromLatin1(DARK_BG)));
}

// Two labels in different tints sit side by side with no spacing or margins, so they read as one
// word.
QWidget* wordmark(QWidget* parent) {
  auto* mark = new QWidget(parent);
  mark->setObjectName(QStringLiteral("wordmark"));
  auto* row = new QHBoxLayout(mark);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto add = [&](const QString& text, const char* tint) {
    auto* label = new QLabel(text, mark);
    label->setFont(font(40, true, true));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(tint)));
    row->addWidget(label);
  };
  add(QStringLiteral("Q"), WORDMARK_FIRST);
  add(QStringLiteral("uorvan"), WORDMARK_REST);
  return mark;
}

// The wordmark keeps its natural width and the text column, with stretch 1, takes the rest, so a
// long title or subtitle wraps there. The object names let the two labels be found or styled from
// outside.
QWidget* app_header(QWidget* parent, const QString& title, const QString& subtitle, const QString& /*logo_path*/) {
  auto* header = new QWidget(parent);
  header->setObjectName(QStringLiteral("appHeader"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(18);
  row->addWidget(wordmark(header), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title_label = text_label(title, 28, TEXT, header, true);
  title_label->setObjectName(QStringLiteral("headerTitle"));
  auto* subtitle_label = text_label(subtitle, 17, MUTED, header);
  subtitle_label->setObjectName(QStringLiteral("headerSubtitle"));
  texts->addWidget(title_label);
  texts->addWidget(subtitle_label);
  row->addLayout(texts, 1);
  return header;
}

// Stacks the button strip, a thin rule and the page area, and gives the remaining height to the
// pages. `command` is stored and runs at the end of each successful set(); it may be empty.
UnderlineTabs::UnderlineTabs(QWidget* parent, std::function<void()> command)
    : QWidget(parent), command_(std::move(command)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  strip_ = new QWidget(this);
  auto* strip_row = new QHBoxLayout(strip_);
  strip_row->setContentsMargins(0, 0, 0, 0);
  strip_row->setSpacing(0);
  // This stretch stays the last item of the strip and pushes the tabs to the left. add() relies on
  // it being there.
  strip_row->addStretch(1);
  column->addWidget(strip_);
  auto* rule = new QFrame(this);
  rule->setObjectName(QStringLiteral("tabRule"));
  rule->setFixedHeight(2);
  rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(QString::fromLatin1(BORDER)));
  column->addWidget(rule);
  pages_ = new QWidget(this);
  auto* pages_column = new QVBoxLayout(pages_);
  pages_column->setContentsMargins(0, 0, 0, 0);
  pages_column->setSpacing(0);
  column->addWidget(pages_, 1);
}

// Creates the button, its underline and an empty page, and returns the page for the caller to
// fill. Both name checks come before any widget is made, so a rejected name leaves the tabs as
// they were. Names must be unique because they are the key for every lookup.
QWidget* UnderlineTabs::add(const QString& name) {
  if (name.isEmpty()) throw ValueError("Tab name must not be empty.");
  if (find(name) != nullptr) throw ValueError("Tab already exists: " + name.toStdString());
  auto* cell = new QWidget(strip_);
  auto* cell_column = new QVBoxLayout(cell);
  cell_column->setContentsMargins(0, 0, 0, 0);
  cell_column->setSpacing(0);
  auto* button = new QPushButton(name, cell);
  button->setFont(design::font(16));
  button->setFixedSize(name == QStringLiteral("Setup") ? 150 : 190, TAB_HEIGHT);
  button->setCursor(Qt::PointingHandCursor);
  button->setFlat(true);
  auto* underline = new QFrame(cell);
  underline->setFixedHeight(TAB_UNDERLINE);
  cell_column->addWidget(button);
  cell_column->addWidget(underline);
  auto* strip_row = static_cast<QHBoxLayout*>(strip_->layout());
  // Inserts just before the trailing stretch. For the first tab count() is 1 and the index 0; for
  // the second count() is 2 and the index 1, so tabs appear in the order they were added.
  strip_row->insertWidget(strip_row->count() - 1, cell);

  auto* page = new QWidget(pages_);
  // Every page starts hidden, so adding a tab does not disturb the page on view.
  page->hide();
  pages_->layout()->addWidget(page);
  tabs_.push_back({name, button, underline, page});
  // Captures the name and not a pointer to the entry, because a later add() may move the entries
  // of tabs_ in memory.
  connect(button, &QPushButton::clicked, this, [this, name] { set(name); });
  // The first tab becomes the selected one directly, not through set(), so command_ does not run
  // while the tabs are being built.
  if (tabs_.size() == 1) {
    selected_ = name;
    page->show();
  }
  // Styles the new tab as well, which has no sheet until this call.
  mark(selected_);
  return page;
}

QString UnderlineTabs::get() const { return selected_; }

// An unknown name throws before anything is hidden, so the current page stays. command_ runs last
// and therefore already sees the new name through get(). Choosing the tab that is already selected
// goes through the same steps and runs command_ again.
void UnderlineTabs::set(const QString& name) {
  const Tab* chosen = find(name);
  if (chosen == nullptr) throw ValueError("Unknown tab: " + name.toStdString());
  for (const Tab& tab : tabs_) tab.page->hide();
  chosen->page->show();
  selected_ = name;
  mark(name);
  if (command_) command_();
}

// Returns null for an unknown name, where set() would throw, so it can also be used to test
// whether a tab exists.
QWidget* UnderlineTabs::page(const QString& name) const {
  const Tab* tab = find(name);
  return tab != nullptr ? tab->page : nullptr;
}

QPushButton* UnderlineTabs::button(const QString& name) const {
  const Tab* tab = find(name);
  return tab != nullptr ? tab->button : nullptr;
}

QStringList UnderlineTabs::names() const {
  QStringList result;
  for (const Tab& tab : tabs_) result << tab.name;
  return result;
}

// The pointer refers to an element of tabs_ and holds only until the next add(), which may
// reallocate the vector. Names are compared exactly, including case.
const UnderlineTabs::Tab* UnderlineTabs::find(const QString& name) const {
  for (const Tab& tab : tabs_) {
    if (tab.name == name) return &tab;
  }
  return nullptr;
}

// Restyles every tab, so the previous selection is cleared without having to be remembered. An
// unselected underline turns transparent instead of being hidden, which keeps the cell height and
// stops the strip from jumping.
void UnderlineTabs::mark(const QString& selected) {
  for (const Tab& tab : tabs_) {
    bool on = tab.name == selected;
    tab.button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; }"
                                             "QPushButton:hover { background: %2; }")
                                  .arg(QString::fromLatin1(on ? TEXT : MUTED), QString::fromLatin1(CARD)));
    tab.underline->setStyleSheet(QStringLiteral("background: %1; border: none;")
                                     .arg(on ? QString::fromLatin1(BLUE) : QStringLiteral("transparent")));
    // Exposes the state as a property, so other code can read which tab is selected without
    // parsing style sheets.
    tab.button->setProperty("selected", on);
    tab.underline->setProperty("selected", on);
  }
}

// Sets up a content widget that follows the viewport's width and scrolls only vertically. A
// caller's `style_sheet` replaces the default sheet entirely, so it must bring its own background
// and can address the content as #autoScrollContent.
AutoScroll::AutoScroll(QWidget* parent, std::function<void(AutoScroll&)> on_viewport_change, const QString& style_sheet)
    : QScrollArea(parent), on_viewport_change_(std::move(on_viewport_change)) {
  // The content is resized with the viewport. With the horizontal bar switched off, content that
  // kept a fixed width could be cut off with no way to reach it.
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Qt shows the bar exactly while the content is taller than the viewport, re-evaluated on
  // every resize of the frame, the viewport or the content.
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("autoScrollContent"));
  content_->setAttribute(Qt::WA_StyledBackground, true);
  content_->setStyleSheet(style_sheet.isEmpty()
                              ? QStringLiteral("#autoScrollContent { background: %1; }").arg(QString::fromLatin1(BG))
                              : style_sheet);
  // The layout is installed before setWidget(), so the scroll area can size the content from it at
  // once. setWidget() also takes ownership of the content, which was created without a parent.
  layout_ = new QVBoxLayout(content_);
  setWidget(content_);
  viewport()->setStyleSheet(QStringLiteral("background: %1;").arg(QString::fromLatin1(BG)));
  // Routes the viewport's events through eventFilter(), which is how its size changes are noticed.
  viewport()->installEventFilter(this);
}

// Asks whether the bar would be visible once this area is, so the answer also holds while the area
// sits on a hidden page.
bool AutoScroll::scrollbar_shown() const { return verticalScrollBar()->isVisibleTo(this); }

void AutoScroll::scroll_to_top() { verticalScrollBar()->setValue(verticalScrollBar()->minimum()); }

// Calls the callback on a resize of the viewport, which also happens when the scroll bar appears
// or goes and changes the width. The event is then passed on, so the base class still does its own
// handling.
bool AutoScroll::eventFilter(QObject* watched, QEvent* event) {
  if (watched == viewport() && event->type() == QEvent::Resize && on_viewport_change_) on_viewport_change_(*this);
  return QScrollArea::eventFilter(watched, event);
}

QPushButton* primary_button(const QString& text, QWidget* parent) {
  // The border has the same colour as the background, so it is not seen but keeps the box the same
  // size as that of a secondary button.
  return sized_button(text, parent, button_style(ACCENT_BLUE, PRIMARY_HOVER, TEXT_PRIMARY, ACCENT_BLUE));
}

QPushButton* secondary_button(const QString& text, QWidget* parent) {
  return sized_button(text, parent, button_style(PANEL_BG, BORDER_COL, TEXT_PRIMARY, BORDER_COL));
}

// Has no fixed height, unlike the two buttons above; its size follows from the smaller font and
// the padding.
QPushButton* outline_button(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFont(font(13));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                       " border-radius: 6px; padding: 6px 14px; }"
                                       "QPushButton:hover { background: %3; }")
                            .arg(QString::fromLatin1(TEXT_PRIMARY), QString::fromLatin1(ADVANCED_OUTLINE),
                                 QString::fromLatin1(PANEL_BG)));
  return button;
}

// The QFrame#card selector matters because QLabel is itself a QFrame: a plain QFrame rule would
// draw a border around each label in the card. Callers add their content to the frame's layout, a
// column that is already installed here.
QFrame* card(QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QStringLiteral("card"));
  frame->setStyleSheet(QStringLiteral("QFrame#card { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(QString::fromLatin1(CARD_BG), QString::fromLatin1(BORDER_COL)));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(10);
  return frame;
}

QLabel* card_heading(const QString& text, QWidget* parent) { return text_label(text, 25, TEXT_PRIMARY, parent, true); }

QLabel* card_subtitle(const QString& text, QWidget* parent) { return text_label(text, 15, TEXT_SECONDARY, parent); }

// Wrapping is always on, so long text grows downwards and does not widen its parent. The sheet
// clears background and border because a rule set on a surrounding widget without a selector would
// otherwise reach the label too.
QLabel* text_label(const QString& text, int points, const char* tint, QWidget* parent, bool bold) {
  auto* label = new QLabel(text, parent);
  label->setFont(font(points, bold));
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(QString::fromLatin1(tint)));
  return label;
}

}  // namespace quorvan::design
