/*
 * Splits the advanced layout into a one-way display and one-way input: render() copies the model
 * into widgets, while user edits go to the controller and never straight into the model. The
 * widgets are created by the constructor and exposed through accessors as plain pointers that Qt's
 * parent-child ownership frees with the layout. Chat bubbles are created later, so pointers taken
 * from bubble_texts() last only until the bubbles are cleared.
 */
#pragma once

// The setup window's advanced layout: a left panel with every field and action of the simple
// pages, the address-book buttons, the advanced scan panel and the eight progress steps, and a
// chat-like log on the right with a typing line under it. It shares the window's model and
// controller with the simple layout.

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <array>
#include <filesystem>
#include <vector>

#include "ui/setup_gate_controller.h"
#include "ui/setup_window_model.h"

namespace quorvan {

// The widget pointers start as null and are all set once the constructor returns, so the accessors
// need no null check.
class SetupAdvancedLayout : public QWidget {
  Q_OBJECT
 public:
  // assets_dir is read during construction only; if it is empty or holds no logo, a text brand is
  // shown.
  SetupAdvancedLayout(SetupGateController& controller, const std::filesystem::path& assets_dir, QWidget* parent = nullptr);

  // Must run on the UI thread, like any widget access. The layout does not watch the model, so a
  // change shows up at the next call.
  void render(const SetupWindowModel& model);

  QLineEdit* setup_code_entry() const { return code_entry_; }
  QLineEdit* printer_ip_entry() const { return ip_entry_; }
  QLineEdit* printer_name_entry() const { return printer_name_entry_; }
  QLineEdit* address_book_name_entry() const { return book_name_entry_; }
  QLineEdit* scan_range_entry() const { return range_entry_; }
  QLineEdit* scan_timeout_entry() const { return timeout_entry_; }
  QPushButton* load_button() const { return load_button_; }
  QPushButton* confirm_profile_button() const { return confirm_button_; }
  QPushButton* scan_button() const { return scan_button_; }
  QPushButton* start_button() const { return start_button_; }
  // The address-book buttons; their actions belong to the address-book maintenance.
  QPushButton* backup_button() const { return backup_button_; }
  QPushButton* restore_button() const { return restore_button_; }
  QPushButton* simple_button() const { return simple_button_; }
  QPushButton* clear_button() const { return clear_button_; }
  QCheckBox* restore_box() const { return restore_box_; }
  QWidget* profile_panel() const { return profile_panel_; }
  QWidget* setup_panel() const { return setup_panel_; }
  QWidget* actions_panel() const { return actions_panel_; }
  QWidget* scan_panel() const { return scan_panel_; }
  QWidget* progress_panel() const { return progress_panel_; }
  QLabel* badge() const { return badge_; }
  QLabel* typing_line() const { return typing_; }
  QLabel* range_hint() const { return range_hint_; }
  // Valid indexes are 0 to 7. at() throws std::out_of_range for others, including -1, which the
  // cast turns into a huge value.
  QLabel* step_dot(int index) const { return step_dots_.at(static_cast<std::size_t>(index)); }
  // The bubbles' text labels in chat order.
  const std::vector<QLabel*>& bubble_texts() const { return bubble_texts_; }
  QScrollArea* chat_area() const { return chat_; }
  int wrap_width() const { return wrap_width_; }

 protected:
  // Refits the bubbles when the chat viewport changes width.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* build_left_panel(const std::filesystem::path& assets_dir);
  QWidget* build_chat();
  void append_bubble(const ChatMessage& message);
  void fit_bubble(QLabel* text) const;
  void clear_bubbles();

  SetupGateController& controller_;
  // True while render() runs, so that signals it causes are not taken for user input.
  bool rendering_ = false;
  QLineEdit* code_entry_ = nullptr;
  QPushButton* load_button_ = nullptr;
  QWidget* profile_panel_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* details_ = nullptr;
  QLabel* book_status_ = nullptr;
  QCheckBox* restore_box_ = nullptr;
  QPushButton* confirm_button_ = nullptr;
  QWidget* setup_panel_ = nullptr;
  QPushButton* backup_button_ = nullptr;
  QPushButton* restore_button_ = nullptr;
  QLineEdit* ip_entry_ = nullptr;
  QLineEdit* printer_name_entry_ = nullptr;
  QLineEdit* book_name_entry_ = nullptr;
  QWidget* actions_panel_ = nullptr;
  QPushButton* scan_button_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QWidget* scan_panel_ = nullptr;
  QLineEdit* range_entry_ = nullptr;
  QLineEdit* timeout_entry_ = nullptr;
  QLabel* range_hint_ = nullptr;
  QWidget* progress_panel_ = nullptr;
  // Index i in these four arrays is the same step as in PROGRESS_STEPS and in the model's steps.
  std::array<QLabel*, 8> step_dots_{};
  std::array<QLabel*, 8> step_icons_{};
  std::array<QLabel*, 8> step_titles_{};
  std::array<QLabel*, 8> step_subtitles_{};
  QLabel* badge_ = nullptr;
  QPushButton* clear_button_ = nullptr;
  QPushButton* simple_button_ = nullptr;
  QScrollArea* chat_ = nullptr;
  QWidget* chat_content_ = nullptr;
  // The last item is a stretch, and bubble rows go in before it.
  QVBoxLayout* chat_rows_ = nullptr;
  // Entry i here is the row that contains label i of bubble_texts_. Both are filled and emptied
  // together.
  std::vector<QWidget*> bubble_rows_;
  std::vector<QLabel*> bubble_texts_;
  QLabel* typing_ = nullptr;
  // In pixels. 400 holds until a viewport resize yields a width at least 4 pixels away from it.
  int wrap_width_ = 400;
};

}  // namespace quorvan
