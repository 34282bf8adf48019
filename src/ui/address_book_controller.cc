/*
 * Drives address-book upload, backup listing and restore, both for the installed-printer cards and
 * for the advanced panel. An operation is checked and announced first, then its facade call runs
 * on a worker, and the outcome is posted back to the UI thread, where a finishing step shows it
 * and releases the controls. Exceptions are turned into text inside the worker, so the finishing
 * step deals with plain values. The host's running flag and the maintenance flag are the shared
 * state that keeps operations apart, and each path that sets them has to clear them again.
 */
#include "ui/address_book_controller.h"

#include <exception>
#include <set>

#include "core/machine_center/machine_center_error.h"
#include "core/machine_center/machine_center_urls.h"
#include "core/unicode_text.h"
#include "ui/setup_run_log.h"

namespace quorvan {

namespace {

// Integers are accepted as well as strings, so an identifier stored as 42 reads as "42". Missing
// members, null, booleans and fractions give an empty string, which callers treat as absent.
std::string trimmed_member(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  if (found == object.end() || found->is_null() || found->is_boolean()) return "";
  if (found->is_string()) return strip_unicode_space(found->get<std::string>());
  if (found->is_number_integer()) return found->dump();
  return "";
}

// Stricter than trimmed_member: only strings count, and they come back with their spaces.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

// The text of the failure being handled.
std::string current_failure_text() {
  try {
    // A bare throw needs an exception in flight, so this may be called only from inside a catch
    // block; anywhere else it would end the program.
    throw;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "Unexpected error.";
  }
}

// Throws on the first item that is not an object, with the items before it already appended. Both
// callers let the exception through and drop their partial list.
void append_items(Json& all, const Json& page) {
  if (!page.is_object()) throw RuntimeError(INVALID_BACKUP_LIST_MESSAGE);
  auto items = page.find("items");
  if (items == page.end() || !items->is_array()) throw RuntimeError(INVALID_BACKUP_LIST_MESSAGE);
  for (const Json& item : *items) {
    if (!item.is_object()) throw RuntimeError(INVALID_BACKUP_LIST_MESSAGE);
    all.push_back(item);
  }
}

// A setup code the facade will send: six ASCII digits once trimmed.
std::optional<std::string> accepted_setup_code(const std::string& answer) {
  if (!validate_setup_code(answer)) return std::nullopt;
  std::string code = strip_unicode_space(answer);
  // Compares single bytes, so digits of other scripts are refused as well. The loop says nothing
  // about the length; that check rests on validate_setup_code.
  for (char c : code)
    if (c < '0' || c > '9') return std::nullopt;
  return code;
}

const char* progress_text(const std::string& operation) {
  if (operation == "upload") return "Uploading address book";
  if (operation == "list") return "Loading web backups";
  return "Restoring address book";
}

constexpr const char* WAIT_MESSAGE = "Wait for the current printer operation to finish.";

}  // namespace

bool is_needs_setup_code(const Json& answer) {
  if (!answer.is_object()) return false;
  auto code = answer.find("result_code");
  return code != answer.end() && *code == "needs_setup_code";
}

// Follows the cursors from the first answer and joins the pages into one list whose next_cursor is
// null. If the first answer or a later page asks for a setup code, that answer is returned instead
// and the items gathered so far are dropped, so the caller must test for it before reading the
// list.
Json gather_installed_versions(const ServiceFacade& facade, const std::string& printer_name,
                               const std::string& setup_code, const Json& first) {
  if (is_needs_setup_code(first)) return first;
  Json items = Json::array();
  append_items(items, first);
  std::set<std::string> used;
  Json page = first;
  for (;;) {
    auto cursor = page.find("next_cursor");
    if (cursor == page.end() || cursor->is_null()) break;
    if (!cursor->is_string()) throw RuntimeError(INVALID_BACKUP_CURSOR_MESSAGE);
    // Copied because cursor points into page, which is overwritten by the next request.
    const std::string text = cursor->get<std::string>();
    // Keeps a faulty cursor chain from looping forever. With cursors "a", "b", "a" the third is
    // refused as a repeat. The size limit counts follow-up pages, so the first page comes on top
    // of it.
    if (!used.insert(text).second || used.size() > static_cast<std::size_t>(MAX_VERSION_PAGES))
      throw RuntimeError(INVALID_BACKUP_CURSOR_MESSAGE);
    page = facade.installed_address_book(printer_name, "list", setup_code, "", text, ADDRESS_BOOK_SECONDS);
    if (is_needs_setup_code(page)) return page;
    append_items(items, page);
  }
  return Json{{"items", items}, {"next_cursor", nullptr}};
}

// Loads the list for the advanced panel, with a stricter page shape than
// gather_installed_versions: exactly the two members items and next_cursor. The cursor is empty
// for the first request, and a null next_cursor is the only way to a result; anything else ends in
// an exception, never in a shortened list.
Json load_address_book_versions(const ServiceFacade& facade, const std::string& printer_id) {
  Json items = Json::array();
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  for (int pages = 0; pages < MAX_VERSION_PAGES; ++pages) {
    const Json page = facade.list_address_book_versions(printer_id, cursor, VERSION_PAGE_ITEMS, VERSION_PAGE_SECONDS);
    if (!page.is_object() || page.size() != 2 || !page.contains("items") || !page.contains("next_cursor"))
      throw RuntimeError(INVALID_BACKUP_LIST_MESSAGE);
    append_items(items, page);
    // Reading a member of a const object requires it to exist, which the shape check above has
    // made sure of.
    const Json& next = page["next_cursor"];
    if (next.is_null()) return items;
    if (!next.is_string()) throw RuntimeError(INVALID_BACKUP_CURSOR_MESSAGE);
    const std::string text = next.get<std::string>();
    const auto length = code_point_length(text);
    // Refuses a cursor that is empty, has no countable length, is too long or was seen before. The
    // length test comes before the dereference, and the insert comes last, so only an acceptable
    // cursor is recorded.
    if (text.empty() || !length || *length > MAX_VERSION_CURSOR_CHARACTERS || !seen.insert(text).second)
      throw RuntimeError(INVALID_BACKUP_CURSOR_MESSAGE);
    cursor = text;
  }
  // Reached when the last permitted page still names another one.
  throw RuntimeError(TOO_MANY_BACKUP_PAGES_MESSAGE);
}

// Takes the printer's identity from the profile and its address from the input field, all trimmed,
// so a value of spaces counts as missing. The exception carries a text for the user, which
// take_context shows.
MaintenanceContext maintenance_context(const Json& profile, const std::string& printer_ip) {
  MaintenanceContext context{trimmed_member(profile, "printer_id"), trimmed_member(profile, "machine_code"),
                             strip_unicode_space(printer_ip)};
  if (context.printer_id.empty() || context.machine_code.empty() || context.printer_ip.empty())
    throw MachineCenterError("Load a valid machine profile and enter the printer IP before address-book maintenance.");
  return context;
}

// What an installed-printer worker hands back: a service answer or the failure text.
struct AddressBookController::Answer {
  Json result;
  // Set when the worker failed, and result is then still null; finish_installed therefore looks
  // here first.
  std::optional<std::string> error;
};

// The host, the cards and the dialogs are held by reference and must outlive the controller.
// Posted callbacks use the controller itself, so it must still exist when the UI thread runs them.
AddressBookController::AddressBookController(SetupRunHost& host, InstalledPrintersController& cards,
                                             AddressBookDialogs& dialogs, std::shared_ptr<const ServiceFacade> facade,
                                             std::shared_ptr<UiThread> ui, std::shared_ptr<WorkerLauncher> workers)
    : host_(host),
      cards_(cards),
      dialogs_(dialogs),
      facade_(std::move(facade)),
      ui_(std::move(ui)),
      workers_(std::move(workers)) {}

// The listener is called on every change request, even when the flag already had that value.
void AddressBookController::set_maintenance(bool enabled) {
  maintenance_enabled_ = enabled;
  if (listener_) listener_();
}

void AddressBookController::show(const std::string& text, Tone tone, std::optional<BubbleKind> bubble) {
  host_.status_update(text, tone);
  // The status line is updated in either mode; a bubble needs both a kind and advanced mode.
  if (bubble && host_.advanced_mode()) host_.add_bubble(*bubble, text);
}

// ---------------------------------------------------------------- installed printers

void AddressBookController::on_installed_address_book(const std::string& printer_name) {
  if (host_.running() || host_.fetching()) {
    cards_.set_card_status(printer_name, WAIT_MESSAGE, Tone::orange);
    return;
  }
  const std::optional<std::string> choice = dialogs_.choose_action(printer_name);
  // Restore cannot be chosen here: it is reached from finish_installed, once a listed backup has
  // been picked and confirmed.
  if (!choice || (*choice != "upload" && *choice != "list")) return;
  run_installed_operation(printer_name, *choice, "", "");
}

void AddressBookController::run_installed_operation(const std::string& printer_name, const std::string& operation,
                                                    const std::string& setup_code, const std::string& version_id) {
  // Checked again although the entry point did so, because other work may have started while the
  // action dialog, the setup-code prompt or the restore question was open.
  if (host_.running() || host_.fetching()) {
    cards_.set_card_status(printer_name, WAIT_MESSAGE, Tone::orange);
    return;
  }
  host_.set_running(true);
  set_maintenance(false);
  cards_.set_card_status(printer_name, std::string(progress_text(operation)) + " for " + printer_name + "...",
                         Tone::typing);
  // The worker gets its own shared copies, so it does not read the controller's members from
  // another thread.
  auto facade = facade_;
  auto ui = ui_;
  try {
    workers_->start("QuorvanAddressBook", [this, facade, ui, printer_name, operation, setup_code, version_id] {
      auto answer = std::make_shared<Answer>();
      try {
        Json result = facade->installed_address_book(printer_name, operation, setup_code, version_id, std::nullopt,
                                                     ADDRESS_BOOK_SECONDS);
        // The first answer is passed on, not requested again; gathering continues from its cursor.
        if (operation == "list") result = gather_installed_versions(*facade, printer_name, setup_code, result);
        answer->result = std::move(result);
      } catch (...) {
        log_window_warning("Installed printer address-book operation failed.");
        // The card shows this fixed text and not the exception's own, unlike the advanced panel,
        // which appends the failure text to its message.
        answer->error = ADDRESS_BOOK_OPERATION_FAILED;
      }
      ui->post([this, printer_name, operation, setup_code, version_id, answer] {
        finish_installed(printer_name, operation, setup_code, version_id, answer);
      });
    });
  } catch (...) {
    log_window_warning("Installed printer address-book operation failed.");
    // When the worker could not be started, finish_installed will not be called, so the flags are
    // released here.
    host_.set_running(false);
    set_maintenance(true);
    cards_.set_card_status(printer_name, ADDRESS_BOOK_OPERATION_FAILED, Tone::red);
  }
}

void AddressBookController::finish_installed(const std::string& printer_name, const std::string& operation,
                                             const std::string& setup_code, const std::string& version_id,
                                             const std::shared_ptr<Answer>& answer) {
  // Released before anything else, because the restore and the setup-code retry below go through
  // run_installed_operation, which refuses to start while the host is running.
  host_.set_running(false);
  set_maintenance(true);
  if (answer->error) {
    cards_.set_card_status(printer_name, *answer->error, Tone::red);
    return;
  }
  const Json& result = answer->result;
  if (is_needs_setup_code(result)) {
    const std::string message = text_member(result, "message");
    cards_.set_card_status(printer_name, message, Tone::orange);
    ask_setup_code(printer_name, operation, version_id, message);
    return;
  }
  if (operation == "list") {
    // An answer without items becomes an empty selection and ends in the message that no backups
    // are available.
    const AddressBookVersionSelection selection(result.is_object() && result.contains("items") ? result["items"]
                                                                                               : Json::array());
    if (selection.versions().empty()) {
      cards_.set_card_status(printer_name, "No address-book backups are available on the web for this printer.",
                             Tone::orange);
      return;
    }
    const std::optional<std::int64_t> chosen = dialogs_.choose_version(selection);
    if (!chosen) return;
    const std::string id = std::to_string(*chosen);
    if (!dialogs_.ask_yes_no("Restore address book", "Restore backup " + id + " to " + printer_name +
                                                         "?\n\nThis will replace the printer's current address book."))
      return;
    // Uses the setup code that the listing was made with, so the user is not asked for it a second
    // time.
    run_installed_operation(printer_name, "restore", setup_code, id);
    return;
  }
  cards_.set_card_status(printer_name, printer_name + ": " + text_member(result, "message"), Tone::green);
}

// Repeats the interrupted operation with the code the user types. The operation and version_id are
// passed through unchanged, so a restore goes on with the backup already chosen. Only an accepted
// code or a cancelled dialog ends the loop; an answer such as "12a456" brings the prompt back with
// a hint in place of the service's message.
void AddressBookController::ask_setup_code(const std::string& printer_name, const std::string& operation,
                                           const std::string& version_id, const std::string& message) {
  std::string prompt = message + "\n\nPrinter: " + printer_name;
  for (;;) {
    const std::optional<std::string> typed = dialogs_.ask_text("Address book setup code", prompt);
    if (!typed) {
      cards_.set_card_status(printer_name, "Address-book operation cancelled.", Tone::secondary);
      return;
    }
    if (const std::optional<std::string> code = accepted_setup_code(*typed)) {
      run_installed_operation(printer_name, operation, *code, version_id);
      return;
    }
    prompt = "Enter a 6-digit setup code.\n\nPrinter: " + printer_name;
  }
}

// ---------------------------------------------------------------- advanced panel

std::optional<MaintenanceContext> AddressBookController::take_context() {
  try {
    return maintenance_context(host_.machine_profile(), host_.printer_address());
  } catch (const MachineCenterError& failure) {
    host_.status_update(failure.user_message(), Tone::orange);
    return std::nullopt;
  }
}

void AddressBookController::on_backup_address_book() {
  if (host_.running()) {
    host_.status_update("Another printer operation is already running. Wait for it to finish before backing up.",
                        Tone::orange);
    return;
  }
  const std::optional<MaintenanceContext> context = take_context();
  if (!context) return;
  host_.set_running(true);
  set_maintenance(false);
  show("Backing up the address book from " + context->printer_ip + "...", Tone::typing, BubbleKind::step);
  auto facade = facade_;
  auto ui = ui_;
  // Ends the operation for both outcomes: posted by the worker, or called directly when the worker
  // could not be started. A name means success; without one, error holds the reason.
  auto finish = [this](std::optional<std::string> name, std::string error) {
    if (name) {
      const std::string text = "Address book: " + *name + " uploaded to Machine Center.";
      host_.set_address_book_status(text);
      show(text, Tone::green, BubbleKind::success);
    } else {
      show("Address-book backup failed: " + error, Tone::red, BubbleKind::error);
    }
    host_.set_running(false);
    set_maintenance(true);
  };
  try {
    workers_->start("QuorvanAddressBookBackup", [facade, ui, finish, context = *context] {
      std::optional<std::string> name;
      std::string error;
      try {
        const Json result = facade->backup_address_book(context.printer_id, context.machine_code, ADDRESS_BOOK_SECONDS);
        name = text_member(result, "original_filename");
        // The name shown falls back from the file name to the service's message and then to a
        // fixed text, so the success line is never left with a gap.
        if (name->empty()) name = text_member(result, "message");
        if (name->empty()) name = "address-book backup";
      } catch (...) {
        error = current_failure_text();
        // The name may already have been set when the exception came, and finish would take it for
        // a success.
        name.reset();
      }
      ui->post([finish, name, error] { finish(name, error); });
    });
  } catch (...) {
    finish(std::nullopt, current_failure_text());
  }
}

void AddressBookController::on_restore_address_book() {
  if (host_.running()) {
    host_.status_update("Another printer operation is already running. Wait for it to finish before restoring.",
                        Tone::orange);
    return;
  }
  const std::optional<MaintenanceContext> context = take_context();
  if (!context) return;
  // Listing does not set the running flag, so other printer work can start meanwhile; this is why
  // the flag is tested again before the restore.
  set_maintenance(false);
  host_.status_update("Loading address-book backups...", Tone::typing);
  auto facade = facade_;
  auto ui = ui_;
  // The context is captured by value: the restore goes to the printer whose backups were listed,
  // even if the profile or the address field changes while they load.
  auto loaded = [this, context = *context](std::optional<Json> items, std::string error) {
    set_maintenance(true);
    if (!items) {
      host_.status_update("Could not load backups: " + error, Tone::red);
      return;
    }
    const AddressBookVersionSelection selection(*items);
    const std::optional<std::int64_t> chosen = dialogs_.choose_version(selection);
    if (!chosen) return;
    const std::optional<std::string> typed = dialogs_.ask_text(
        "Confirm Restore", "Type " + context.machine_code + " to restore to " + context.printer_ip + ":");
    // The typed text must match exactly, including case and spaces. The code itself was trimmed
    // when the context was built, so "A1 " does not confirm "A1".
    if (!typed || *typed != context.machine_code) return;
    // The listing and the two dialogs leave time for another operation to start, and
    // restore_version does not check for one itself.
    if (host_.running()) {
      host_.status_update("Another printer operation is already running. Wait for it to finish before restoring.",
                          Tone::orange);
      return;
    }
    restore_version(context, *chosen);
  };
  try {
    workers_->start("QuorvanAddressBookVersions", [facade, ui, loaded, printer_id = context->printer_id] {
      std::optional<Json> items;
      std::string error;
      try {
        items = load_address_book_versions(*facade, printer_id);
      } catch (...) {
        error = current_failure_text();
        items.reset();
      }
      ui->post([loaded, items, error] { loaded(items, error); });
    });
  } catch (...) {
    loaded(std::nullopt, current_failure_text());
  }
}

// Expects the caller to have obtained the confirmation and to have found the host idle; it sets
// the running flag without looking at it.
void AddressBookController::restore_version(const MaintenanceContext& context, std::int64_t id) {
  const std::string version = std::to_string(id);
  host_.set_running(true);
  set_maintenance(false);
  show("Restoring address book version " + version + " to " + context.printer_ip + "...", Tone::typing,
       BubbleKind::step);
  auto facade = facade_;
  auto ui = ui_;
  auto finish = [this, version](bool restored, std::string error) {
    if (restored) {
      const std::string text = "Address book: restored version " + version + ".";
      host_.set_address_book_status(text);
      show(text, Tone::green, BubbleKind::success);
    } else {
      show("Address-book restore failed: " + error, Tone::red, BubbleKind::error);
    }
    host_.set_running(false);
    set_maintenance(true);
  };
  try {
    workers_->start("QuorvanAddressBookRestore", [facade, ui, finish, context, version] {
      bool restored = false;
      std::string error;
      try {
        facade->restore_address_book_version(context.printer_id, context.machine_code, version, ADDRESS_BOOK_SECONDS);
        // Reached when the call returned without an exception, which is what counts as success
        // here; the answer is not read.
        restored = true;
      } catch (...) {
        error = current_failure_text();
      }
      ui->post([finish, restored, error] { finish(restored, error); });
    });
  } catch (...) {
    // Called directly because no worker will post a result; this also releases both flags.
    finish(false, current_failure_text());
  }
}

}  // namespace quorvan
