#pragma once

// The look shared by every window: colour tokens, fonts, the application palette and style
// sheet, and the shared controls (wordmark, header, underline tabs, auto-scrolling frame,
// buttons and cards). Windows build from these instead of styling widgets one by one.

#include <QFont>
#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

class QApplication;
class QLabel;
class QVBoxLayout;

namespace quorvan::design {

// Colour tokens.
inline constexpr const char* DARK_BG = "#19232E";        // window and page background
inline constexpr const char* PANEL_BG = "#25313D";       // panels, secondary buttons, inactive step circles
inline constexpr const char* CARD_BG = "#202B36";        // cards, entries, footer
inline constexpr const char* BORDER_COL = "#3A4652";     // borders, separators, idle step dot
inline constexpr const char* ACCENT_BLUE = "#087FF5";    // primary buttons, active step, selection underline
inline constexpr const char* ACCENT_GREEN = "#2DA44E";   // success
inline constexpr const char* ACCENT_ORANGE = "#F0883E";  // warnings and validation messages
inline constexpr const char* ACCENT_RED = "#F85149";     // errors
inline constexpr const char* ACCENT_PURPLE = "#BC8CFF";  // advanced scan settings
inline constexpr const char* TEXT_PRIMARY = "#F1F3F5";   // main text
inline constexpr const char* TEXT_SECONDARY = "#BCC5CF"; // labels, muted text
inline constexpr const char* TYPING_COL = "#58A6FF";     // status texts of work in progress
inline constexpr const char* DEBUG_BG = "#1A1025";       // advanced scan panel

// The same values under the names the shared controls use.
inline constexpr const char* BG = DARK_BG;
inline constexpr const char* CARD = CARD_BG;
inline constexpr const char* BORDER = BORDER_COL;
inline constexpr const char* BLUE = ACCENT_BLUE;
inline constexpr const char* TEXT = TEXT_PRIMARY;
inline constexpr const char* MUTED = TEXT_SECONDARY;

// Further fixed colours.
inline constexpr const char* PRIMARY_HOVER = "#0069D7";
inline constexpr const char* FOOTER_DOT = "#74DB5D";
inline constexpr const char* ADVANCED_OUTLINE = "#64707D";
inline constexpr const char* ENTRY_BORDER = "#63707D";  // setup-code entry border, step connector lines
inline constexpr const char* PLACEHOLDER = "#7E8A96";
inline constexpr const char* WORDMARK_FIRST = "#F04450";
inline constexpr const char* WORDMARK_REST = "#1598ED";

// "Segoe UI" first, then the fonts a Linux desktop has, then the colour emoji font so that
// status symbols render in colour.
QStringList font_families();
// A font of `points` in the design's families.
QFont font(int points, bool bold = false, bool italic = false);
// "Consolas" first, then the monospaced fonts a Linux desktop has.
QFont monospace_font(int points);

// Gives `app` the Fusion style, the dark palette, the design's default font and the base style
// sheet (entries, check boxes, scroll bars, tool tips). Call once, before building windows.
void apply_application_style(QApplication& app);

// The brand word "Quorvan" in bold italic 40-point type: "Q" in WORDMARK_FIRST, the rest in
// WORDMARK_REST, as two adjacent labels.
QWidget* wordmark(QWidget* parent);

// A header row: the wordmark, and beside it `title` (28-point bold, TEXT) above `subtitle`
// (17-point, MUTED). `logo_path` is accepted for callers that pass one and is not used.
QWidget* app_header(QWidget* parent, const QString& title, const QString& subtitle, const QString& logo_path = {});

// A tab strip with an underlined selection above the pages it switches between.
class UnderlineTabs : public QWidget {
  Q_OBJECT
 public:
  // `command` runs after every set(), also when the tab was already selected.
  explicit UnderlineTabs(QWidget* parent = nullptr, std::function<void()> command = nullptr);

  // Appends a tab button (150 pixels wide for "Setup", 190 for any other; 42 high; 16-point)
  // with its underline, and creates and returns the tab's page. The first tab added is
  // selected (without running the command). Throws ValueError for an empty or repeated name.
  QWidget* add(const QString& name);
  // The selected tab's name; empty before the first add.
  QString get() const;
  // Shows `name`'s page alone, marks its button (TEXT, BLUE underline; the others MUTED with no
  // underline) and runs the command. Throws ValueError "Unknown tab: <name>" for an unknown name.
  void set(const QString& name);

  QWidget* page(const QString& name) const;
  QPushButton* button(const QString& name) const;
  QStringList names() const;

 private:
  struct Tab {
    QString name;
    QPushButton* button;
    QFrame* underline;
    QWidget* page;
  };
  const Tab* find(const QString& name) const;
  void mark(const QString& selected);

  std::function<void()> command_;
  std::vector<Tab> tabs_;
  QString selected_;
  QWidget* strip_;
  QWidget* pages_;
};

// A vertically scrollable frame whose scroll bar shows only while the content is taller than
// the viewport. Put children into content().
class AutoScroll : public QScrollArea {
  Q_OBJECT
 public:
  // `on_viewport_change` runs with the frame whenever the viewport is resized. `style_sheet`
  // styles the content (the page background by default).
  explicit AutoScroll(QWidget* parent = nullptr, std::function<void(AutoScroll&)> on_viewport_change = nullptr,
                      const QString& style_sheet = {});

  QWidget* content() const { return content_; }
  QVBoxLayout* content_layout() const { return layout_; }
  // Whether the scroll bar is shown now (the content does not fit the viewport).
  bool scrollbar_shown() const;
  void scroll_to_top();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void(AutoScroll&)> on_viewport_change_;
  QWidget* content_;
  QVBoxLayout* layout_;
};

// Primary (ACCENT_BLUE, PRIMARY_HOVER on hover) and secondary (PANEL_BG, BORDER_COL on hover)
// buttons, 42 pixels high with 15-point text.
QPushButton* primary_button(const QString& text, QWidget* parent = nullptr);
QPushButton* secondary_button(const QString& text, QWidget* parent = nullptr);
// A transparent button outlined in ADVANCED_OUTLINE (the footer's "Advanced settings").
QPushButton* outline_button(const QString& text, QWidget* parent = nullptr);

// A card: CARD_BG, 1-pixel BORDER_COL border, corner radius 8, with a vertical layout.
QFrame* card(QWidget* parent = nullptr);
// A card's heading (25-point bold, TEXT_PRIMARY) and subtitle (15-point, TEXT_SECONDARY).
QLabel* card_heading(const QString& text, QWidget* parent = nullptr);
QLabel* card_subtitle(const QString& text, QWidget* parent = nullptr);
// A label of `points` in `colour`, word-wrapped.
QLabel* text_label(const QString& text, int points, const char* colour, QWidget* parent = nullptr, bool bold = false);

}  // namespace quorvan::design
