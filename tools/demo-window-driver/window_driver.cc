// Drives the installed executable's windows for the demo and its end-to-end test, as a user would
// with keyboard and mouse. Preloaded into the executable started without a mode (the setup
// window), it goes through one setup:
//
//   QUORVAN_DEMO_SETUP_CODE=123456 QUORVAN_DEMO_SCREENSHOTS=<directory>
//   LD_LIBRARY_PATH=<install root>/lib LD_PRELOAD=libquorvan-demo-window-driver.so <executable>
//
// The service answers only the installed executable, so the script runs inside it: it enters the
// setup code, loads the profile, confirms it, waits for the finish page, saves a screenshot of
// each step, prints one line per step and closes the window. The last line is
// "setup window: complete", "setup window: needs attention" or "setup window: failed (<why>)".
//
// Preloaded into the "support-tools counter" mode instead, with QUORVAN_DEMO_COUNTER_PRINTER=<the
// configured printer's address>, it waits until the counter tab shows the service's status for
// that printer with its last report, saves "support-counter.png", prints one line of what the tab
// shows and closes the window. The last line is "counter tab: shown" or "counter tab: failed (<why>)".

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "ui/counter_status_tab.h"
#include "ui/setup_window.h"
#include "ui/support_tools_window.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto STEP_BUDGET = std::chrono::seconds(60);
constexpr auto SETUP_BUDGET = std::chrono::seconds(240);
constexpr auto COUNTER_BUDGET = std::chrono::seconds(90);
constexpr int POLL_MS = 100;

void say(const std::string& line) { std::cout << line << std::endl; }

bool usable(const QWidget* widget) { return widget != nullptr && widget->isVisible() && widget->isEnabled(); }

void save_shot(QWidget* window, const QString& directory, const char* name) {
  if (directory.isEmpty() || window == nullptr) return;
  const QString path = QDir(directory).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
  if (!window->grab().save(path)) say(std::string("(screenshot not saved: ") + path.toStdString() + ")");
}

class WindowScript {
 public:
  WindowScript(std::string code, QString screenshots) : code_(std::move(code)), screenshots_(std::move(screenshots)) {
    timer_.setInterval(POLL_MS);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
    step_started_ = Clock::now();
  }

 private:
  enum class Step { find_window, enter_code, confirm_profile, await_finish, done };

  void poll() {
    const auto spent = Clock::now() - step_started_;
    if (spent > (step_ == Step::await_finish ? SETUP_BUDGET : STEP_BUDGET)) return fail("time ran out");
    switch (step_) {
      case Step::find_window:
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          auto* window = qobject_cast<quorvan::SetupWindow*>(widget);
          if (window != nullptr && window->isVisible()) window_ = window;
        }
        if (window_) next(Step::enter_code, "window open: " + window_->windowTitle().toStdString());
        return;
      case Step::enter_code:
        if (!window_) return fail("the window closed");
        if (!usable(window_->setup_code_entry()) || !usable(window_->fetch_button())) {
          // A stored profile opens the window on its confirmation: go back to the setup code.
          if (!went_back_ && usable(window_->confirm_button()) && usable(window_->back_button())) {
            save("0-stored-profile");
            QTest::mouseClick(window_->back_button(), Qt::LeftButton);
            went_back_ = true;
            say("stored profile shown; back to the setup code");
          }
          return;
        }
        QTest::keyClick(window_->setup_code_entry(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(window_->setup_code_entry(), QString::fromStdString(code_));
        save("1-setup-code");
        QTest::mouseClick(window_->fetch_button(), Qt::LeftButton);
        return next(Step::confirm_profile, "setup code entered, profile requested");
      case Step::confirm_profile:
        if (!window_) return fail("the window closed");
        if (!usable(window_->confirm_button())) return;
        save("2-machine-profile");
        say("profile: " + window_->machine_summary_label()->text().toStdString());
        QTest::mouseClick(window_->confirm_button(), Qt::LeftButton);
        return next(Step::await_finish, "profile confirmed, setup running");
      case Step::await_finish: {
        if (!window_) return fail("the window closed");
        const QString heading = window_->finish_heading()->text();
        if (heading != QStringLiteral("Setup complete") && heading != QStringLiteral("Setup needs attention")) return;
        save("3-finish");
        say("result: " + window_->result_label()->text().toStdString());
        const QString summary = window_->summary_box()->toPlainText();
        if (!summary.isEmpty()) say("summary:\n" + summary.toStdString());
        finish(heading == QStringLiteral("Setup complete") ? "complete" : "needs attention");
        return;
      }
      case Step::done:
        return;
    }
  }

  void next(Step step, const std::string& line) {
    say(line);
    step_ = step;
    step_started_ = Clock::now();
  }

  void save(const char* name) { save_shot(window_, screenshots_, name); }

  void fail(const std::string& why) {
    if (window_) {
      say("status: " + window_->status_label()->text().toStdString());
      save("failed");
    }
    finish("failed (" + why + ")");
  }

  // Closing takes the window's own close routine; the process then ends as after a user's close.
  void finish(const std::string& outcome) {
    step_ = Step::done;
    timer_.stop();
    say("setup window: " + outcome);
    if (window_) {
      window_->close();
    } else {
      QCoreApplication::exit(1);
    }
  }

  std::string code_;
  QString screenshots_;
  QTimer timer_;
  Step step_ = Step::find_window;
  bool went_back_ = false;
  Clock::time_point step_started_;
  QPointer<quorvan::SetupWindow> window_;
};

// Waits in the support tools window until its counter tab shows the configured printer with the
// service's last report, then saves a screenshot, tells what the tab shows and closes the window.
class CounterTabScript {
 public:
  CounterTabScript(std::string printer_address, QString screenshots)
      : address_(std::move(printer_address)), screenshots_(std::move(screenshots)), started_(Clock::now()) {
    timer_.setInterval(POLL_MS);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }

 private:
  void poll() {
    if (!window_) {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<quorvan::SupportToolsWindow*>(widget);
        if (window != nullptr && window->isVisible()) window_ = window;
      }
      if (window_) say("window open: " + window_->windowTitle().toStdString());
    }
    const bool late = Clock::now() - started_ > COUNTER_BUDGET;
    quorvan::CounterStatusTab* tab = window_ ? window_->counter_tab() : nullptr;
    if (tab == nullptr) {
      if (late) finish(window_ ? "failed (the counter tab did not open)" : "failed (no support tools window)");
      return;
    }
    const quorvan::CounterTabDisplay& shown = tab->controller().display();
    const bool settled = !tab->controller().poll_in_flight() && shown.selected_caption.find(address_) != std::string::npos &&
                         shown.state_caption == "Counter reporting configured" && shown.last_report != quorvan::NO_VALUE_TEXT;
    if (!settled && !late) return;
    std::string line = "counter tab: printer " + shown.selected_caption + "; " + shown.state_caption + "; Total " +
                       shown.metrics[0] + "; Last reading " + shown.last_reading + "; Last report " +
                       shown.last_report + "; Next report " + shown.next_report;
    if (shown.message_visible) line += "; " + shown.message_text;
    say(line);
    save_shot(window_, screenshots_, settled ? "support-counter" : "support-counter-failed");
    finish(settled ? "shown" : "failed (time ran out)");
  }

  // The window's own close ends the mode as a user's close does.
  void finish(const std::string& outcome) {
    timer_.stop();
    say("counter tab: " + outcome);
    if (window_) {
      window_->close();
    } else {
      QCoreApplication::exit(1);
    }
  }

  std::string address_;
  QString screenshots_;
  QTimer timer_;
  Clock::time_point started_;
  QPointer<quorvan::SupportToolsWindow> window_;
};

// Runs once the executable's QApplication exists.
void start_script() {
  const char* code = std::getenv("QUORVAN_DEMO_SETUP_CODE");
  const char* counter_printer = std::getenv("QUORVAN_DEMO_COUNTER_PRINTER");
  const char* screenshots = std::getenv("QUORVAN_DEMO_SCREENSHOTS");
  const std::string setup_code = code ? code : "";
  const std::string printer = counter_printer ? counter_printer : "";
  const QString directory = screenshots ? QString::fromLocal8Bit(screenshots) : QString();
  // Processes the window starts (such as the tray) run without the script.
  for (const char* name :
       {"LD_PRELOAD", "QUORVAN_DEMO_SETUP_CODE", "QUORVAN_DEMO_COUNTER_PRINTER", "QUORVAN_DEMO_SCREENSHOTS"})
    ::unsetenv(name);
  if (!setup_code.empty()) {
    auto* script = new WindowScript(setup_code, directory);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [script] { delete script; });
  } else if (!printer.empty()) {
    auto* script = new CounterTabScript(printer, directory);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [script] { delete script; });
  }
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start_script)
