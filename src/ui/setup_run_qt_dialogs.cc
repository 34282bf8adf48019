/*
 * Answers each question by running a modal Qt dialog created for that call. The call blocks in a
 * nested event loop until the dialog closes, while the window goes on handling events, and the
 * answer is read before the dialog is destroyed. Text crosses between std::string and QString as
 * UTF-8.
 */
#include "ui/setup_run_qt_dialogs.h"

#include <QInputDialog>
#include <QMessageBox>

#include "ui/address_book_dialogs_qt.h"
#include "ui/health_panel_review_dialog.h"
#include "ui/setup_run_duplicate_dialog.h"

namespace quorvan {

QtSetupRunDialogs::QtSetupRunDialogs(QWidget* parent) : parent_(parent) {}

DuplicateChoice QtSetupRunDialogs::ask_duplicate(const std::string& name) {
  DuplicateDialog dialog(QString::fromStdString(name), parent_);
  centre_over(&dialog, parent_);
  dialog.exec();
  return dialog.choice();
}

void QtSetupRunDialogs::show_migration_review(const std::vector<std::string>& lines, std::function<bool()> save) {
  MigrationReviewDialog dialog(lines, std::move(save), parent_);
  centre_over(&dialog, parent_);
  dialog.exec();
}

std::optional<std::string> QtSetupRunDialogs::choose_action(const std::string& printer_name) {
  AddressBookActionDialog dialog(QString::fromStdString(printer_name), parent_);
  dialog.exec();
  return dialog.choice();
}

std::optional<std::string> QtSetupRunDialogs::ask_text(const std::string& title, const std::string& prompt) {
  bool ok = false;
  const QString text = QInputDialog::getText(parent_, QString::fromStdString(title), QString::fromStdString(prompt),
                                             QLineEdit::Normal, QString(), &ok);
  // ok separates cancelling from an empty entry: Cancel gives nullopt, while OK on an empty field
  // gives an empty string.
  if (!ok) return std::nullopt;
  return text.toStdString();
}

bool QtSetupRunDialogs::ask_yes_no(const std::string& title, const std::string& text) {
  // No is the default button and also what Escape or closing the box returns, so true needs an
  // explicit Yes.
  return QMessageBox::question(parent_, QString::fromStdString(title), QString::fromStdString(text),
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

std::optional<std::int64_t> QtSetupRunDialogs::choose_version(const AddressBookVersionSelection& selection) {
  AddressBookVersionDialog dialog(selection, parent_);
  dialog.exec();
  return dialog.chosen();
}

}  // namespace quorvan
