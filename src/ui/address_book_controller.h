#pragma once

// Address-book maintenance of the setup window as plain state: the installed-printer card's
// upload, list and restore through the service (with setup-code prompts and page gathering), the
// advanced panel's backup and restore for the confirmed profile, and the maintenance lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/service_ipc.h"
#include "ui/address_book_versions.h"
#include "ui/installed_printers_model.h"
#include "ui/setup_run_host.h"
#include "ui/ui_thread.h"

namespace quorvan {

inline constexpr double ADDRESS_BOOK_SECONDS = 30.0;
inline constexpr double VERSION_PAGE_SECONDS = 10.0;
inline constexpr int VERSION_PAGE_ITEMS = 100;
inline constexpr int MAX_VERSION_PAGES = 100;
inline constexpr std::size_t MAX_VERSION_CURSOR_CHARACTERS = 512;

inline constexpr const char* INVALID_BACKUP_CURSOR_MESSAGE = "The service returned an invalid backup cursor.";
inline constexpr const char* INVALID_BACKUP_LIST_MESSAGE = "The service returned an invalid backup list.";
inline constexpr const char* TOO_MANY_BACKUP_PAGES_MESSAGE = "The service returned too many backup pages.";
inline constexpr const char* ADDRESS_BOOK_OPERATION_FAILED =
    "Address-book operation failed. Check the printer connection and try again.";

// The questions of address-book maintenance, asked modally on the UI thread.
class AddressBookDialogs {
 public:
  virtual ~AddressBookDialogs() = default;
  // The card's action dialog: "upload", "list" or nothing.
  virtual std::optional<std::string> choose_action(const std::string& printer_name) = 0;
  // A text-input dialog; nothing when cancelled.
  virtual std::optional<std::string> ask_text(const std::string& title, const std::string& prompt) = 0;
  virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
  // The version dialog; the chosen id or nothing.
  virtual std::optional<std::int64_t> choose_version(const AddressBookVersionSelection& selection) = 0;
};

// A service answer asking the user for a setup code.
bool is_needs_setup_code(const Json& answer);

// "list" for an installed printer, every page: follows `next_cursor` from `first` until it is
// null. A repeated cursor or a 101st one throws RuntimeError(INVALID_BACKUP_CURSOR_MESSAGE); a
// later page asking for a setup code is answered instead. Otherwise {"items": all, "next_cursor": null}.
Json gather_installed_versions(const ServiceFacade& facade, const std::string& printer_name,
                               const std::string& setup_code, const Json& first);

// Every stored version of a profile's printer, page by page; throws RuntimeError with the list,
// cursor or page-count message, or the facade's ServiceIpcError.
Json load_address_book_versions(const ServiceFacade& facade, const std::string& printer_id);

// The advanced panel's target: the profile's printer and machine code and the address field.
struct MaintenanceContext {
  std::string printer_id;
  std::string machine_code;
  std::string printer_ip;
};
// Throws MachineCenterError when any of them is empty after trimming.
MaintenanceContext maintenance_context(const Json& profile, const std::string& printer_ip);

class AddressBookController {
 public:
  AddressBookController(SetupRunHost& host, InstalledPrintersController& cards, AddressBookDialogs& dialogs,
                        std::shared_ptr<const ServiceFacade> facade, std::shared_ptr<UiThread> ui,
                        std::shared_ptr<WorkerLauncher> workers);

  // The card's "Address book" button.
  void on_installed_address_book(const std::string& printer_name);
  // One installed-printer operation ("upload", "list", "restore").
  void run_installed_operation(const std::string& printer_name, const std::string& operation,
                               const std::string& setup_code, const std::string& version_id);
  // The advanced panel's buttons.
  void on_backup_address_book();
  void on_restore_address_book();

  // The maintenance lock: the cards' "Address book" buttons and the advanced panel's backup and
  // restore buttons are enabled exactly while this is true.
  bool maintenance_enabled() const { return maintenance_enabled_; }
  void set_listener(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  struct Answer;

  void set_maintenance(bool enabled);
  void finish_installed(const std::string& printer_name, const std::string& operation, const std::string& setup_code,
                        const std::string& version_id, const std::shared_ptr<Answer>& answer);
  void ask_setup_code(const std::string& printer_name, const std::string& operation, const std::string& version_id,
                      const std::string& message);
  std::optional<MaintenanceContext> take_context();
  void restore_version(const MaintenanceContext& context, std::int64_t id);
  void show(const std::string& text, Tone tone, std::optional<BubbleKind> bubble);

  SetupRunHost& host_;
  InstalledPrintersController& cards_;
  AddressBookDialogs& dialogs_;
  std::shared_ptr<const ServiceFacade> facade_;
  std::shared_ptr<UiThread> ui_;
  std::shared_ptr<WorkerLauncher> workers_;
  bool maintenance_enabled_ = true;
  std::function<void()> listener_;
};

}  // namespace quorvan
