#pragma once

// The setup run of the setup window as plain state: installation health and its actions, the
// migration review, the pre-setup health check, the optional restore before setup, the printer
// job on a worker, its outcome and the duplicate-name loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/installation_health.h"
#include "core/ipc/service_ipc.h"
#include "ui/health_panel_state.h"
#include "ui/installed_printers_model.h"
#include "ui/setup_run_dialogs.h"
#include "ui/setup_run_environment.h"
#include "ui/setup_run_host.h"
#include "ui/setup_run_payload.h"
#include "ui/ui_thread.h"

namespace quorvan {

inline constexpr double RESTORE_BEFORE_SETUP_SECONDS = 30.0;

class SetupRunController {
 public:
  SetupRunController(SetupRunHost& host, SetupRunDialogs& dialogs, InstalledPrintersController& printers,
                     std::shared_ptr<const ServiceFacade> facade, std::shared_ptr<UiThread> ui,
                     std::shared_ptr<WorkerLauncher> workers, std::shared_ptr<const SetupRunEnvironment> environment,
                     SetupRunSettings settings = {});

  // Applies `health` at once when given; otherwise starts one background refresh (ignored while
  // one runs). The first refresh also starts the tray when needed.
  void refresh_installation_health(const std::optional<InstallationHealth>& health = std::nullopt);
  bool health_refreshing() const { return health_refreshing_; }
  const std::optional<InstallationHealth>& installation_health() const { return health_; }
  bool migration_review_required() const { return migration_review_required_; }

  // The installation action buttons (UI thread; they block it while they run).
  void repair_installation();
  void start_service();
  void start_tray();
  InstallationActions installation_actions() const { return actions_; }

  // Shows the legacy-migration review (at most one dialog at a time).
  void show_migration_review();

  // "Retry setup", "Start Configuration" and the confirmation's last step.
  void on_start_setup();
  // Returns the setup buttons to idle and clears running.
  void restore_setup_button();
  SetupButtons setup_buttons() const;

  // Called on the UI thread whenever the buttons' state changed.
  void set_listener(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  struct JobOutcome;

  void apply_health(const InstallationHealth& health);
  void recheck(const std::string& action);
  void begin_job(DuplicateAction action);
  static void run_job(SetupRunController* controller, const std::shared_ptr<UiThread>& ui,
                      const std::shared_ptr<const ServiceFacade>& facade, const SetupRunSettings& settings,
                      const SetupJobInputs& inputs, bool restore, DuplicateAction action);
  void finish_job(const std::shared_ptr<JobOutcome>& outcome);
  void ask_duplicate(const std::string& name);
  void set_phase(SetupButtonPhase phase);
  void show_warning(const std::string& text);
  bool save_migration_review();
  void changed();

  SetupRunHost& host_;
  SetupRunDialogs& dialogs_;
  InstalledPrintersController& printers_;
  std::shared_ptr<const ServiceFacade> facade_;
  std::shared_ptr<UiThread> ui_;
  std::shared_ptr<WorkerLauncher> workers_;
  std::shared_ptr<const SetupRunEnvironment> environment_;
  SetupRunSettings settings_;

  std::optional<InstallationHealth> health_;
  InstallationActions actions_;
  bool health_refreshing_ = false;
  bool tray_check_done_ = false;
  bool migration_review_required_ = false;
  bool repair_running_ = false;
  bool review_dialog_open_ = false;
  SetupButtonPhase phase_ = SetupButtonPhase::before_any_job;
  bool last_job_succeeded_ = false;
  std::function<void()> listener_;
};

}  // namespace quorvan
