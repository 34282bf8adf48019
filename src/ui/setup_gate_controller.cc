/*
 * Drives the setup window through its stages: a setup code is entered, the matching machine
 * profile is fetched and shown, and confirming it makes printer setup ready. The window's state
 * sits in model_; methods change it and then call refresh(), which hands the whole model to the
 * view. Slow work, the profile fetch and the network scan, runs on workers that touch no
 * controller state and send their results back through Poster. start() is called once the
 * collaborators are in place, and the destructor closes the Poster so that late results are
 * dropped. Simple mode reports through the status and result texts, advanced mode through the chat
 * and the typing line.
 */
#include "ui/setup_gate_controller.h"

#include <mutex>
#include <utility>

#include "core/automation/default_printer_name.h"
#include "core/machine_center/machine_center_urls.h"
#include "core/machine_center/machine_profile.h"
#include "core/automation/printer_config_schema.h"
#include "core/scanner/ip_range.h"
#include "core/scanner/network_scan.h"
#include "core/automation/setup_window_checks.h"
#include "core/unicode_text.h"
#include "ui/device_picker_model.h"
#include "ui/setup_window_scan_settings.h"
#include "ui/setup_window_sizing.h"
#include "ui/setup_window_texts.h"

namespace quorvan {

using namespace setup_colours;

// Posts to the UI thread until the controller is gone: tasks posted earlier that run later are
// dropped, and workers that finish after the window closed post nothing.
struct SetupGateController::Poster : std::enable_shared_from_this<Poster> {
  explicit Poster(UiThread* ui) : ui_(ui) {}

  // The lock is held across ui_->post(), so close() cannot return while a post is still using ui_.
  // This requires a UiThread that queues the task: running it inside post() would make guarded()
  // lock the same non-recursive mutex again.
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ui_) ui_->post(guarded(std::move(task)));
  }
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ui_) ui_->post_after(delay, guarded(std::move(task)));
  }
  bool open() {
    std::lock_guard lock(mutex_);
    return ui_ != nullptr;
  }
  // Waits for a post in progress, then turns later ones into no-ops. Tasks already queued find
  // open() false when their turn comes.
  void close() {
    std::lock_guard lock(mutex_);
    ui_ = nullptr;
  }

 private:
  // Tasks capture the controller as a raw pointer, so the check at run time is what keeps them
  // from using a destroyed one. The captured shared_ptr keeps the Poster itself alive for that
  // check, which is why a Poster must be created by make_shared. The lock is released before the
  // task runs, so a task may post again; in turn, the controller has to be destroyed on the thread
  // that runs the tasks.
  std::function<void()> guarded(std::function<void()> task) {
    return [self = shared_from_this(), task = std::move(task)] {
      if (self->open()) task();
    };
  }
  std::mutex mutex_;
  // Null once closed; read and written under mutex_.
  UiThread* ui_;
};

// What a scan worker hands to finish_scan(). When `error` is set, the devices are not looked at.
struct SetupGateController::ScanOutcome {
  std::vector<PrinterDevice> devices;
  std::optional<std::string> error;
};

namespace {

// Setup codes are stored and compared in this form, so blanks around a code do not make it a
// different one.
std::string trimmed(std::string_view text) { return strip_unicode_space(text); }

// Adds to validate_setup_code() that each byte is one of 0 to 9. Digits from other scripts are
// several bytes outside that range in UTF-8 and are refused here.
bool is_ascii_setup_code(const std::string& code) {
  if (!validate_setup_code(code)) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string or_question_mark(const std::string& text) { return text.empty() ? "?" : text; }

// Empty brand and model show as question marks, so a device known only by address still gives a
// readable line such as "? ?" followed by its IP and method.
std::string device_line(const PrinterDevice& device) {
  return or_question_mark(device.brand) + " " + or_question_mark(device.model) + "  \u00b7  IP: " + device.ip +
         "  \u00b7  " + device.method;
}

bool is_supported(const PrinterDevice& device) { return device_support(device.brand) == DeviceSupport::supported; }

}  // namespace

// poster_ is built from with_.ui, so with_ must be declared before poster_ in the class.
// Collaborators left empty get the real scanner, address lookup and logger, while those supplied
// are kept.
SetupGateController::SetupGateController(SetupGateCollaborators collaborators)
    : with_(std::move(collaborators)), poster_(std::make_shared<Poster>(with_.ui)) {
  if (!with_.scanner)
    with_.scanner = [](const std::string& range, double timeout) { return scan_network_for_printers(range, timeout); };
  if (!with_.local_address) with_.local_address = [] { return get_local_ip(); };
  if (!with_.logger) with_.logger = &logger();
  model_.machine_center_url = with_.machine_center_url;
  model_.scan_destination_name = with_.scan_destination_name.value_or(default_scan_destination_name());
}

// Closing comes before the members are destroyed, so queued tasks and unfinished workers that
// still hold `this` no longer run anything on it.
SetupGateController::~SetupGateController() { poster_->close(); }

// Reads the stored profile on the calling thread and goes on without one if that fails, so the
// window still opens. The later steps depend on the order: the profile is applied first, then
// simple mode is entered, which replaces any status text set on the way with "Ready".
void SetupGateController::start() {
  Json stored = Json::object();
  bool read_failed = false;
  try {
    stored = with_.facade->read_machine_profile(2.0);
  } catch (const std::exception&) {
    read_failed = true;
    model_.machine_profile_warning = PROFILE_UNAVAILABLE_WARNING;
  }
  model_.stage = GateStage::code;
  // An empty object means that nothing is stored and is skipped, since applying it would put a
  // validation message in front of the user. The current field text is recorded as the profile's
  // code, so that confirm_profile() finds the two equal.
  if (!read_failed && !(stored.is_object() && stored.empty())) apply_profile(stored, false, trimmed(model_.setup_code));

  // The logger may outlive the controller, so the callback holds the Poster weakly. `this` is used
  // only inside the posted task, which the Poster drops after closing; posting also moves messages
  // logged on other threads to the UI thread.
  std::weak_ptr<Poster> weak = poster_;
  with_.logger->add_callback([weak, this](const std::string& message, const std::string& kind) {
    if (auto poster = weak.lock()) poster->post([this, message, kind] { handle_log_message(message, kind); });
  });
  if (read_failed) {
    model_.machine_summary = model_.machine_profile_warning;
    model_.address_book_status = ADDRESS_BOOK_NOT_LOADED;
  }

  model_.vendor = normalize_vendor(model_.vendor);
  enter_simple_mode();

  // Checks the stage when it runs, so the prompt does not cover the status of a profile that was
  // loaded in the meantime.
  auto prompt = [this] {
    if (model_.stage == GateStage::code) show_status("Enter your setup code to get started.", TEXT_PRIMARY);
  };
  // The prompt appears 400 ms after the start and again 600 ms later, at about 1000 ms.
  poster_->post_after(std::chrono::milliseconds(400), [this, prompt] {
    prompt();
    poster_->post_after(std::chrono::milliseconds(600), prompt);
  });
  // Posted rather than called, so it runs after start() has returned.
  if (with_.startup_refresh) poster_->post(with_.startup_refresh);
}

void SetupGateController::refresh() { with_.view->render(model_); }

// ---- Fields ---------------------------------------------------------------------------------

void SetupGateController::edit_setup_code(const std::string& text) {
  // Once a profile is recorded, changing the code discards it together with its confirmation. With
  // "1234" loaded, typing "1234 " changes nothing because the trimmed text is equal, but "12345"
  // resets the gate. Before any profile is recorded there is nothing to discard, and a printer
  // address typed by hand is kept.
  model_.setup_code = text;
  bool profile_recorded = model_.has_profile() || model_.loaded_setup_code.has_value();
  if (profile_recorded && (!model_.loaded_setup_code || trimmed(text) != *model_.loaded_setup_code)) reset_gate(true);
  refresh();
}

// These edits store the raw text without checking or rendering it. The address and names are
// checked in confirm_and_set_up(), the scan settings in scan_network().
void SetupGateController::edit_printer_ip(const std::string& text) { model_.printer_ip = text; }
void SetupGateController::edit_printer_name(const std::string& text) { model_.printer_name = text; }
void SetupGateController::edit_scan_destination_name(const std::string& text) { model_.scan_destination_name = text; }
void SetupGateController::edit_scan_range(const std::string& text) { model_.scan_range_text = text; }
void SetupGateController::edit_scan_timeout(const std::string& text) { model_.scan_timeout_text = text; }

void SetupGateController::set_restore_requested(bool requested) {
  // A restore can be requested only while its box is visible; display_stage() withdraws the
  // request when the box goes away.
  model_.restore_requested = requested && model_.restore_box_visible;
  refresh();
}

// Unlike edit_printer_ip(), this renders, so an address set by other code appears in the field.
void SetupGateController::set_printer_ip(const std::string& ip) {
  model_.printer_ip = ip;
  refresh();
}

std::string SetupGateController::printer_ip() const { return trimmed(model_.printer_ip); }
std::string SetupGateController::scan_destination_name() const { return trimmed(model_.scan_destination_name); }

// ---- Profile gate ---------------------------------------------------------------------------

void SetupGateController::reset_gate(bool clear_profile) {
  // With clear_profile false the profile itself stays, but its loaded code is still forgotten, so
  // confirm_profile() asks for a reload. The setup code field is left alone because this also runs
  // while the user is typing in it. Rendering is left to the caller.
  if (clear_profile) model_.machine_profile = Json::object();
  model_.profile_confirmed = false;
  model_.loaded_setup_code.reset();
  model_.printer_ip.clear();
  model_.detected_brand.clear();
  model_.detected_model.clear();
  model_.restore_requested = false;
  model_.machine_summary = NO_PROFILE_SUMMARY;
  model_.machine_details.clear();
  model_.profile_details.clear();
  model_.saved_book_line.clear();
  model_.address_book_status = ADDRESS_BOOK_NOT_LOADED;
  model_.stage = GateStage::code;
  display_stage();
}

// Takes over a profile or, if it is invalid, empties the profile and shows the reason. The invalid
// path does not change the stage: both callers have already put it at `code`. `announce` controls
// only the messages for a valid profile; a rejection is shown either way.
void SetupGateController::apply_profile(const Json& profile, bool announce, const std::string& code) {
  auto [valid, reason] = validate_machine_profile(profile);
  if (!valid) {
    model_.machine_profile = Json::object();
    model_.profile_confirmed = false;
    model_.machine_summary = reason;
    model_.machine_details.clear();
    model_.profile_details.clear();
    model_.saved_book_line.clear();
    model_.address_book_status = ADDRESS_BOOK_NOT_LOADED;
    display_stage();
    show_status(reason, ACCENT_ORANGE);
    return;
  }
  model_.machine_profile = profile;
  model_.printer_name = default_printer_name(profile_text(profile, "machine_model"), profile_text(profile, "machine_code"));
  // Ties the profile to its code. edit_setup_code(), confirm_profile() and scan_network() compare
  // the field with this value.
  model_.loaded_setup_code = code;
  model_.profile_confirmed = false;
  model_.restore_requested = false;
  model_.stage = GateStage::profile;

  model_.printer_ip = profile_text(profile, "ip_address");
  std::string vendor_text = profile_text(profile, "vendor");
  // Vendor, model and URL are overwritten only by usable values. A vendor that is not supported
  // still shows up in detected_brand, while model_.vendor keeps its previous choice.
  if (std::string vendor = supported_vendor_of(vendor_text); !vendor.empty()) model_.vendor = vendor;
  if (!vendor_text.empty()) model_.detected_brand = vendor_text;
  if (std::string model = profile_text(profile, "machine_model"); !model.empty()) model_.detected_model = model;
  if (std::string url = profile_text(profile, "backend_base_url"); !url.empty()) model_.machine_center_url = url;

  model_.machine_summary = machine_summary_text(profile);
  model_.machine_details = machine_details_text(profile);
  model_.profile_details = profile_details_text(profile);
  model_.saved_book_line = has_saved_address_book(profile) ? "Saved address book available" : "";
  model_.address_book_status = address_book_status_text(profile);
  display_stage();

  if (!announce) return;
  // A profile may come without a printer address; the user is then asked to type one or scan for
  // it, in place of the success message.
  if (!model_.printer_ip.empty()) {
    std::string text = "Loaded machine profile: " + model_.machine_summary;
    show_status(text, ACCENT_GREEN);
    if (advanced()) post_message(text, "success");
  } else {
    std::string text = "Enter the printer IP address below, or select Scan network to find a printer.";
    show_status(text, ACCENT_ORANGE);
    if (advanced()) post_message(text, "warn");
  }
  if (advanced()) post_message(model_.address_book_status, "info");
}

// Starts a fetch unless setup or another fetch is running. The code is checked before the gate is
// reset, so a mistyped code does not cost the user the profile already loaded.
void SetupGateController::fetch_profile() {
  if (model_.running || model_.fetching_machine) return;
  const std::string code = trimmed(model_.setup_code);
  if (!is_ascii_setup_code(code)) {
    warn(BAD_SETUP_CODE_MESSAGE, BAD_SETUP_CODE_MESSAGE);
    refresh();
    return;
  }
  reset_gate(true);
  // Blocks a second fetch until finish_fetch() runs, so each way out from here on has to end
  // there.
  model_.fetching_machine = true;
  show_status("Fetching machine profile...", TYPING_COL);
  if (advanced()) post_message("Fetching Machine Center profile for setup code " + code + ".", "step");
  refresh();

  // The worker uses its own copies of these pointers. It captures `this` just to pass it on to the
  // posted tasks, because the controller may be gone by the time the call returns.
  auto facade = with_.facade;
  auto poster = poster_;
  try {
    with_.workers->start("machine-profile-fetch", [facade, poster, code, this] {
      try {
        Json profile = facade->sync_machine_profile(code, 30.0);
        // The profile belongs to the code it was fetched with, even if the field changed since:
        // confirming then asks for a reload.
        poster->post([this, code, profile = std::move(profile)] {
          apply_profile(profile, true, code);
          // After a rejected profile has_profile() is false, so the reason given by
          // apply_profile() is not followed by a success text.
          if (!advanced() && model_.has_profile())
            set_result("Loaded Machine Center profile: " + model_.machine_summary, ACCENT_GREEN,
                       model_.address_book_status);
          finish_fetch();
        });
      } catch (const ServiceIpcError& error) {
        // The message is copied into a string because the exception object is gone by the time the
        // task runs. Service errors show their own text; other failures get the general one below.
        poster->post([this, message = std::string(error.what())] {
          fetch_error(message);
          finish_fetch();
        });
      } catch (...) {
        poster->post([this] {
          fetch_error(FETCH_FAILED_MESSAGE);
          finish_fetch();
        });
      }
    });
  } catch (const std::exception&) {
    // Reached when the worker could not be started. No task will be posted then, so the failure is
    // reported and the fetch ended right here.
    fetch_error(FETCH_FAILED_MESSAGE);
    finish_fetch();
  }
}

// Advanced mode puts the error in the chat, simple mode in the result text, besides the status
// line that both get.
void SetupGateController::fetch_error(const std::string& message) {
  show_status(message, ACCENT_RED);
  if (advanced()) post_message(message, "error");
  else set_result(message, ACCENT_RED);
}

void SetupGateController::finish_fetch() {
  model_.fetching_machine = false;
  refresh();
}

// Requires a valid profile that was loaded for the code now in the field. The comparison matters
// when the field changes during a fetch: if 1111 is being fetched and the user types 2222, the
// profile arrives tied to 1111 and confirming asks for a reload. A refusal leaves the stage
// unchanged.
bool SetupGateController::confirm_profile() {
  if (model_.running) return false;
  auto [valid, reason] = validate_machine_profile(model_.machine_profile);
  if (!valid) {
    show_status(reason, ACCENT_ORANGE);
    return false;
  }
  if (!model_.loaded_setup_code || trimmed(model_.setup_code) != *model_.loaded_setup_code) {
    show_status("Reload the setup code before confirming this machine profile.", ACCENT_ORANGE);
    return false;
  }
  model_.profile_confirmed = true;
  model_.stage = GateStage::ready;
  display_stage();
  show_status("Machine profile confirmed. Printer setup is ready.", ACCENT_GREEN);
  return true;
}

// The address and both names are checked before confirm_profile(), so a bad field does not move
// the gate to `ready`. start_setup runs only after a successful confirmation.
void SetupGateController::confirm_and_set_up() {
  if (model_.running) return;
  if (!validate_printer_ip(model_.printer_ip).first || !validate_address_book_name(model_.scan_destination_name).first) {
    show_status("Enter a valid printer IP address and scan destination name.", ACCENT_ORANGE);
    return;
  }
  try {
    validate_printer_name(Json(model_.printer_name));
  } catch (const ValueError& error) {
    show_status(error.what(), ACCENT_ORANGE);
    return;
  }
  if (!confirm_profile()) return;
  if (with_.start_setup) with_.start_setup();
}

void SetupGateController::go_to_stage(GateStage stage) {
  // Only a confirmation reaches "ready"; "profile" needs a profile to show.
  if (model_.running || stage == GateStage::ready) return;
  if (stage == GateStage::profile && !model_.has_profile()) return;
  model_.stage = stage;
  // Moving between stages withdraws the confirmation, so `ready` must be earned again. The loaded
  // code stays, so going back to the code and forward again needs no new fetch as long as the code
  // is unchanged.
  model_.profile_confirmed = false;
  display_stage();
  refresh();
}

// Works out the restore box from the stage and the profile, and drops a request whose box is
// hidden, so an unseen choice cannot take effect. It tells the view about the stage but does not
// render the model; that takes a refresh().
void SetupGateController::display_stage() {
  model_.restore_box_visible = model_.stage != GateStage::code && has_saved_address_book(model_.machine_profile);
  if (!model_.restore_box_visible) model_.restore_requested = false;
  with_.view->stage_shown(model_.stage, model_.mode);
}

// Returns to an empty code stage for another printer. It is ignored during a setup or fetch, whose
// results would otherwise land in the cleared form. Focus is set last, after the tab and the empty
// field are shown.
void SetupGateController::on_add_printer() {
  if (model_.running || model_.fetching_machine) return;
  with_.view->select_tab(SETUP_TAB);
  reset_gate(true);
  model_.setup_code.clear();
  set_result("", TEXT_PRIMARY);
  refresh();
  with_.view->focus_setup_code_entry();
}

void SetupGateController::show_installed_printers() { with_.view->select_tab(INSTALLED_PRINTERS_TAB); }

void SetupGateController::request_setup() {
  if (!model_.running && with_.start_setup) with_.start_setup();
}

void SetupGateController::tab_selected(const std::string& name) {
  if (with_.tab_selected) with_.tab_selected(name);
}

// ---- Network scan ---------------------------------------------------------------------------

void SetupGateController::warn(const std::string& text, const std::string& bubble) {
  // `text` goes to the status and `bubble` to the chat, where advanced mode can give more detail,
  // such as the range that was refused.
  show_status(text, ACCENT_ORANGE);
  if (advanced()) post_message(bubble, "warn");
}

void SetupGateController::scan_network() {
  if (model_.running || model_.scanning) return;
  // A scan needs a profile that matches the code in the field, the same condition that
  // confirm_profile() applies, but it does not need the confirmation.
  if (!model_.has_profile() || !model_.loaded_setup_code || trimmed(model_.setup_code) != *model_.loaded_setup_code) {
    warn("Load the Machine Center profile before scanning for printers.",
         "Load the Machine Center profile before scanning for printers.");
    refresh();
    return;
  }
  std::string range;
  // Simple mode uses the fixed timeout and an empty range; the advanced fields are not read, even
  // if they were filled in earlier.
  double timeout = SIMPLE_SCAN_TIMEOUT;
  if (advanced()) {
    timeout = advanced_scan_timeout(model_.scan_timeout_text);
    if (auto given = advanced_scan_range(model_.scan_range_text)) {
      // Parsing serves only as a check here: the scanner receives the text itself. If no range was
      // given, `range` stays empty and the message below speaks of the local subnet.
      if (parse_ip_range(*given).empty()) {
        warn("Invalid scan range. Use 192.168.1.1-254 or 192.168.1.0/24.", "Invalid scan range: " + *given);
        refresh();
        return;
      }
      range = *given;
    }
  }
  // Set after the checks, so a refused scan does not block the next one. finish_scan() clears it.
  model_.scanning = true;
  show_status("Scanning network for printers\u2026", TYPING_COL);
  if (advanced()) {
    if (!range.empty())
      post_message("Scanning range: " + range + "  (timeout=" + format_scan_timeout(timeout) + "s)", "debug");
    else
      post_message("Starting a bounded network scan on your local subnet. This may take 15-30 seconds.", "info");
  }
  refresh();

  auto scanner = with_.scanner;
  auto poster = poster_;
  // advanced() is evaluated when the scan finishes, on the UI thread, so the messages follow the
  // mode the window is in by then.
  auto finish = [this](ScanOutcome outcome) { finish_scan(outcome, advanced()); };
  try {
    with_.workers->start("network-scan", [scanner, poster, range, timeout, finish] {
      ScanOutcome outcome;
      try {
        outcome.devices = scanner(range, timeout);
      } catch (const std::exception& error) {
        // Failures become part of the outcome instead of escaping from the worker; otherwise
        // finish_scan() would not run and `scanning` would stay set.
        outcome.error = error.what();
      } catch (...) {
        outcome.error = "unexpected error";
      }
      poster->post([finish, outcome = std::move(outcome)] { finish(outcome); });
    });
  } catch (const std::exception& error) {
    finish(ScanOutcome{{}, std::string(error.what())});
  }
}

// Sorts the result into cases. No device gives a warning; a single supported device fills in the
// address, brand, model and vendor; several devices open the picker, even if just one of them is
// supported. A single unsupported device gives a warning and leaves the address as it was.
void SetupGateController::finish_scan(const ScanOutcome& outcome, bool advanced_mode) {
  model_.scanning = false;
  if (outcome.error) {
    std::string text = "Scan failed: " + *outcome.error;
    show_status(text, ACCENT_RED);
    if (advanced_mode) post_message(text, "error");
    refresh();
    return;
  }
  const auto& devices = outcome.devices;
  std::size_t supported = 0;
  for (const auto& device : devices) supported += is_supported(device) ? 1 : 0;

  bool open_picker = false;
  if (devices.empty()) {
    warn("No printers found. Check if the printer is on the same network.", "No printer-like devices were found.");
  } else if (supported == 0) {
    warn("No supported printer found.", "Printers were found, but none were detected as Ricoh or Pantum.");
    if (advanced_mode)
      for (const auto& device : devices) post_message("Unsupported: " + device_line(device), "warn");
    // With two or more devices the user may still pick one, although none is recognised as
    // supported.
    open_picker = devices.size() > 1;
  } else {
    if (advanced_mode)
      for (const auto& device : devices)
        post_message("Found: " + device_line(device), is_supported(device) ? "success" : "warn");
    if (devices.size() == 1) {
      const PrinterDevice& device = devices.front();
      std::string brand = device.brand.empty() ? UNKNOWN_BRAND : device.brand;
      std::string model = device.model.empty() ? UNKNOWN_MODEL : device.model;
      model_.printer_ip = device.ip;
      model_.detected_brand = device.brand;
      model_.detected_model = device.model;
      model_.vendor = supported_vendor_of(device.brand);
      show_status("Found: " + brand + " " + model + " at " + device.ip, ACCENT_GREEN);
      if (advanced_mode)
        post_message("One printer found: " + brand + " " + model + " at " + device.ip + ". IP auto-filled.", "success");
    } else {
      show_status(std::to_string(devices.size()) + " printers found - pick a supported device", ACCENT_BLUE);
      if (advanced_mode)
        post_message(std::to_string(devices.size()) + " printers found. Opening device picker\u2026", "success");
      open_picker = true;
    }
  }
  // Rendered before the picker opens, so the window behind it no longer shows a running scan.
  refresh();
  if (!open_picker) return;

  // The picker may process events while it is open, and the window can be closed and the
  // controller destroyed during that time. The local copy keeps the Poster alive, so the check
  // below reads no member of a destroyed object; nothing may use `this` before it.
  auto alive = poster_;
  std::optional<std::string> picked = with_.view->pick_device(devices);
  if (!alive->open()) return;  // the window closed while the picker was open
  handle_picked_device(picked, devices, advanced());
}

// The address is filled in even when it belongs to an unsupported device. In that case
// detected_brand and detected_model are updated but model_.vendor is not. If several devices share
// the address, the first one is used.
void SetupGateController::handle_picked_device(const std::optional<std::string>& address,
                                               const std::vector<PrinterDevice>& devices, bool advanced_mode) {
  if (!address) {
    warn("Device selection cancelled.", "Device selection cancelled.");
    refresh();
    return;
  }
  model_.printer_ip = *address;
  for (const auto& device : devices) {
    if (device.ip != *address) continue;
    model_.detected_brand = device.brand;
    model_.detected_model = device.model;
    std::string brand = or_question_mark(device.brand);
    std::string model = or_question_mark(device.model);
    if (is_supported(device)) {
      model_.vendor = supported_vendor_of(device.brand);
      show_status("Selected supported device: " + brand + " " + model + " at " + device.ip, ACCENT_GREEN);
      if (advanced_mode)
        post_message("Selected supported device: " + brand + " " + model + " at " + device.ip +
                         ". IP filled - ready to configure.",
                     "success");
    } else {
      show_status("Selected device is not confirmed supported: " + brand + " " + model, ACCENT_ORANGE);
      if (advanced_mode)
        post_message("Selected " + brand + " " + model + " at " + device.ip +
                         ". Setup will stop unless preflight verifies a supported printer.",
                     "warn");
    }
    break;
  }
  refresh();
}

// ---- Modes ----------------------------------------------------------------------------------

void SetupGateController::apply_mode_size() {
  // The preferred size is fitted between the mode's minimum and the screen by clamp_window_size().
  bool simple = model_.mode == WindowMode::simple;
  with_.view->apply_window_size(clamp_window_size(simple ? SIMPLE_PREFERRED_SIZE : ADVANCED_PREFERRED_SIZE,
                                                  simple ? SIMPLE_MINIMUM_SIZE : ADVANCED_MINIMUM_SIZE,
                                                  with_.view->screen_size()));
}

void SetupGateController::enter_simple_mode() {
  // The mode is set first because the size, the stage display and show_status() depend on it. In
  // advanced mode the "Ready" below would go to the typing line instead.
  model_.mode = WindowMode::simple;
  apply_mode_size();
  display_stage();
  show_status("Ready", TEXT_PRIMARY);
  set_result("", TEXT_PRIMARY);
  refresh();
}

void SetupGateController::enter_advanced_mode() {
  model_.mode = WindowMode::advanced;
  apply_mode_size();
  display_stage();
  // The two hints come 100 ms and about 700 ms after switching, and only if the chat is empty, so
  // returning to an existing conversation does not repeat them.
  if (model_.chat.empty()) {
    poster_->post_after(std::chrono::milliseconds(100), [this] {
      post_message("Enter the Machine Center setup code and load the machine profile.", "info");
      poster_->post_after(std::chrono::milliseconds(600), [this] {
        post_message("Confirm the loaded profile before printer setup controls become available.", "info");
      });
    });
  }
  refresh();
}

// Turns the scan settings on and does not turn them off again. Advanced mode is entered first if
// needed. When no range can be derived from the local address, the earlier hint stays.
void SetupGateController::toggle_advanced_scan() {
  if (!advanced()) enter_advanced_mode();
  model_.advanced_scan = true;
  post_message(model_.stage == GateStage::ready
                   ? "Advanced scan settings are visible in the left panel."
                   : "Advanced scan settings will be available after the machine profile is confirmed.",
               "debug");
  if (auto hint = detected_range_hint(with_.local_address())) model_.detected_range_hint = *hint;
  refresh();
}

void SetupGateController::reset_scan_defaults() {
  model_.scan_range_text = DEFAULT_IP_RANGE;
  model_.scan_timeout_text = DEFAULT_TIMEOUT;
  // post_message() also renders, which brings the restored defaults into the fields.
  post_message("Debug settings reset to defaults.", "debug");
}

void SetupGateController::clear_chat() {
  model_.chat.clear();
  refresh();
}

// ---- Status, result, messages ---------------------------------------------------------------

void SetupGateController::status_update(const std::string& text, const std::string& colour,
                                        const std::string& dot_colour) {
  // Goes through the Poster, so workers may call it; show_status() itself changes the model
  // directly and belongs on the UI thread.
  poster_->post([this, text, colour, dot_colour] { show_status(text, colour, dot_colour); });
}

void SetupGateController::show_status(const std::string& text, const std::string& colour,
                                      const std::string& dot_colour) {
  // In advanced mode the text becomes the typing line and the colours are not used; model_.status
  // keeps what simple mode last showed.
  if (advanced()) {
    show_typing(text);
    return;
  }
  // The dot takes the text's colour unless it is given one of its own.
  model_.status = {text, colour, dot_colour.empty() ? colour : dot_colour};
  model_.footer_text = footer_text_for_status(text);
  refresh();
}

// A text starting with a check mark gets the heading "Setup complete", other text "Setup needs
// attention". An empty text clears the result but leaves the heading as it was. The summary is
// visible only when it has content.
void SetupGateController::set_result(const std::string& text, const std::string& colour, const std::string& summary) {
  model_.result = {text, colour};
  if (!text.empty()) model_.finish_heading = text.starts_with("\u2713") ? "Setup complete" : "Setup needs attention";
  model_.result_summary = summary;
  model_.result_summary_visible = !summary.empty();
  refresh();
}

void SetupGateController::post_message(const std::string& text, const std::string& kind) {
  model_.chat.push_back({text, kind});
  refresh();
}

void SetupGateController::show_typing(const std::string& text) {
  model_.typing_line = "  \u231b " + text;
  refresh();
}

void SetupGateController::hide_typing() {
  model_.typing_line.clear();
  refresh();
}

// Steps count from 1, so step 1 is steps[0]; 0 and numbers beyond PROGRESS_STEPS are ignored. The
// change is posted, which lets a setup worker report its progress from its own thread.
void SetupGateController::set_step(int index, const std::string& state) {
  if (index < 1 || index > static_cast<int>(PROGRESS_STEPS.size())) return;
  poster_->post([this, index, state] {
    model_.steps[static_cast<std::size_t>(index - 1)] = step_state_from_text(state);
    refresh();
  });
}

void SetupGateController::reset_steps() {
  // Takes effect at once, unlike set_step(), so this is to be called on the UI thread.
  model_.steps.fill(StepState::idle);
  refresh();
}

// Runs on the UI thread, posted by the logger callback from start(). The chat keeps the message
// and its kind, while simple mode has a single status line that the next message replaces.
void SetupGateController::handle_log_message(const std::string& message, const std::string& kind) {
  if (advanced()) post_message(strip_error_prefix(message, kind), kind);
  else show_status(status_text_of_message(message, kind), message_kind_colour(kind));
}

}  // namespace quorvan
