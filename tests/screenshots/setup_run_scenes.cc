// The setup run's views: the installed-printers tab, the version dialog and the duplicate dialog.

#include "ui/address_book_dialogs_qt.h"
#include "ui/installed_printers_page.h"
#include "ui/screenshot_scenes.h"
#include "ui/setup_run_duplicate_dialog.h"
#include "ui_setup_run/setup_run_fakes.h"
#include "ui_setup_run/setup_run_window_rig.h"

namespace {

using namespace quorvan;

// The tab with three printers after a refresh, one of them showing an address-book status line.
struct InstalledPrintersScene {
  // Members are destroyed in reverse order: address_book goes before the printers controller it
  // was built on, and both go before the host, dialogs and installation above them. Keep that
  // order when adding a member.
  quorvan::testing::FakeHost host;
  quorvan::testing::ScriptedDialogs dialogs;
  quorvan::testing::FakeInstallation installation;
  std::shared_ptr<ManualUiThread> ui = std::make_shared<ManualUiThread>();
  std::shared_ptr<ManualWorkers> workers = std::make_shared<ManualWorkers>();
  std::shared_ptr<quorvan::testing::MockFacade> facade = std::make_shared<quorvan::testing::MockFacade>();
  std::unique_ptr<InstalledPrintersController> printers;
  std::unique_ptr<AddressBookController> address_book;
};

}  // namespace

QUORVAN_SCREENSHOT_SCENE(installed_printers_tab_640, 640, 700) {
  auto scene = std::make_shared<InstalledPrintersScene>();
  // The function returns only the page, so keep has to hold the scene; otherwise the controllers
  // the page was built on would be destroyed on return.
  keep.push_back(scene);
  scene->installation.printers = std::vector<InstalledPrinter>{
      {"Quorvan IM C3000 - MC-100", "RICOH IM C3000 PCL 6", "IP_192.168.1.50", "Front office"},
      {"Quorvan CM230 - MC-200", "", "IP_192.168.1.60", ""},
      {"Label printer", "Generic Text", "USB001", ""}};
  // Addresses are keyed by the full printer name. The USB label printer has no entry, so the tab
  // is also drawn with a printer that has no address.
  scene->installation.addresses = {{"Quorvan IM C3000 - MC-100", "192.168.1.50"}, {"Quorvan CM230 - MC-200", "192.168.1.60"}};
  scene->printers = std::make_unique<InstalledPrintersController>(scene->host, scene->ui, scene->workers,
                                                                   scene->installation.environment());
  // Built second because it takes *scene->printers, which must already exist.
  scene->address_book = std::make_unique<AddressBookController>(scene->host, *scene->printers, scene->dialogs,
                                                                scene->facade, scene->ui, scene->workers);
  auto page = std::make_unique<InstalledPrintersPage>(*scene->printers, *scene->address_book, [] { return false; },
                                                      [] {});
  // The raw pointer stays valid after the return, since moving a unique_ptr does not move the page
  // itself. The listener must not fire once the page is destroyed.
  InstalledPrintersPage* shown = page.get();
  scene->printers->set_listener([shown] { shown->render(); });
  // The listener is set before the refresh, so changes reported while it settles reach render().
  scene->printers->refresh();
  quorvan::testing::settle(*scene->workers, *scene->ui);
  scene->printers->set_card_status("Quorvan IM C3000 - MC-100",
                                   "Quorvan IM C3000 - MC-100: Address book uploaded to Machine Center.", Tone::green);
  return page;
}

QUORVAN_SCREENSHOT_SCENE(address_book_version_dialog, 600, 520) {
  // The upload times cover three shapes: UTC, an offset (09:00+01:00 is 08:00 UTC) and an empty
  // string. The ids are deliberately not in rising order.
  const Json items = Json::array({
      {{"id", 11}, {"original_filename", "addressbook-2026-03-01.csv"}, {"uploaded_at", "2026-03-01T10:00:00Z"}},
      {{"id", 12}, {"original_filename", "addressbook-2026-03-02.csv"}, {"uploaded_at", "2026-03-02T09:00:00+01:00"}},
      {{"id", 9}, {"original_filename", "addressbook-old.csv"}, {"uploaded_at", ""}},
  });
  auto dialog = std::make_unique<AddressBookVersionDialog>(AddressBookVersionSelection(items));
  return dialog;
}

QUORVAN_SCREENSHOT_SCENE(setup_duplicate_dialog, 560, 240) { return std::make_unique<DuplicateDialog>("Alice"); }

namespace {

// The finish page after one setup job answered with `result`.
std::unique_ptr<QWidget> finish_page(quorvan::SceneKeep& keep, const quorvan::PrinterAutomationResult& result) {
  auto rig = std::make_shared<quorvan::testing::SetupRunWindowRig>();
  keep.push_back(rig);
  // The result is handed over before the run is confirmed, so the answer is waiting when the job
  // asks for it.
  rig->open({result});
  rig->confirm_and_set_up();
  // The scene owns the window; the rig keeps the doubles it uses alive.
  return std::move(rig->window);
}

}  // namespace

QUORVAN_SCREENSHOT_SCENE(setup_finish_success_640, 640, 700) {
  return finish_page(keep, quorvan::testing::job_succeeded());
}

// Takes the same path as the success scene; only the job's result differs, and its message is the
// text given here.
QUORVAN_SCREENSHOT_SCENE(setup_finish_needs_attention_640, 640, 700) {
  return finish_page(keep, quorvan::testing::job_failed("The printer did not answer. Check that it is switched on."));
}
