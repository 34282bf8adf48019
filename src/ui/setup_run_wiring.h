#pragma once

// Plugs the setup run into the setup window: installation health and its actions on the finish
// page, the setup buttons of both layouts, the installed-printers tab and address-book
// maintenance (cards and the advanced panel's buttons).

#include <QObject>
#include <memory>

#include "core/ipc/service_ipc.h"
#include "ui/address_book_controller.h"
#include "ui/installed_printers_model.h"
#include "ui/setup_run_controller.h"
#include "ui/setup_run_environment.h"
#include "ui/setup_run_gate_host.h"
#include "ui/setup_run_qt_dialogs.h"
#include "ui/setup_window.h"

namespace quorvan {

class InstallationActionsRow;
class InstalledPrintersPage;

struct SetupRunOptions {
  std::shared_ptr<const ServiceFacade> facade;
  // nullptr: Qt posting to the window and detached threads.
  std::shared_ptr<UiThread> ui;
  std::shared_ptr<WorkerLauncher> workers;
  // nullptr: this machine's installation.
  std::shared_ptr<const SetupRunEnvironment> environment;
  // nullptr: the real dialogs over the window.
  std::shared_ptr<SetupRunDialogs> run_dialogs;
  std::shared_ptr<AddressBookDialogs> address_book_dialogs;
  SetupRunSettings settings;
};

// Lives as a child of the window; call before SetupWindow::start().
class SetupRunWiring : public QObject {
 public:
  SetupRunWiring(SetupWindow& window, SetupRunOptions options);

  SetupRunController& run() { return *run_; }
  InstalledPrintersController& printers() { return *printers_; }
  AddressBookController& address_book() { return *address_book_; }
  InstalledPrintersPage& printers_page() { return *page_; }
  InstallationActionsRow& actions_row() { return *actions_; }

  // Shows the controllers' state on the window's buttons and pages.
  void render();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void apply_buttons();

  SetupWindow& window_;
  SetupRunOptions options_;
  std::unique_ptr<SetupGateRunHost> host_;
  std::unique_ptr<InstalledPrintersController> printers_;
  std::unique_ptr<AddressBookController> address_book_;
  std::unique_ptr<SetupRunController> run_;
  InstalledPrintersPage* page_ = nullptr;
  InstallationActionsRow* actions_ = nullptr;
  bool applying_ = false;
};

}  // namespace quorvan

namespace quorvan {

// Wires the setup run of the installed product into `window`: the installed service's facade
// with the configured machine-center origin, this machine's installation, the real dialogs.
void attach_setup_run(SetupWindow& window);

}  // namespace quorvan
