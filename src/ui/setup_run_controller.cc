/*
 * Takes a setup request from button press to final status, with slow work on workers and state
 * changes posted back to the UI thread, so the flags here need no lock. A request is checked
 * against the fields, then against a fresh health result, and only then becomes a job. The job
 * works on a copy of the inputs, optionally restores a saved address book, submits the
 * configuration and posts progress, result and a final step in that order. That final step frees
 * the buttons and, for a duplicate name, asks the user and may start another job. Health
 * refreshes, repair and the migration review share the same cached health and report changes
 * through the one listener.
 */
#include "ui/setup_run_controller.h"

#include <exception>

#include "core/automation/setup_window_checks.h"
#include "core/unicode_text.h"
#include "ui/setup_run_log.h"
#include "ui/setup_window_model.h"

namespace quorvan {

namespace {

// Shown alone in the status and result lines; the exception's own text is added only to the
// advanced mode bubble.
constexpr const char* IPC_FAILURE_TEXT =
    "The setup request could not be completed. Open Support Tools to check the service status, then retry setup.";

// A profile that is not an object, a missing key and a value that is not a string all give "", the
// same as blank text. A numeric 42 is therefore treated as absent, not converted.
std::string profile_text(const Json& profile, const char* key) {
  if (!profile.is_object()) return "";
  auto found = profile.find(key);
  if (found == profile.end() || !found->is_string()) return "";
  return strip_unicode_space(found->get<std::string>());
}

}  // namespace

// What the job worker hands back for its last UI step.
struct SetupRunController::JobOutcome {
  // Carried along so the duplicate question names the entry that was submitted, even if the field
  // has been edited since.
  std::string name;
  bool succeeded = false;
  // Set only on an unsuccessful result, so it is never true together with `succeeded`.
  bool duplicate = false;
};

// The host, dialogs and printers are held by reference and must outlive the controller. Posted
// steps hold a plain pointer to the controller, so it must also outlive them; the shared pointers
// only keep the services alive for running workers.
SetupRunController::SetupRunController(SetupRunHost& host, SetupRunDialogs& dialogs,
                                       InstalledPrintersController& printers,
                                       std::shared_ptr<const ServiceFacade> facade, std::shared_ptr<UiThread> ui,
                                       std::shared_ptr<WorkerLauncher> workers,
                                       std::shared_ptr<const SetupRunEnvironment> environment,
                                       SetupRunSettings settings)
    : host_(host),
      dialogs_(dialogs),
      printers_(printers),
      facade_(std::move(facade)),
      ui_(std::move(ui)),
      workers_(std::move(workers)),
      environment_(std::move(environment)),
      settings_(std::move(settings)) {}

// ---------------------------------------------------------------- installation health

void SetupRunController::apply_health(const InstallationHealth& health) {
  health_ = health;
  // Each new health result overwrites this flag, including a value set by show_migration_review or
  // cleared by save_migration_review.
  migration_review_required_ = health.migration_review_required;
  actions_ = installation_actions_for(health);
  const StatusText status = installation_health_status(health);
  host_.status_update(status.text, status.tone);
  changed();
}

void SetupRunController::refresh_installation_health(const std::optional<InstallationHealth>& health) {
  if (health) {
    apply_health(*health);
    return;
  }
  if (health_refreshing_) return;
  health_refreshing_ = true;
  // Read before it is set, so only the first background refresh asks for the tray. A call that
  // brings its own health value has returned above and does not use up that turn.
  const bool first = !tray_check_done_;
  tray_check_done_ = true;
  changed();
  auto ui = ui_;
  auto environment = environment_;
  try {
    workers_->start("QuorvanInstallationHealth", [this, ui, environment, first] {
      std::optional<InstallationHealth> latest;
      try {
        latest = environment->check_health(INSTALLATION_HEALTH_SECONDS);
        if (first) latest = environment->ensure_tray(*latest);
      } catch (const std::exception&) {
        log_window_warning("Could not refresh Quorvan installation health.");
        // check_health may have succeeded before ensure_tray threw; dropping the value makes the
        // UI step report the whole refresh as unavailable.
        latest.reset();
      }
      ui->post([this, latest] {
        // Cleared in the posted step, on the UI thread, so a new refresh can start only once this
        // result is being handled.
        health_refreshing_ = false;
        if (latest) {
          apply_health(*latest);
        } else {
          // The last known health and its actions stay in place; only the status line changes.
          // apply_health notifies the listener itself, so this branch has to do it separately.
          host_.status_update("Installation health is unavailable. Refresh shortly.", Tone::orange);
          changed();
        }
      });
    });
  } catch (const std::exception&) {
    // No worker started, so no posted step will clear the flag; left set, it would block later
    // background refreshes.
    health_refreshing_ = false;
    changed();
  }
}

void SetupRunController::recheck(const std::string& action) {
  host_.status_update(action + " requested; checking installation health\u2026", Tone::blue);
  refresh_installation_health();
}

void SetupRunController::repair_installation() {
  // The request waits for the prompt and the reinstall, so it runs on a worker.
  if (repair_running_) return;
  repair_running_ = true;
  host_.status_update("MSI repair requested; waiting for the administrator prompt\u2026", Tone::blue);
  auto ui = ui_;
  auto environment = environment_;
  try {
    workers_->start("QuorvanInstallationRepair", [this, ui, environment] {
      // Stays empty when the request throws, which is how the posted step tells a repair that
      // never started from one that returned an outcome.
      std::optional<StatusText> outcome;
      try {
        outcome = repair_outcome(environment->request_repair());
      } catch (const std::exception&) {
        log_window_warning("Could not start MSI repair.");
      }
      ui->post([this, outcome] {
        repair_running_ = false;
        if (!outcome) {
          host_.status_update("Repair could not be started. See the installer log.", Tone::red);
          return;
        }
        host_.status_update(outcome->text, outcome->tone);
        // Runs after repair_running_ is cleared and the outcome is shown; the health status
        // replaces that outcome once the check returns.
        refresh_installation_health();
      });
    });
  } catch (const std::exception&) {
    repair_running_ = false;
    log_window_warning("Could not start MSI repair.");
    host_.status_update("Repair could not be started. See the installer log.", Tone::red);
  }
}

void SetupRunController::start_service() {
  ActionResult result;
  try {
    // Called directly on the UI thread, so the window waits here for the answer. A thrown error
    // ends the action without a health recheck.
    result = environment_->request_service_start(SERVICE_ACTION_TIMEOUT_SECONDS);
  } catch (const std::exception&) {
    log_window_warning("Could not request Quorvan service start.");
    host_.status_update("The service could not be started. See the service log.", Tone::red);
    return;
  }
  const StatusText outcome = service_start_outcome(result);
  host_.status_update(outcome.text, outcome.tone);
  recheck("Service start");
}

void SetupRunController::start_tray() {
  try {
    environment_->start_tray();
  } catch (const std::exception&) {
    log_window_warning("Could not start the installed Quorvan tray.");
    host_.status_update("The tray could not be started. See the tray log.", Tone::red);
    return;
  }
  recheck("Tray start");
}

// ---------------------------------------------------------------- migration review

void SetupRunController::show_migration_review() {
  migration_review_required_ = true;
  host_.status_update(
      "Legacy machine state requires review and an administrator-saved confirmation before setup or counter "
      "reporting.",
      Tone::orange);
  // The requirement and status above are updated even while a review is open; only a second dialog
  // is held back.
  if (review_dialog_open_) return;
  std::vector<MigrationIssue> issues;
  try {
    issues = environment_->read_migration_review();
  } catch (const std::exception&) {
    log_window_warning("Could not load sanitized legacy migration review details.");
    // Unreadable details do not stop the review: the dialog still opens, with lines built from an
    // empty list.
    issues.clear();
  }
  review_dialog_open_ = true;
  // The callback's result tells the dialog whether the confirmation was saved; on false the review
  // requirement stays set.
  dialogs_.show_migration_review(migration_review_lines(issues), [this] { return save_migration_review(); });
  review_dialog_open_ = false;
  changed();
}

bool SetupRunController::save_migration_review() {
  try {
    environment_->complete_migration_review();
  } catch (const std::exception&) {
    log_window_warning("Could not save legacy migration review confirmation.");
    host_.status_update("The review confirmation could not be saved. Setup remains blocked.", Tone::red);
    return false;
  }
  // Lifted at once, but not for good: the refresh below, and the check before each setup, set it
  // again if health still reports a review.
  migration_review_required_ = false;
  review_dialog_open_ = false;
  host_.status_update("Migration review confirmation saved; checking installation health.", Tone::blue);
  refresh_installation_health();
  return true;
}

// ---------------------------------------------------------------- setup buttons

SetupButtons SetupRunController::setup_buttons() const {
  // Health that has not been read yet counts as not ready.
  return setup_buttons_for(phase_, health_ && health_->ready(), last_job_succeeded_);
}

void SetupRunController::set_phase(SetupButtonPhase phase) {
  phase_ = phase;
  changed();
}

void SetupRunController::restore_setup_button() {
  host_.set_running(false);
  // Success is read from the result line, so the result must be set before this runs. A line
  // starting with the success mark gives true; the empty line left by a failed pre-setup check
  // gives false. Advanced mode always gives false.
  last_job_succeeded_ = !host_.advanced_mode() && host_.result_text().starts_with(RESULT_SUCCESS_MARK);
  if (host_.advanced_mode()) host_.hide_typing_line();
  // Comes last because it notifies the listener, which should see running and the success flag
  // already updated.
  set_phase(SetupButtonPhase::idle);
}

void SetupRunController::changed() {
  if (listener_) listener_();
}

// ---------------------------------------------------------------- starting setup

void SetupRunController::show_warning(const std::string& text) {
  host_.status_update(text, Tone::orange);
  if (host_.advanced_mode()) host_.add_bubble(BubbleKind::warn, text);
}

void SetupRunController::on_start_setup() {
  if (host_.running()) return;
  if (!host_.profile_confirmed()) {
    show_warning("Load and confirm the Machine Center profile before starting setup.");
    return;
  }
  // The text is trimmed first, so a machine code of only spaces is refused too.
  if (profile_text(host_.machine_profile(), "machine_code").empty()) {
    show_warning("Load a machine profile with a machine code before starting setup.");
    return;
  }
  // Both checks are evaluated before the loop starts, but only the first failure is shown: with a
  // bad address and a bad name, the user sees the address warning.
  for (const InputCheck& check :
       {validate_printer_ip(host_.printer_address()), validate_address_book_name(host_.scan_destination_name())}) {
    if (!check.first) {
      show_warning(check.second);
      return;
    }
  }
  // Set before the worker starts, so a second press during the health check returns at the top.
  host_.set_running(true);
  set_phase(SetupButtonPhase::checking);
  if (!host_.advanced_mode()) {
    // The finish page starts over: an earlier line (the loaded profile, a past failure) must not
    // leave "Setup needs attention" standing while the checks before the job run.
    host_.set_finish_heading(FINISH_HEADING);
    host_.set_result("", Tone::primary, "");
  }
  auto ui = ui_;
  auto environment = environment_;
  try {
    workers_->start("QuorvanSetupHealthCheck", [this, ui, environment] {
      std::optional<InstallationHealth> health;
      try {
        health = environment->check_health(INSTALLATION_HEALTH_SECONDS);
      } catch (const std::exception&) {
        log_window_warning("Could not check Quorvan installation health before setup.");
        health.reset();
      }
      ui->post([this, health] {
        if (!health) {
          // Restoring comes before the message because in advanced mode it hides the typing line,
          // which would take a message set earlier with it.
          restore_setup_button();
          host_.status_update("Installation health is unavailable. Reinstall the latest MSI if this continues.",
                              Tone::red);
          return;
        }
        // Must precede the tests below: it refreshes the migration flag and shows the status that
        // explains a result that is not ready.
        apply_health(*health);
        host_.set_running(false);
        // Tested before readiness, so a pending review blocks the job even if health otherwise
        // reports ready.
        if (migration_review_required_) {
          restore_setup_button();
          show_migration_review();
        } else if (health->ready()) {
          begin_job(DuplicateAction::none);
        } else {
          restore_setup_button();
        }
      });
    });
  } catch (const std::exception&) {
    restore_setup_button();
  }
}

// ---------------------------------------------------------------- the job

void SetupRunController::begin_job(DuplicateAction action) {
  // Set here as well because the duplicate question starts a job directly, after finish_job has
  // cleared running.
  host_.set_running(true);
  const bool advanced = host_.advanced_mode();
  if (!advanced) {
    host_.set_finish_heading("Setting up printer\u2026");
    host_.set_result("", Tone::primary, "");
  }
  for (int step = 1; step <= PROGRESS_STEP_COUNT; ++step) host_.set_progress_step(step, RunStepState::idle);
  set_phase(SetupButtonPhase::running);
  // Copied on the UI thread, so later edits to the fields cannot reach the worker or mix with
  // values already sent.
  SetupJobInputs inputs{host_.printer_address(), host_.scan_destination_name(), host_.printer_name(),
                        host_.vendor(),          host_.machine_center_url(),    host_.machine_profile()};
  if (advanced)
    host_.add_bubble(BubbleKind::info, "Starting Ricoh configuration for " + inputs.printer_ip +
                                           " via Windows Service - address book entry '" +
                                           inputs.address_book_name + "'.");
  const bool restore = host_.restore_requested();
  try {
    workers_->start("QuorvanSetupJob", [self = this, ui = ui_, facade = facade_, settings = settings_, inputs, restore,
                                        action] { run_job(self, ui, facade, settings, inputs, restore, action); });
  } catch (const std::exception&) {
    host_.status_update("Printer setup could not be started.", Tone::red);
    restore_setup_button();
  }
}

// Runs on the job worker: works only with what it was given and touches the controller
// only in what it posts to the UI thread, in order.
void SetupRunController::run_job(SetupRunController* controller, const std::shared_ptr<UiThread>& ui,
                                 const std::shared_ptr<const ServiceFacade>& facade, const SetupRunSettings& settings,
                                 const SetupJobInputs& inputs, bool restore, DuplicateAction action) {
  // The reference to `ui` is used only while run_job runs; the posted inner function copies its
  // text and tone because it runs later.
  auto status = [controller, &ui](const std::string& text, Tone tone) {
    ui->post([controller, text, tone] { controller->host_.status_update(text, tone); });
  };
  // A failure shown as status, result line (simple mode) or bubble (advanced mode).
  auto failure = [controller, &ui](const std::string& status_text, const std::string& result_text,
                             const std::string& bubble_text) {
    ui->post([controller, status_text, result_text, bubble_text] {
      controller->host_.set_progress_step(1, RunStepState::error);
      controller->host_.status_update(status_text, Tone::red);
      if (controller->host_.advanced_mode())
        controller->host_.add_bubble(BubbleKind::error, bubble_text);
      else
        controller->host_.set_result(result_text, Tone::red, "");
    });
  };

  if (restore) {
    status("Restoring the saved address book to " + inputs.printer_ip + "...", Tone::typing);
    std::string error;
    // Looked up in the copied profile, so it matches the printer details this job started with.
    const std::optional<SavedAddressBook> saved = saved_address_book(inputs.profile);
    if (!saved) {
      error = "The saved address-book reference is no longer available. Reload the setup code.";
    } else {
      try {
        facade->restore_address_book_version(saved->printer_id, saved->machine_code, saved->version_id,
                                             RESTORE_BEFORE_SETUP_SECONDS);
      } catch (const std::exception& failed) {
        error = failed.what();
      }
    }
    if (!error.empty()) {
      const std::string message = "Saved address-book restore failed; setup was not started: " + error;
      ui->post([controller, message] {
        controller->host_.status_update(message, Tone::red);
        if (controller->host_.advanced_mode())
          controller->host_.add_bubble(BubbleKind::error, message);
        else
          controller->host_.set_result(RESULT_FAILURE_PREFIX + message, Tone::red, "");
        // This path returns before finish_job is posted, so it must free the buttons itself, after
        // the failure line is set.
        controller->restore_setup_button();
        controller->printers_.refresh();
      });
      return;
    }
    // Clearing the request here means a second job started from the duplicate question does not
    // restore again.
    ui->post([controller] {
      controller->host_.clear_restore_request();
      controller->host_.status_update("Saved address book restored. Starting printer setup...", Tone::green);
    });
  }

  ui->post([controller] {
    controller->host_.set_progress_step(1, RunStepState::active);
    controller->host_.status_update("Sending setup job to Windows Service...", Tone::typing);
    if (controller->host_.advanced_mode()) controller->host_.add_bubble(BubbleKind::step, "Submitting privileged setup work to the Windows Service.");
  });

  // Shared between the worker, which fills it in, and finish_job, which reads it. The worker
  // writes nothing more to it once finish_job is posted.
  auto outcome = std::make_shared<JobOutcome>();
  outcome->name = inputs.address_book_name;
  try {
    // Inside the try block, so an error while building the payload is reported like a failed
    // submission.
    const Json payload = build_printer_payload(inputs, settings, action);
    const PrinterAutomationResult result = facade->submit_printer_configuration(payload);
    if (result.success) {
      outcome->succeeded = true;
      const std::string summary = setup_result_summary(result, inputs.address_book_name, inputs.printer_ip);
      const std::string name = inputs.address_book_name;
      ui->post([controller, summary, name] {
        for (int step = 1; step <= PROGRESS_STEP_COUNT; ++step) controller->host_.set_progress_step(step, RunStepState::done);
        controller->host_.status_update("Setup complete. Ricoh scan destination is ready.", Tone::green);
        if (controller->host_.advanced_mode())
          controller->host_.add_bubble(BubbleKind::success, "Setup complete.\n" + summary);
        else
          controller->host_.set_result(std::string(RESULT_SUCCESS_MARK) + "  '" + name + "' saved to printer. Copyable setup summary:",
                           Tone::green, summary);
      });
    } else {
      // A duplicate is first reported as an ordinary failure; the question follows in finish_job.
      outcome->duplicate = needs_duplicate_decision(result);
      failure(result.message, RESULT_FAILURE_PREFIX + result.message, result.message);
    }
  } catch (const ServiceIpcError& failed) {
    // This handler must stay ahead of the std::exception one if ServiceIpcError derives from it,
    // or the general handler would take these errors.
    failure(IPC_FAILURE_TEXT, RESULT_FAILURE_PREFIX + std::string(IPC_FAILURE_TEXT),
            std::string(IPC_FAILURE_TEXT) + " Details: " + failed.what());
  } catch (const std::exception& failed) {
    const std::string message = std::string("Service setup failed: ") + failed.what();
    failure(message, RESULT_FAILURE_PREFIX + message, message);
  }
  // Posted last on success and failure alike, so the result line is in place when
  // restore_setup_button reads it.
  ui->post([controller, outcome] { controller->finish_job(outcome); });
}

void SetupRunController::finish_job(const std::shared_ptr<JobOutcome>& outcome) {
  // Must come before the duplicate question: a job started from there sets running and the running
  // phase, which a later restore would wipe out.
  restore_setup_button();
  if (outcome->succeeded) printers_.refresh();
  if (outcome->duplicate) ask_duplicate(outcome->name);
}

void SetupRunController::ask_duplicate(const std::string& name) {
  // Either retry choice runs the whole job again with its action in the payload and returns
  // through finish_job. For example, none reports a duplicate, the user picks replace, and a
  // success then ends the loop.
  switch (dialogs_.ask_duplicate(name)) {
    case DuplicateChoice::replace:
      begin_job(DuplicateAction::replace);
      break;
    case DuplicateChoice::add_anyway:
      begin_job(DuplicateAction::add_anyway);
      break;
    case DuplicateChoice::cancel:
      host_.status_update(
          "Address-book changes cancelled. Go back to printer details to choose another scan destination name.",
          Tone::orange);
      break;
  }
}

}  // namespace quorvan
