/*
 * Covers the Qt side of the tray: tooltip texts, the icon image and its drawn fallback, the menu,
 * and the event loop with its ready step. The fixture's actions append to a shared list, so a test
 * can see which entries ran and in what order. An icon is created before its menu is used or its
 * loop is run. The last test joins the icon to the runtime, the lock and the control server.
 */
#include "ui/tray_icon_qt.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_network.h"
#include "support/temp_dir.h"
#include "desktop/tray_lock.h"
#include "desktop/tray_menu.h"
#include "tray_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// One offscreen application for the whole test program.
void ensure_application() {
  if (QApplication::instance() != nullptr) return;
  // Qt picks its platform plugin while the application object is constructed, so this has to be
  // set first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps referring to argc and argv for as long as it lives. They are static because
  // the object is never deleted and outlasts this function.
  static int argc = 1;
  static char name[] = "test_ui_tray";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

class TrayIconQtTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_application(); }

  // The lambdas capture the fixture, so the trays built from them must not outlive it; here they
  // are locals of the test bodies. The tooltip is pinned to the stopped state, which the menu test
  // relies on.
  TrayIconActions recording_actions() {
    TrayIconActions actions;
    actions.tooltip = [] { return tray_tooltip(ServiceState::stopped); };
    actions.open_tab = [this](const std::string& tab) { ran_.push_back(tab); };
    actions.exit_app = [this] { ran_.push_back("exit"); };
    return actions;
  }

  TempDir files_;
  std::vector<std::string> ran_;
};

TEST_F(TrayIconQtTest, TooltipNamesTheServiceState) {
  struct Case {
    ServiceState state;
    const char* text;
  } cases[] = {
      {ServiceState::running, "Quorvan AI Deskwright - Running"},
      {ServiceState::stopped, "Quorvan AI Deskwright - Stopped"},
      {ServiceState::starting, "Quorvan AI Deskwright - Starting"},
      {ServiceState::stopping, "Quorvan AI Deskwright - Stopping"},
      {ServiceState::missing, "Quorvan AI Deskwright - Missing"},
      {ServiceState::unavailable, "Quorvan AI Deskwright - Unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(tray_tooltip(c.state), c.text);
}

TEST_F(TrayIconQtTest, AMissingIconFileGivesTheDrawnImage) {
  QImage image = tray_icon_image(files_.path() / "assets" / "quorvan_logo.ico");
  ASSERT_EQ(image.size(), QSize(64, 64));
  EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
  EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 96, 169, 255));
  EXPECT_EQ(image.pixelColor(63, 63), QColor(0, 96, 169, 255));
  EXPECT_EQ(image.pixelColor(5, 5), QColor(0, 96, 169, 255)) << "nothing drawn left of x = 15";
  // The background has a red value of 0, so any pixel above 200 must belong to the word. Counting
  // more than ten avoids depending on the exact glyph shapes of the installed font.
  int light = 0;
  for (int y = 20; y < 40; ++y)
    for (int x = 15; x < 64; ++x) light += image.pixelColor(x, y).red() > 200 ? 1 : 0;
  EXPECT_GT(light, 10) << "the word is drawn in white";
}

TEST_F(TrayIconQtTest, AnIconFileIsReadAsRgba) {
  // RGB32 has no alpha channel, so the result shows both the conversion and the opaque alpha of
  // 255. PNG is lossless, which permits an exact colour comparison.
  QImage source(32, 32, QImage::Format_RGB32);
  source.fill(QColor(200, 10, 20));
  fs::path file = files_.path() / "logo.png";
  ASSERT_TRUE(source.save(QString::fromStdString(file.string()), "PNG"));
  QImage image = tray_icon_image(file);
  EXPECT_EQ(image.size(), QSize(32, 32));
  EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
  EXPECT_EQ(image.pixelColor(3, 3), QColor(200, 10, 20, 255));

  fs::path broken = files_.write("broken.ico", "not an image");
  EXPECT_EQ(tray_icon_image(broken).size(), QSize(64, 64)) << "an unreadable file gives the drawn image";
}

TEST_F(TrayIconQtTest, MenuEntriesInOrderWithTheTroubleshooterAsDefault) {
  QtTrayIcon tray(files_.path() / "missing.ico", recording_actions());
  tray.create();
  ASSERT_NE(tray.menu(), nullptr);
  std::vector<std::string> labels;
  for (QAction* action : tray.menu()->actions()) labels.push_back(action->text().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"Fix print", "Fix scan", "Show troubleshooter", "Show printer status",
                                              "Exit app"}));
  ASSERT_NE(tray.menu()->defaultAction(), nullptr);
  EXPECT_EQ(tray.menu()->defaultAction()->text().toStdString(), "Show troubleshooter");
  EXPECT_EQ(tray.icon()->toolTip().toStdString(), "Quorvan AI Deskwright - Stopped");
  EXPECT_EQ(tray.icon()->contextMenu(), tray.menu());

  // Labels and tab names differ: "Show troubleshooter" opens "print" and "Show printer status"
  // opens "counter". The order checked here also fixes the indexes 0 and 4 used by the next test.
  for (QAction* action : tray.menu()->actions()) action->trigger();
  EXPECT_EQ(ran_, (std::vector<std::string>{"fix-print", "fix-scan", "print", "counter", "exit"}));

  ran_.clear();
  // The signal is emitted by hand in place of real clicks. A single and a double click each run
  // the default entry once, while Context adds nothing because that gesture belongs to the menu.
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  emit tray.icon()->activated(QSystemTrayIcon::DoubleClick);
  emit tray.icon()->activated(QSystemTrayIcon::Context);
  EXPECT_EQ(ran_, (std::vector<std::string>{"print", "print"})) << "activating the icon runs the default entry";
}

TEST_F(TrayIconQtTest, AFailingEntryDoesNotEndTheTray) {
  TrayIconActions actions = recording_actions();
  actions.open_tab = [](const std::string&) { throw std::runtime_error("cannot start"); };
  QtTrayIcon tray(files_.path() / "missing.ico", actions);
  tray.create();
  // The exception has to be caught inside the entry's handler, since Qt does not support
  // exceptions passing through its signal delivery. The exit entry must still work afterwards.
  EXPECT_NO_THROW(tray.menu()->actions().at(0)->trigger());
  tray.menu()->actions().at(4)->trigger();
  EXPECT_EQ(ran_, std::vector<std::string>{"exit"});
}

TEST_F(TrayIconQtTest, TheLoopRunsTheReadyStepAndStopsFromAnotherThread) {
  QtTrayIcon tray(files_.path() / "missing.ico", recording_actions());
  tray.create();
  bool ready = false;
  std::thread stopper;
  tray.run([&] {
    ready = true;
    tray.show();
    // The thread starts inside the ready step, because run blocks until something calls stop. It
    // is joined after run returns, while the tray it refers to still exists.
    stopper = std::thread([&] { tray.stop(); });
  });
  stopper.join();
  EXPECT_TRUE(ready);
  // Stopping ends the loop but leaves the icon shown.
  EXPECT_TRUE(tray.icon()->isVisible());
}

TEST_F(TrayIconQtTest, AFailingReadyStepLeavesTheLoopAndIsRaised) {
  QtTrayIcon tray(files_.path() / "missing.ico", recording_actions());
  tray.create();
  // The exception comes out of run itself. Nothing else here calls stop, so a loop that carried on
  // would hang the test.
  EXPECT_THROW(tray.run([] { throw std::runtime_error("ready failed"); }), std::runtime_error);
}

TEST_F(TrayIconQtTest, WithoutANotificationAreaTheTrayStillServesItsControlPort) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK();
  TempDir locks;
  QtTrayIcon icon(files_.path() / "missing.ico", recording_actions());
  TrayControlServer control;
  TrayEnvironment environment;
  // The lock lives in a temporary directory and the earlier-tray check is replaced, so a tray on
  // the machine cannot affect the outcome.
  environment.hold_lock = [&] { return hold_tray_lock(locks.path()); };
  environment.earlier_tray_running = [] { return false; };
  environment.control = &control;
  TrayRuntime runtime(icon, environment);

  // The loop runs on this (the UI) thread; the shutdown request comes from another one.
  auto answered = std::async(std::launch::async, [&] {
    // The order matters: the runtime must be ready before its lock and port can be expected. The
    // chain stops at the first failure. Because the server is in this same process, `control` is
    // handed to the request as well as to the runtime.
    bool ok = eventually([&] { return runtime.ready(); }, 10.0) && tray_is_running(locks.path()) &&
              request_tray_shutdown(5.0, control, [&] { return tray_is_running(locks.path()); });
    if (!ok) runtime.request_exit();  // never leave the loop running
    return ok;
  });
  EXPECT_EQ(runtime.run(), 0);
  EXPECT_TRUE(answered.get());
  EXPECT_FALSE(tray_is_running(locks.path()));
}

}  // namespace
}  // namespace quorvan
