/*
 * Builds the controllers of the setup run and ties them to the setup window. attach_setup_run
 * loads the settings and creates the wiring, whose constructor fills in collaborators that were
 * not supplied, then creates the host, the controllers and the widgets, and finally hooks up the
 * callbacks. User actions flow from the window into the controllers, and their changes come back
 * through listeners that call render(). An event filter reapplies the button states when something
 * else changes them.
 */
#include "ui/setup_run_wiring.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>

#include "ui/health_panel_actions.h"
#include "ui/installed_printers_page.h"
#include "core/settings.h"
#include "ui/qt_ui_thread.h"

namespace quorvan {

SetupRunWiring::SetupRunWiring(SetupWindow& window, SetupRunOptions options)
    : QObject(&window), window_(window), options_(std::move(options)) {
  if (!options_.ui) options_.ui = std::make_shared<QtUiThread>(&window_);
  if (!options_.workers) options_.workers = std::make_shared<DetachedWorkers>();
  if (!options_.environment)
    options_.environment = std::make_shared<const SetupRunEnvironment>(machine_setup_run_environment());
  // One Qt object fills both roles when neither is given. If only one is missing, the supplied one
  // is kept and the new object fills the gap.
  if (!options_.run_dialogs || !options_.address_book_dialogs) {
    auto dialogs = std::make_shared<QtSetupRunDialogs>(&window_);
    if (!options_.run_dialogs) options_.run_dialogs = dialogs;
    if (!options_.address_book_dialogs) options_.address_book_dialogs = dialogs;
  }
  SetupGateController& gate = window_.controller();
  // The order follows the references: the host comes first, then printers_, which takes it, then
  // address_book_ and run_, which take both.
  host_ = std::make_unique<SetupGateRunHost>(gate);
  printers_ = std::make_unique<InstalledPrintersController>(*host_, options_.ui, options_.workers, options_.environment);
  address_book_ = std::make_unique<AddressBookController>(*host_, *printers_, *options_.address_book_dialogs,
                                                          options_.facade, options_.ui, options_.workers);
  run_ = std::make_unique<SetupRunController>(*host_, *options_.run_dialogs, *printers_, options_.facade, options_.ui,
                                              options_.workers, options_.environment, options_.settings);

  // The page gets the running flag as a function, so it reads the current value at each call and
  // not the one from construction time.
  page_ = new InstalledPrintersPage(
      *printers_, *address_book_, [&gate] { return gate.model().running; }, [&gate] { gate.on_add_printer(); },
      window_.installed_printers_frame().content());
  window_.installed_printers_frame().content_layout()->addWidget(page_);

  QWidget& row_host = window_.installation_actions_row();
  // A widget can have only one layout, so an existing one is reused and a new one is made only
  // when there is none.
  auto* row_layout = row_host.layout() ? row_host.layout() : new QHBoxLayout(&row_host);
  row_layout->setContentsMargins(0, 0, 0, 0);
  actions_ = new InstallationActionsRow(*run_, &row_host);
  row_layout->addWidget(actions_);

  SetupAdvancedLayout& advanced = window_.advanced_layout();
  connect(advanced.backup_button(), &QPushButton::clicked, this, [this] { address_book_->on_backup_address_book(); });
  connect(advanced.restore_button(), &QPushButton::clicked, this, [this] { address_book_->on_restore_address_book(); });
  // These are the buttons that apply_buttons() controls. Watching them lets eventFilter notice
  // when the window enables or disables one by itself.
  for (QPushButton* button : {window_.retry_button(), advanced.start_button(), advanced.backup_button(),
                              advanced.restore_button()})
    button->installEventFilter(this);

  gate.set_start_setup([this] { run_->on_start_setup(); });
  gate.set_startup_refresh([this] {
    run_->refresh_installation_health();
    printers_->refresh();
  });
  gate.set_tab_selected([this](const std::string& name) {
    if (name == INSTALLED_PRINTERS_TAB) printers_->refresh();
  });
  // The listeners are set only now because render() uses actions_ and page_, which must exist by
  // then. The direct call below shows the initial state without waiting for a first change.
  run_->set_listener([this] { render(); });
  printers_->set_listener([this] { render(); });
  address_book_->set_listener([this] { render(); });
  render();
}

void SetupRunWiring::render() {
  apply_buttons();
  actions_->render(window_.controller().model().mode == WindowMode::simple);
  page_->render();
}

// The window renders its own model after every change and enables these buttons by the running
// flag alone; the health and the maintenance lock narrow that here.
void SetupRunWiring::apply_buttons() {
  // setEnabled() delivers EnabledChange at once, and eventFilter answers that event by calling
  // this method. The flag stops the method from entering itself halfway through its own updates.
  if (applying_) return;
  applying_ = true;
  const SetupButtons buttons = run_->setup_buttons();
  window_.retry_button()->setText(QString::fromStdString(buttons.simple.text));
  window_.retry_button()->setEnabled(buttons.simple.enabled);
  SetupAdvancedLayout& advanced = window_.advanced_layout();
  advanced.start_button()->setText(QString::fromStdString(buttons.advanced.text));
  advanced.start_button()->setEnabled(buttons.advanced.enabled);
  advanced.backup_button()->setEnabled(address_book_->maintenance_enabled());
  advanced.restore_button()->setEnabled(address_book_->maintenance_enabled());
  applying_ = false;
}

bool SetupRunWiring::eventFilter(QObject* watched, QEvent* event) {
  // Handles changes made elsewhere: if the window enables the backup button while
  // maintenance_enabled() is false, it is disabled again here. The event still goes to the base
  // class, whose false result lets the button process it as usual.
  if (event->type() == QEvent::EnabledChange && !applying_) apply_buttons();
  return QObject::eventFilter(watched, event);
}

}  // namespace quorvan

namespace quorvan {

void attach_setup_run(SetupWindow& window) {
  // The entry point has already refused to start without readable settings; a file that broke
  // since then stops the window instead of leaving it to guess the origin.
  const Settings settings = load_settings();
  SetupRunOptions options;
  options.facade = std::make_shared<ServiceClient>(settings.machine_center_origin);
  // No pointer is kept because the constructor passes the window to QObject as parent, so the
  // window deletes the wiring when it is destroyed.
  new SetupRunWiring(window, std::move(options));
}

}  // namespace quorvan
