// The shared design controls, rendered offscreen.

#include "ui/design.h"

#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "support/offscreen_app.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

using namespace quorvan::design;

QString colour_of(const QWidget* widget) {
  // Each control sets its colours in its own style sheet; the tests read them from there.
  return widget->styleSheet();
}

class DesignTest : public ::testing::Test {
 protected:
  // Qt needs an application object before the first QWidget is constructed, so this runs ahead of
  // the test body, which builds its widgets on the stack.
  void SetUp() override { offscreen_application(); }
};

// Follows one tab bar through adding, clicking, setting and refused calls. The steps share the
// command counter, so each expected count includes the runs before it: 0 after adding, 1 after the
// click, 2 after set().
TEST_F(DesignTest, UnderlineTabsSelectShowAndCallTheCommand) {
  QWidget window;
  int commands = 0;
  // The stack window is the parent and deletes the tabs with itself; the lambda counts each run of
  // the command.
  auto* tabs = new UnderlineTabs(&window, [&] { ++commands; });
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(tabs);
  EXPECT_EQ(tabs->get(), "");

  QWidget* setup = tabs->add("Setup");
  QWidget* printers = tabs->add("Installed printers");
  // At 640 pixels the window has room for both tabs, 150 + 190 = 340, so neither width is squeezed
  // by the layout.
  window.resize(640, 400);
  window.show();
  // Sizes and visibility settle only when the window is shown; checking earlier would read widths
  // from before the layout ran.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  struct Width {
    const char* name;
    int width;
  } widths[] = {{"Setup", 150}, {"Installed printers", 190}};
  for (const auto& w : widths) {
    EXPECT_EQ(tabs->button(w.name)->width(), w.width) << w.name;
    EXPECT_EQ(tabs->button(w.name)->height(), 42) << w.name;
    EXPECT_EQ(tabs->button(w.name)->font().pointSize(), 16) << w.name;
  }
  EXPECT_EQ(tabs->get(), "Setup") << "the first tab added is selected";
  EXPECT_EQ(commands, 0) << "adding tabs runs no command";
  // isVisible() is true only when all ancestors are shown too, so these two checks depend on the
  // window being open.
  EXPECT_TRUE(setup->isVisible());
  EXPECT_FALSE(printers->isVisible());

  QTest::mouseClick(tabs->button("Installed printers"), Qt::LeftButton);
  EXPECT_EQ(tabs->get(), "Installed printers");
  EXPECT_EQ(commands, 1);
  EXPECT_FALSE(setup->isVisible());
  EXPECT_TRUE(printers->isVisible());
  // Selection is recorded twice, as a text colour in the style sheet and as the "selected"
  // property; both have to move from the old tab to the new one.
  EXPECT_TRUE(colour_of(tabs->button("Installed printers")).contains(TEXT));
  EXPECT_TRUE(colour_of(tabs->button("Setup")).contains(MUTED));
  EXPECT_TRUE(tabs->button("Installed printers")->property("selected").toBool());
  EXPECT_FALSE(tabs->button("Setup")->property("selected").toBool());

  tabs->set("Installed printers");
  EXPECT_EQ(commands, 2) << "setting the selected tab again still runs the command";
  EXPECT_TRUE(printers->isVisible());

  EXPECT_THROW(tabs->set("Advanced"), ValueError);
  EXPECT_EQ(tabs->get(), "Installed printers") << "an unknown name changes nothing";
  EXPECT_EQ(commands, 2);
  EXPECT_THROW(tabs->add("Setup"), ValueError) << "names are unique";
  EXPECT_THROW(tabs->add(""), ValueError);
  // The names keep the order of adding, and the two refused add() calls left no entry behind.
  EXPECT_EQ(tabs->names(), (QStringList{"Setup", "Installed printers"}));
}

TEST_F(DesignTest, AutoScrollShowsItsBarOnlyWhileTheContentOverflows) {
  int viewport_changes = 0;
  AutoScroll* seen = nullptr;
  // The counter and the pointer are declared before the frame, so they outlive it and the callback
  // can write to them for as long as the frame exists.
  AutoScroll frame(nullptr, [&](AutoScroll& changed) {
    ++viewport_changes;
    seen = &changed;
  });
  auto* block = new QWidget(frame.content());
  // The minimum height forces the content to a known size, which decides whether it overflows.
  block->setMinimumHeight(200);
  frame.content_layout()->addWidget(block);
  frame.resize(300, 400);
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  EXPECT_FALSE(frame.scrollbar_shown()) << "content of 200 fits a 400-pixel frame";
  EXPECT_GT(viewport_changes, 0);
  EXPECT_EQ(seen, &frame) << "the callback gets the frame";

  // The steps run on the same frame, each starting where the last one ended. The bar is expected
  // when the content is taller than the frame: 900 > 400 shows it, 900 < 1200 hides it, 900 > 300
  // shows it again and 100 < 300 hides it.
  struct Step {
    const char* name;
    int content_height;
    int frame_height;
    bool shown;
  } steps[] = {
      {"content grows past the viewport", 900, 400, true},
      {"frame grows around the content", 900, 1200, false},
      {"frame shrinks again", 900, 300, true},
      {"content shrinks", 100, 300, false},
  };
  for (const auto& step : steps) {
    int before = viewport_changes;
    block->setMinimumHeight(step.content_height);
    frame.resize(300, step.frame_height);
    // Layout and resize work goes through posted events, so the event loop has to run before the
    // result can be read.
    QTest::qWait(20);
    EXPECT_EQ(frame.scrollbar_shown(), step.shown) << step.name;
    // Every step resizes the viewport: in height with the frame, in width with the bar.
    EXPECT_GT(viewport_changes, before) << step.name << ": a viewport resize calls back";
  }
  frame.verticalScrollBar()->setValue(50);
  frame.scroll_to_top();
  EXPECT_EQ(frame.verticalScrollBar()->value(), 0);
}

TEST_F(DesignTest, WordmarkHeaderButtonsAndCards) {
  QWidget parent;
  QWidget* mark = wordmark(&parent);
  // findChildren() lists direct children in the order they were added, so labels[0] is the first
  // part of the word. The two texts are joined for the check, which leaves open where the word is
  // split.
  auto labels = mark->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[0]->text() + labels[1]->text(), "Quorvan");
  EXPECT_TRUE(labels[0]->styleSheet().contains(WORDMARK_FIRST));
  EXPECT_TRUE(labels[1]->styleSheet().contains(WORDMARK_REST));
  for (QLabel* label : labels) {
    EXPECT_EQ(label->font().pointSize(), 40);
    EXPECT_TRUE(label->font().bold() && label->font().italic());
    // value(0) yields an empty string when the family list is empty, so a missing family fails the
    // check instead of reading out of range.
    EXPECT_EQ(label->font().families().value(0), "Segoe UI");
  }

  // The logo path does not exist, so this also shows that the header still gets its title,
  // subtitle and wordmark without a logo.
  QWidget* header = app_header(&parent, "Printer setup", "Connect your office printer", "/no/such/logo.ico");
  // The labels are found by object name. findChild() returns null when the name is absent, hence
  // the assertion before either pointer is used.
  auto* title = header->findChild<QLabel*>("headerTitle");
  auto* subtitle = header->findChild<QLabel*>("headerSubtitle");
  ASSERT_TRUE(title && subtitle);
  EXPECT_EQ(title->text(), "Printer setup");
  EXPECT_EQ(title->font().pointSize(), 28);
  EXPECT_TRUE(title->font().bold());
  EXPECT_EQ(subtitle->text(), "Connect your office printer");
  EXPECT_EQ(subtitle->font().pointSize(), 17);
  EXPECT_TRUE(subtitle->styleSheet().contains(MUTED));
  EXPECT_EQ(header->findChildren<QWidget*>("wordmark").size(), 1);

  struct ButtonCase {
    const char* name;
    QPushButton* button;
    const char* background;
    const char* hover;
  } buttons[] = {
      {"primary", primary_button("Next: confirm printer", &parent), ACCENT_BLUE, PRIMARY_HOVER},
      {"secondary", secondary_button("Back", &parent), PANEL_BG, BORDER_COL},
  };
  for (const auto& b : buttons) {
    EXPECT_EQ(b.button->height(), 42) << b.name;
    EXPECT_EQ(b.button->font().pointSize(), 15) << b.name;
    QString style = b.button->styleSheet();
    // The match is on literal style sheet text, spacing included, so reformatting the rule in the
    // button code fails here even if the colours stay the same.
    EXPECT_TRUE(style.contains(QStringLiteral("QPushButton { background: %1").arg(b.background))) << b.name;
    EXPECT_TRUE(style.contains(QStringLiteral("QPushButton:hover { background: %1").arg(b.hover))) << b.name;
  }

  QFrame* frame = card(&parent);
  EXPECT_TRUE(frame->styleSheet().contains(CARD_BG));
  EXPECT_TRUE(frame->styleSheet().contains("border-radius: 8px"));
  EXPECT_EQ(card_heading("Add a printer")->font().pointSize(), 25);
  EXPECT_EQ(card_subtitle("Enter the code")->font().pointSize(), 15);
}

}  // namespace
}  // namespace quorvan
