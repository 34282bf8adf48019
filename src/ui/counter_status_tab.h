#pragma once

// The counter status tab's widgets: title, printer row, state, model, metric cards, history
// card, the action bar and "Start Service". They render CounterStatusController's display and
// forward the user's clicks to it.

#include <QFrame>
#include <QPointer>
#include <QWidget>
#include <array>
#include <memory>

#include "ui/counter_status_controller.h"

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quorvan {

class CounterStatusTab : public QWidget {
  Q_OBJECT
 public:
  // Builds the tab inside `parent`; with `actions_parent` the action bar goes there (appended to
  // its layout) instead of inside the tab. Starts with a non-live refresh.
  CounterStatusTab(QWidget* parent, QWidget* actions_parent, CounterTabServices services,
                   std::shared_ptr<UiThread> ui, std::shared_ptr<WorkerLauncher> workers);
  ~CounterStatusTab() override;

  void refresh(bool live = true) { controller_->refresh(live); }
  void report_now() { controller_->report_now(); }
  void start_service() { controller_->start_service(); }
  void set_tab_visible(bool visible) { controller_->set_visible(visible); }
  // Removes the action bar from its separate parent and stops every later update.
  void close_tab();

  CounterStatusController& controller() { return *controller_; }
  QWidget* action_bar() const { return action_bar_; }
  QPushButton* report_button() const { return report_button_; }
  QPushButton* refresh_button() const { return refresh_button_; }
  QPushButton* start_button() const { return start_button_; }
  QComboBox* printer_box() const { return printer_box_; }
  QLabel* state_label() const { return state_label_; }
  QLabel* message_label() const { return message_label_; }
  QLabel* metric_label(int index) const { return metric_values_[static_cast<std::size_t>(index)]; }
  QLabel* last_report_label() const { return last_report_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  QWidget* history_row(QVBoxLayout* layout, const QString& label, QLabel*& value, bool rule_above);

  std::shared_ptr<CounterStatusController> controller_;
  QWidget* dropdown_row_ = nullptr;
  QComboBox* printer_box_ = nullptr;
  QWidget* single_row_ = nullptr;
  QLabel* single_caption_ = nullptr;
  QLabel* dot_ = nullptr;
  QLabel* state_label_ = nullptr;
  QLabel* message_label_ = nullptr;
  QLabel* model_label_ = nullptr;
  QLabel* serial_label_ = nullptr;
  std::array<QLabel*, 3> metric_values_{};
  QLabel* last_reading_ = nullptr;
  QLabel* last_report_ = nullptr;
  QLabel* next_report_ = nullptr;
  QLabel* toner_ = nullptr;
  QLabel* faults_ = nullptr;
  QWidget* toner_row_ = nullptr;
  QWidget* faults_row_ = nullptr;
  QPointer<QWidget> action_bar_;
  bool bar_elsewhere_ = false;
  QPushButton* report_button_ = nullptr;
  QPushButton* refresh_button_ = nullptr;
  QPushButton* start_button_ = nullptr;
};

}  // namespace quorvan
