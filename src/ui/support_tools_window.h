#pragma once

// The support tools window: tabs Print, Scan and Counter status over one content frame, the
// repair cards and network tools, the activity log, and the support tools start that keeps one
// window per user.

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <map>
#include <memory>
#include <string>

#include "ui/counter_status_controller.h"
#include "ui/counter_status_tab.h"
#include "ui/support_tools_controller.h"
#include "ui/support_tools_guides.h"

class QFrame;
class QTextEdit;

namespace quorvan {

namespace design {
class AutoScroll;
}

// The window's collaborators; create_default gives the machine's own.
struct SupportToolsWindowServices {
  SupportToolsServices tools;
  CounterTabServices counter;
  std::shared_ptr<UiThread> ui;  // default: posts to the window
  std::shared_ptr<WorkerLauncher> workers;
  std::shared_ptr<SupportDialogs> dialogs;  // default: Qt dialogs over the window

  static SupportToolsWindowServices create_default(std::shared_ptr<const ServiceFacade> facade);
};

class SupportToolsWindow : public QWidget, public SupportToolsView {
  Q_OBJECT
 public:
  SupportToolsWindow(const std::string& tab, SupportToolsWindowServices services, QWidget* parent = nullptr);
  ~SupportToolsWindow() override;

  void show_tab(const std::string& tab) { controller_->show_tab(tab); }
  SupportToolsController& controller() { return *controller_; }

  // SupportToolsView
  void tab_changed() override;
  void state_changed() override;
  void line_logged(const SupportLogLine& line) override;

  QPushButton* tab_button(const std::string& tab) const;
  QPushButton* card_button(const std::string& action) const;
  QPushButton* ping_button() const { return ping_button_; }
  QPushButton* scan_button() const { return scan_button_; }
  QLineEdit* address_entry() const { return address_entry_; }
  QPushButton* log_toggle() const { return log_toggle_; }
  QTextEdit* log_text() const { return log_text_; }
  CounterStatusTab* counter_tab() const { return counter_tab_; }
  QWidget* actions_area() const { return actions_area_; }

 signals:
  // The window was closed (by the user or a shutdown request).
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  // A minimised window stops the counter tab's polling until it is restored.
  void changeEvent(QEvent* event) override;

 private:
  void build_print_tab(QWidget* content);
  void build_scan_tab(QWidget* content);
  void add_action_card(QWidget* content, const ActionCardSpec& card);
  void add_guide(QWidget* content, const GuideEntry* begin, const GuideEntry* end);
  void close_counter_tab();
  void align_to_viewport();

  SupportToolsWindowServices services_;
  std::shared_ptr<SupportToolsController> controller_;
  std::map<std::string, std::pair<QPushButton*, QFrame*>> tab_buttons_;
  design::AutoScroll* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* actions_area_ = nullptr;
  QWidget* log_frame_ = nullptr;
  QPushButton* log_toggle_ = nullptr;
  QTextEdit* log_text_ = nullptr;
  std::map<std::string, QPushButton*> card_buttons_;
  QPointer<QPushButton> ping_button_;
  QPointer<QPushButton> scan_button_;
  QPointer<QLineEdit> address_entry_;
  QPointer<CounterStatusTab> counter_tab_;
};

// The "support-tools" and "troubleshooter" modes: hands `tab` to this user's running window and
// returns 0, or opens the window on it and returns 0 once it is closed (1 when no display is
// available). A tab word outside the valid tabs means "print".
int run_support_tools(const std::string& tab);

}  // namespace quorvan
