/*
 * Declares one object that answers the questions of both the setup run and the address-book
 * maintenance, so a single instance can serve both controllers.
 */
#pragma once

#include <QPointer>
#include <QWidget>

#include "ui/address_book_controller.h"
#include "ui/setup_run_dialogs.h"

namespace quorvan {

// The real dialogs of the setup run and address-book maintenance, modal over `parent`.
class QtSetupRunDialogs : public SetupRunDialogs, public AddressBookDialogs {
 public:
  explicit QtSetupRunDialogs(QWidget* parent);

  DuplicateChoice ask_duplicate(const std::string& name) override;
  void show_migration_review(const std::vector<std::string>& lines, std::function<bool()> save) override;
  std::optional<std::string> choose_action(const std::string& printer_name) override;
  std::optional<std::string> ask_text(const std::string& title, const std::string& prompt) override;
  bool ask_yes_no(const std::string& title, const std::string& text) override;
  std::optional<std::int64_t> choose_version(const AddressBookVersionSelection& selection) override;

 private:
  // QPointer turns null when the widget is destroyed, so a later dialog would get no parent
  // instead of a dangling one.
  QPointer<QWidget> parent_;
};

}  // namespace quorvan
