#pragma once

// The dialogs of address-book maintenance: the card's action dialog and the version dialog.

#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/address_book_versions.h"

class QPushButton;

namespace quorvan {

// "Address book" for one installed printer: "upload", "list" or nothing (Cancel, Escape, close).
class AddressBookActionDialog : public QDialog {
 public:
  AddressBookActionDialog(const QString& printer_name, QWidget* parent = nullptr);

  const std::optional<std::string>& choice() const { return choice_; }
  QPushButton* upload_button() const { return upload_; }
  QPushButton* restore_button() const { return restore_; }
  QPushButton* cancel_button() const { return cancel_; }

 private:
  std::optional<std::string> choice_;
  QPushButton* upload_;
  QPushButton* restore_;
  QPushButton* cancel_;
};

// "Restore Address Book Backup": the ordered versions as buttons, newest first and selected.
// "Restore Selected" yields the selected id; Cancel and closing yield nothing.
class AddressBookVersionDialog : public QDialog {
 public:
  AddressBookVersionDialog(AddressBookVersionSelection selection, QWidget* parent = nullptr);

  std::optional<std::int64_t> chosen() const { return chosen_; }
  const AddressBookVersionSelection& selection() const { return selection_; }
  const std::vector<QPushButton*>& version_buttons() const { return version_buttons_; }
  QPushButton* restore_button() const { return restore_; }
  QPushButton* cancel_button() const { return cancel_; }

 private:
  void render_selection();

  AddressBookVersionSelection selection_;
  std::optional<std::int64_t> chosen_;
  std::vector<QPushButton*> version_buttons_;
  QPushButton* restore_;
  QPushButton* cancel_;
};

// Centres `dialog` over `parent`, kept on the parent's screen (never above or left of its edge).
void centre_over(QWidget* dialog, QWidget* parent);

}  // namespace quorvan
