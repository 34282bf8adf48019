// The support tools window's link to its per-session instance: tab requests from a second start
// and shutdown requests reach the window only through its UI-thread poll.

#include "ui/window_instance_link.h"

#include <signal.h>
#include <stdlib.h>

#include <QTest>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/offscreen_app.h"
#include "support/temp_dir.h"
#include "desktop/support_tools_instance.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

class InstanceLinkTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so every test gets its own empty runtime directory,
  // and the variable must point there before the first acquire().
  void SetUp() override {
    offscreen_application();
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  TempDir runtime_;
};

TEST_F(InstanceLinkTest, SecondStartHandsItsTabAndShutdownWaitsForTheFirstPoll) {
  auto link = SupportToolsInstanceLink::acquire("print");
  ASSERT_TRUE(link);
  QWidget window;
  window.resize(300, 200);
  window.showMinimized();
  std::vector<std::string> shown;
  int closes = 0;
  // This only arranges the polling. No event loop runs between here and the wait further down, so
  // the link is not ready yet and shutdown requests are refused.
  link->start_polling(
      window, [&](const std::string& tab) { shown.push_back(tab); }, [&] { ++closes; });

  EXPECT_FALSE(link->ready());
  EXPECT_FALSE(request_support_tools_shutdown(0.05)) << "refused before the window's first poll";
  EXPECT_EQ(closes, 0);

  // The tab is handed over during this call, but the callback sees it only when the wait below
  // lets the window poll.
  EXPECT_EQ(SupportToolsInstanceLink::acquire("counter"), nullptr) << "the second start hands its tab over";
  EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.empty(); }, 2000));
  EXPECT_EQ(shown, std::vector<std::string>{"counter"});
  EXPECT_TRUE(link->ready());
  EXPECT_FALSE(window.isMinimized()) << "a handed tab brings the window forward";

  // The installer's shutdown request is answered at once and closes the window on the next poll.
  EXPECT_TRUE(request_support_tools_shutdown(2.0));
  EXPECT_TRUE(QTest::qWaitFor([&] { return closes == 1; }, 2000));
  // Extra event loop time, in which a repeated close would show up in the counter.
  QTest::qWait(150);
  EXPECT_EQ(closes, 1) << "the window is closed once";
  link.reset();
  EXPECT_TRUE(SupportToolsInstanceLink::acquire("scan")) << "a closed link frees the session for a new window";
}

TEST_F(InstanceLinkTest, TerminationSignalAndBadTabs) {
  EXPECT_THROW(SupportToolsInstanceLink::acquire("settings"), ValueError);
  auto link = SupportToolsInstanceLink::acquire("scan");
  ASSERT_TRUE(link);
  QWidget window;
  int closes = 0;
  link->start_polling(window, nullptr, [&] { ++closes; });
  // Uncaught, SIGTERM would end the whole test program here. The close callback follows from a
  // later poll, not from inside raise().
  ASSERT_EQ(::raise(SIGTERM), 0) << "SIGTERM is caught while the window polls";
  EXPECT_TRUE(QTest::qWaitFor([&] { return closes == 1; }, 2000));
}

}  // namespace
}  // namespace quorvan
