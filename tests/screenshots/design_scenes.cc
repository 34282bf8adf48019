// The shared design controls and the placeholder setup window.

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/design.h"
#include "ui/gui_start.h"
#include "ui/screenshot_scenes.h"

namespace {

using namespace quorvan::design;

// Every shared control on one page: header, tabs, a card with its texts, an entry, the buttons
// and the colour tokens as swatches.
std::unique_ptr<QWidget> design_gallery() {
  // The window owns everything below it through Qt's parent links, so the raw pointers made here
  // need no delete and must not outlive it.
  auto window = std::make_unique<QWidget>();
  window->setObjectName("gallery");
  window->setAttribute(Qt::WA_StyledBackground, true);
  // The #gallery selector limits the background to this widget. It depends on the object name set
  // above; a rule without a selector would also reach the child widgets.
  window->setStyleSheet(QStringLiteral("#gallery { background: %1; }").arg(DARK_BG));
  auto* column = new QVBoxLayout(window.get());
  column->setContentsMargins(24, 18, 24, 18);
  column->addWidget(app_header(window.get(), "Printer setup", "Connect your office printer"));
  auto* tabs = new UnderlineTabs(window.get());
  QWidget* page = tabs->add("Setup");
  tabs->add("Installed printers");
  // The stretch factor gives the tabs all height that the header leaves over.
  column->addWidget(tabs, 1);

  auto* scroll = new AutoScroll(page);
  auto* page_column = new QVBoxLayout(page);
  page_column->setContentsMargins(0, 12, 0, 0);
  page_column->addWidget(scroll);
  // Controls go inside the scroll area's content widget, not on the page itself, so that they
  // scroll when the window is too low for them.
  QFrame* frame = card(scroll->content());
  frame->layout()->addWidget(card_heading("Add a printer", frame));
  frame->layout()->addWidget(card_subtitle("Enter the 6-digit code provided by your office.", frame));
  frame->layout()->addWidget(text_label("Setup code", 13, TEXT_SECONDARY, frame));
  auto* entry = new QLineEdit(frame);
  entry->setPlaceholderText("000000");
  entry->setFont(font(21));
  entry->setFixedHeight(48);
  frame->layout()->addWidget(entry);
  auto* check = new QCheckBox("Restore saved address book", frame);
  frame->layout()->addWidget(check);
  frame->layout()->addWidget(primary_button("Next: confirm printer", frame));
  frame->layout()->addWidget(secondary_button("View installed printers", frame));
  frame->layout()->addWidget(text_label("✓ Setup complete 🖨️", 14, ACCENT_GREEN, frame, true));
  frame->layout()->addWidget(text_label("Could not reach the printer.", 13, ACCENT_RED, frame));
  frame->layout()->addWidget(text_label("Enter a valid printer IP address.", 13, ACCENT_ORANGE, frame));
  frame->layout()->addWidget(text_label("Connecting to the Quorvan service...", 13, TYPING_COL, frame));
  scroll->content_layout()->addWidget(frame);

  // Created without a parent; addLayout below hands it to the content layout, which then owns it.
  auto* swatches = new QGridLayout;
  int index = 0;
  for (const char* token : {DARK_BG, PANEL_BG, CARD_BG, BORDER_COL, ACCENT_BLUE, ACCENT_GREEN, ACCENT_ORANGE, ACCENT_RED,
                            ACCENT_PURPLE, TEXT_PRIMARY, TEXT_SECONDARY, TYPING_COL, DEBUG_BG}) {
    auto* swatch = new QLabel(scroll->content());
    swatch->setFixedSize(28, 28);
    swatch->setToolTip(token);
    swatch->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 4px;").arg(QString(token), QString(BORDER_COL)));
    // Fills rows of seven: index 8 lands in row 1, column 1, and the last of the 13 tokens, index
    // 12, in row 1, column 5.
    swatches->addWidget(swatch, index / 7, index % 7);
    ++index;
  }
  // Column 7 holds no swatch. It takes the spare width, so the swatches stay together on the left.
  swatches->setColumnStretch(7, 1);
  scroll->content_layout()->addLayout(swatches);
  auto* footer = new QHBoxLayout;
  // The stretch comes before the button and so pushes it to the right edge.
  footer->addStretch(1);
  footer->addWidget(outline_button("Advanced settings", scroll->content()));
  scroll->content_layout()->addLayout(footer);
  // Takes the height left over, which keeps the controls at the top instead of spreading them out.
  scroll->content_layout()->addStretch(1);
  return window;
}

}  // namespace

QUORVAN_SCREENSHOT_SCENE(design_controls_640, 640, 700) { return design_gallery(); }

// The same gallery in a narrower and lower window, which shows how the controls wrap and scroll.
QUORVAN_SCREENSHOT_SCENE(design_controls_420, 420, 520) { return design_gallery(); }

QUORVAN_SCREENSHOT_SCENE(setup_placeholder_640, 640, 700) { return quorvan::make_placeholder_setup_window(); }
