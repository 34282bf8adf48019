#pragma once

// The setup window: header, the "Setup" and "Installed printers" tabs, and the simple layout
// (step header, one page card per gate stage, navigation bar, footer). The widgets render the
// SetupGateController's model and forward every event to it.

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/ipc/service_ipc.h"
#include "ui/design.h"
#include "ui/setup_gate_controller.h"
#include "ui/setup_window_advanced.h"
#include "ui/setup_window_step_header.h"
#include "ui/setup_window_view.h"

namespace quorvan {

inline constexpr const char* SETUP_WINDOW_TITLE = "Quorvan AI Printer Deskwright";

struct SetupWindowOptions {
  std::shared_ptr<const ServiceFacade> facade;
  // nullptr: Qt posting to this window and detached threads.
  UiThread* ui = nullptr;
  WorkerLauncher* workers = nullptr;
  // Empty: the real network scan and local address lookup.
  NetworkScanner scanner;
  LocalAddressLookup local_address;
  UILogger* logger = nullptr;
  std::string machine_center_url;
  std::optional<std::string> scan_destination_name;
  // Holds "quorvan_logo.ico"; a missing icon is ignored.
  std::filesystem::path assets_dir;
  // Replaces the modal device picker (tests).
  std::function<std::optional<std::string>(const std::vector<PrinterDevice>&)> pick_device;
};

class SetupWindow : public QWidget, public SetupWindowView {
  Q_OBJECT
 public:
  // Builds the window; start() then reads the stored profile and brings the window to life.
  explicit SetupWindow(SetupWindowOptions options, QWidget* parent = nullptr);
  ~SetupWindow() override;

  // Start-up of the window's logic (reads the stored profile with a 2-second budget). Hooks of
  // the controller (start_setup, startup_refresh, tab_selected) are set before this.
  void start();

  SetupGateController& controller() { return *controller_; }
  design::UnderlineTabs& tabs() { return *tabs_; }
  // The "Installed printers" tab's scrolling frame, filled by the installed-printers view.
  design::AutoScroll& installed_printers_frame() { return *installed_frame_; }
  // The finish page's row for the installation actions.
  QWidget& installation_actions_row() { return *installation_actions_; }
  // The advanced mode's layout (hidden in simple mode).
  SetupAdvancedLayout& advanced_layout() { return *advanced_container_; }

  // Named parts, for tests and the other views of this window.
  QLineEdit* setup_code_entry() const { return code_entry_; }
  QLineEdit* printer_ip_entry() const { return ip_entry_; }
  QLineEdit* printer_name_entry() const { return printer_name_entry_; }
  QLineEdit* scan_name_entry() const { return scan_name_entry_; }
  QPushButton* fetch_button() const { return fetch_button_; }
  QPushButton* scan_button() const { return scan_button_; }
  QPushButton* confirm_button() const { return confirm_button_; }
  QPushButton* back_button() const { return back_button_; }
  QPushButton* retry_button() const { return retry_button_; }
  QPushButton* back_to_details_button() const { return back_to_details_button_; }
  QPushButton* another_printer_button() const { return another_button_; }
  QPushButton* advanced_button() const { return advanced_button_; }
  QCheckBox* restore_box() const { return restore_box_; }
  QWidget* page(GateStage stage) const;
  QWidget* navigation_bar() const { return nav_bar_; }
  QLabel* status_label() const { return status_label_; }
  QLabel* footer_label() const { return footer_label_; }
  QLabel* result_label() const { return result_label_; }
  QLabel* finish_heading() const { return finish_heading_; }
  QLabel* machine_summary_label() const { return summary_label_; }
  QPlainTextEdit* summary_box() const { return summary_box_; }
  SetupStepHeader* step_header() const { return step_header_; }

  // SetupWindowView
  void render(const SetupWindowModel& model) override;
  void stage_shown(GateStage stage, WindowMode mode) override;
  std::optional<std::string> pick_device(const std::vector<PrinterDevice>& devices) override;
  void select_tab(std::string_view name) override;
  void focus_setup_code_entry() override;
  PixelSize screen_size() const override;
  void apply_window_size(const WindowSizing& sizing) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* build_simple_layout(QWidget* parent);
  QFrame* build_code_page(QWidget* parent);
  QFrame* build_profile_page(QWidget* parent);
  QFrame* build_ready_page(QWidget* parent);
  QWidget* build_navigation(QWidget* parent);
  QWidget* build_footer(QWidget* parent);

  SetupWindowOptions options_;
  std::unique_ptr<UiThread> own_ui_;
  std::unique_ptr<WorkerLauncher> own_workers_;
  std::unique_ptr<SetupGateController> controller_;
  bool rendering_ = false;

  design::UnderlineTabs* tabs_ = nullptr;
  design::AutoScroll* installed_frame_ = nullptr;
  QWidget* simple_container_ = nullptr;
  SetupAdvancedLayout* advanced_container_ = nullptr;
  SetupStepHeader* step_header_ = nullptr;
  design::AutoScroll* body_ = nullptr;
  QFrame* code_page_ = nullptr;
  QFrame* profile_page_ = nullptr;
  QFrame* ready_page_ = nullptr;
  QLineEdit* code_entry_ = nullptr;
  QPushButton* fetch_button_ = nullptr;
  QLabel* summary_label_ = nullptr;
  QLabel* details_label_ = nullptr;
  QLabel* saved_book_label_ = nullptr;
  QCheckBox* restore_box_ = nullptr;
  QLineEdit* ip_entry_ = nullptr;
  QPushButton* scan_button_ = nullptr;
  QLineEdit* printer_name_entry_ = nullptr;
  QLineEdit* scan_name_entry_ = nullptr;
  QLabel* finish_heading_ = nullptr;
  QWidget* status_area_ = nullptr;
  QLabel* status_dot_ = nullptr;
  QLabel* status_label_ = nullptr;
  QWidget* result_area_ = nullptr;
  QLabel* result_label_ = nullptr;
  QPlainTextEdit* summary_box_ = nullptr;
  QPushButton* retry_button_ = nullptr;
  QPushButton* back_to_details_button_ = nullptr;
  QWidget* installation_actions_ = nullptr;
  QWidget* nav_bar_ = nullptr;
  QWidget* nav_profile_ = nullptr;
  QWidget* nav_ready_ = nullptr;
  QPushButton* back_button_ = nullptr;
  QPushButton* confirm_button_ = nullptr;
  QPushButton* installed_button_ = nullptr;
  QPushButton* another_button_ = nullptr;
  QLabel* footer_label_ = nullptr;
  QPushButton* advanced_button_ = nullptr;
};

// The window of the setup start: the installed service's facade with the configured machine-center
// origin, the program's assets, Qt posting and detached workers. `wire` runs before start-up
// (the setup run and the installed-printers view hook in there).
std::unique_ptr<SetupWindow> create_setup_window(const std::function<void(SetupWindow&)>& wire = nullptr);

}  // namespace quorvan
