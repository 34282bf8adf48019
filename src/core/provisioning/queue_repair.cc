/*
 * Repairs an installed printer's queue or its scan setup and reports the outcome as a message for
 * the user. A request passes through the same gates first: a known repair name, time left, an
 * installed queue, a private IPv4 address and a device that answers. Print repairs then restart
 * the spooler, clear failed jobs and fall back to a reinstall, while scan repairs run the setup
 * pipeline from the saved job and test the share. All steps draw on one deadline, except that
 * recovery after a failed reinstall may exceed it. Exceptions from any step end in one general
 * failure message.
 */
#include "core/provisioning/queue_repair.h"

#include <exception>
#include <memory>

#include "core/provisioning/installed_printers.h"
#include "core/automation/printer_automation.h"
#include "core/automation/printer_automation_config.h"
#include "core/automation/printer_config_schema.h"
#include "core/provisioning/scan_password_store.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

constexpr const char* INVALID_REQUEST = "Invalid printer repair request.";
constexpr const char* NOT_INSTALLED = "The selected local printer is no longer installed.";
constexpr const char* NOT_PRIVATE =
    "This repair requires a printer on a private IPv4 network. USB and virtual printers must be repaired in "
    "Windows Settings.";
constexpr const char* CHECK_POWER = " Check power and network, then retry.";
// Promises that nothing was changed, so it fits only the checks in run() that come before the
// first repair step.
constexpr const char* TIMED_OUT = "Printer repair timed out before making changes. Retry the repair.";
constexpr const char* NO_SCAN_SETTINGS = "No saved scan settings match this printer. Run its setup in the Deskwright first.";
constexpr const char* SCAN_PASSED =
    "Printer reachable; scan account, password, shared folder and write access passed. Try a scan.";
constexpr const char* SCAN_SETUP_FAILED =
    "Scan setup could not finish. Open the Deskwright to check the saved printer credentials and setup settings.";
constexpr const char* SCAN_STILL_FAILING =
    "Scan setup ran, but the shared folder checks still fail. Open the troubleshooter.";
constexpr const char* SCAN_SET_UP_AGAIN =
    "Scan account, folder, sharing, network and printer destination were set up again. Try a scan.";
constexpr const char* REPAIR_FAILED =
    "Printer repair could not complete. Check the Quorvan service and open the troubleshooter.";
constexpr const char* SPOOLER_FAILED =
    "Windows could not start the Print Spooler. Open the troubleshooter or contact support.";
constexpr const char* JOBS_QUEUED =
    "Print jobs are still queued. Finish or cancel them in Windows, then run Fix print again.";
constexpr const char* DRIVER_FILES_MISSING =
    "Windows driver files are missing. Install the manufacturer's driver, then retry.";
constexpr const char* REINSTALL_RESTORED = "Reinstall failed; the previous printer queue was restored.";
constexpr const char* REINSTALL_LOST = "Reinstall and recovery failed. Reinstall this printer using the Deskwright.";
constexpr const char* REINSTALLED = "Printer queue reinstalled with its previous settings.";
constexpr const char* DRIVER_REFRESHED = " Its cached Windows driver was removed and reinstalled.";
constexpr const char* DRIVER_KEPT = " The shared or Windows-managed driver was kept.";
constexpr const char* TRY_PRINTING = " Try printing a page.";
// Caps the wait for the spooler after a restart; narrowed() applies it within the overall
// deadline, so it never adds time.
constexpr double SPOOLER_CHECK_SECONDS = 10.0;

PrinterAutomationResult outcome(bool success, std::string message) {
  PrinterAutomationResult result;
  result.success = success;
  result.message = std::move(message);
  return result;
}

// Seconds left for one spooler call; the spooler refuses a call with none left.
double left(const Deadline& deadline) { return deadline.remaining(); }

// Carries out one repair. It keeps references to the host and the deadline, so both must outlive
// it.
class Repair {
 public:
  Repair(const QueueRepairHost& host, const Deadline& deadline) : host_(host), deadline_(deadline) {
    // A spooler or share supplied by the host is borrowed; otherwise one is created and owned
    // here. The rest of the class uses only the raw pointers and need not know which case applies.
    if (host.spooler) {
      spooler_ = host.spooler;
    } else {
      own_spooler_ = create_print_spooler();
      spooler_ = own_spooler_.get();
    }
    if (host.scan_share) {
      share_ = host.scan_share;
    } else {
      own_share_ = create_scan_share_host();
      share_ = own_share_.get();
    }
  }

  PrinterAutomationResult run(std::string_view queue_name, std::string_view repair,
                              const ServiceConfigLoader& config_loader) {
    if (deadline_.expired()) return outcome(false, TIMED_OUT);
    std::optional<InstalledPrinter> printer;
    // The name must match exactly. The match is moved out because the list exists only for the
    // duration of the loop.
    for (InstalledPrinter& candidate : list_installed_printers(*spooler_, false, left(deadline_))) {
      if (candidate.name == queue_name) {
        printer = std::move(candidate);
        break;
      }
    }
    if (!printer) return outcome(false, NOT_INSTALLED);
    std::string address = printer_address(*printer);
    // USB and virtual printers stop here, before any attempt to contact a device.
    if (!is_private_ipv4(address)) return outcome(false, NOT_PRIVATE);
    RepairOutcome online = host_.check_printer ? host_.check_printer(address) : ping_printer(address);
    if (!online.success) return outcome(false, online.message + CHECK_POWER);
    if (deadline_.expired()) return outcome(false, TIMED_OUT);

    // Only the program's own queues are repaired or reinstalled; the scan repairs leave queues alone.
    bool touches_queue = repair == "print" || repair == "reinstall";
    // The queue is read afresh from the spooler, and the refusal comes before the spooler restart
    // or any deletion.
    if (touches_queue && !is_managed_queue(spooler_->queue(printer->name, left(deadline_)))) {
      logger().warn(queue_not_managed_message(printer->name));
      return outcome(false, queue_not_managed_message(printer->name));
    }
    if (repair == "print") return print_check(printer->name);
    if (repair == "reinstall") return reinstall(printer->name);

    // The configuration is loaded only for the two scan repairs, so print repairs work without it.
    std::optional<Json> payload = saved_scan_settings(config_loader(), address, printer->name);
    if (!payload) return outcome(false, NO_SCAN_SETTINGS);
    const std::string job_password =
        (*payload)["scan_password"].is_string() ? (*payload)["scan_password"].get<std::string>() : "";
    // Only "scan" may end early when the checks already pass; "reset-scan" goes on to the full
    // setup even then.
    if (repair == "scan" && scan_check(job_password)) return outcome(true, SCAN_PASSED);

    PrinterAutomationResult setup =
        host_.scan_only_pipeline ? host_.scan_only_pipeline(*payload, deadline_) : run_scan_only(*payload);
    // The pipeline's details are dropped on success and failure alike, and its message is replaced
    // below, so the caller sees only the fixed texts of this repair.
    setup.details = Json::object();
    if (!setup.success) {
      setup.message = SCAN_SETUP_FAILED;
      return setup;
    }
    // Success of the pipeline is not taken as proof: the share is tested again with the same job
    // password before success is reported.
    if (!scan_check(job_password)) {
      setup.success = false;
      setup.message = SCAN_STILL_FAILING;
      return setup;
    }
    setup.message = SCAN_SET_UP_AGAIN;
    return setup;
  }

 private:
  // The one saved job for this printer as a canonical payload set up to replace the device's
  // existing destination entry; none when no job or several jobs name the address.
  std::optional<Json> saved_scan_settings(const Json& config, const std::string& address, const std::string& queue) {
    if (!config.is_object() || !config.contains("jobs") || !config["jobs"].is_array()) return std::nullopt;
    // Points into the caller's configuration, which stays alive until this call returns; the
    // payload returned is a separate value.
    const Json* match = nullptr;
    int matches = 0;
    for (const Json& job : config["jobs"]) {
      if (!job.is_object()) continue;
      auto ip = job.find("printer_ip");
      // Addresses are compared as text, so a job that writes the same address differently does not
      // match.
      if (ip == job.end() || !ip->is_string() || ip->get<std::string>() != address) continue;
      match = &job;
      ++matches;
    }
    // With two or more matching jobs there is no telling which settings belong to the printer, so
    // none is picked.
    if (matches != 1) return std::nullopt;
    Json payload = validate_printer_payload(*match, false, host_.settings.machine_center_origin);
    // The installed queue's name replaces whatever name the saved job carried.
    payload["printer_name"] = queue;
    payload["replace_duplicate"] = true;
    payload["force_add_duplicate"] = false;
    payload["report_counters"] = false;
    return payload;
  }

  // The setup pipeline in scan-only form with an empty machine profile.
  PrinterAutomationResult run_scan_only(const Json& payload) {
    PrinterAutomationOptions options;
    options.scan_only = true;
    options.deadline = deadline_;
    options.machine_profile_loader = [] { return Json::object(); };
    options.scan_password_file = password_store().file();
    return run_printer_configuration(config_from_mapping(payload), host_.settings, options, host_.pipeline);
  }

  // Setup and check both take the file from here, so the check looks for a stored password in the
  // same place the setup uses.
  ScanPasswordStore password_store() const {
    return ScanPasswordStore(host_.scan_password_file ? *host_.scan_password_file : default_scan_password_path());
  }

  // Logs on with the password the setup gives the account: the job's, the fallback or the stored one.
  bool scan_check(const std::string& job_password) {
    // Any exception counts as a failed check. In a "scan" repair that leads on to the setup
    // instead of ending the whole repair.
    try {
      std::optional<std::string> password =
          effective_scan_password(job_password, host_.settings, password_store(), false);
      if (!password) return false;
      return check_scan_access(*share_, *password, deadline_);
    } catch (const std::exception&) {
      return false;
    }
  }

  // Goes from mild to drastic: restart, resume, remove failed jobs, and reinstall only if the
  // queue still reports trouble.
  PrinterAutomationResult print_check(const std::string& name) {
    RepairOutcome restarted = host_.restart_spooler ? host_.restart_spooler() : restart_print_spooler();
    Deadline check = deadline_.narrowed(SPOOLER_CHECK_SECONDS);
    bool running = host_.spooler_running ? host_.spooler_running(check) : spooler_answers(check);
    // Both are required, since a restart may report success while the spooler does not yet answer.
    if (!restarted.success || !running) return outcome(false, SPOOLER_FAILED);

    if (spooler_->queue(name, left(deadline_)).status.paused) spooler_->resume(name, left(deadline_));
    int removed = 0;
    for (const SpoolerJob& job : spooler_->jobs(name, MAX_REPAIR_JOBS, left(deadline_))) {
      // Jobs without one of these three flags are kept, so healthy documents that are still
      // waiting survive the repair.
      if (!job.error && !job.blocked_device_queue && !job.user_intervention) continue;
      spooler_->delete_job(name, job.id, left(deadline_));
      ++removed;
    }
    // The status is read again because resuming and deleting may have cleared the fault. If a
    // fault remains while healthy jobs wait, reinstall() refuses and asks the user to finish or
    // cancel them.
    QueueStatus status = spooler_->queue(name, left(deadline_)).status;
    if (status.error || status.offline || status.not_available) return reinstall(name);
    return outcome(true, "Printer reachable; spooler running; " + std::to_string(removed) +
                             " failed print job(s) removed. Try printing a page.");
  }

  // The list itself is ignored; a call that returns proves the spooler is up. Only a spooler error
  // means no, and other exceptions travel on to repair_installed_printer.
  bool spooler_answers(const Deadline& check) {
    try {
      spooler_->queues(left(check));
      return true;
    } catch (const PrintSpoolerError&) {
      return false;
    }
  }

  PrinterAutomationResult reinstall(const std::string& name) {
    // This copy is what the queue is rebuilt from, both in the normal course and in recovery, so
    // it must be taken before the deletion.
    SpoolerQueue saved = spooler_->queue(name, left(deadline_));
    if (!is_managed_queue(saved)) return outcome(false, queue_not_managed_message(name));
    std::optional<SpoolerDriver> driver = spooler_->driver_of(saved, left(deadline_));
    if (!driver) throw PrintSpoolerError("The queue's driver is not installed.");
    // Asking for a single job is enough to learn whether the queue is empty. This check and the
    // next come before any change, so a refusal leaves the queue as it was.
    if (!spooler_->jobs(name, 1, left(deadline_)).empty()) return outcome(false, JOBS_QUEUED);
    if (!driver->files_present) return outcome(false, DRIVER_FILES_MISSING);

    bool shared_driver = false;
    for (const SpoolerQueue& other : spooler_->queues(left(deadline_))) {
      // Connections to printers on other machines, with a server set or a name beginning with two
      // backslashes, do not count as sharing the driver.
      bool local = other.server.empty() && !other.name.starts_with("\\\\");
      if (local && other.name != name && other.driver == driver->name) shared_driver = true;
    }
    // Only a version 3 driver that no other local queue uses is removed and added again. In the
    // other cases just the queue is rebuilt.
    bool refresh = !shared_driver && driver->version == 3;
    // Registered again first, so that the driver can be added back whatever happens next.
    if (refresh) spooler_->add_driver(*driver, left(deadline_));

    // The queue goes first because Windows does not delete a driver that a queue still uses. The
    // call stands outside the try block, so if it throws, no recovery runs.
    spooler_->delete_queue(name, left(deadline_));
    // True only between removing the driver and adding it back. Recovery reads it to decide
    // whether the driver must be added before the queue.
    bool driver_deleted = false;
    try {
      if (refresh) {
        spooler_->delete_driver(*driver, left(deadline_));
        driver_deleted = true;
        spooler_->add_driver(*driver, left(deadline_));
        driver_deleted = false;
      }
      spooler_->add_queue(saved, *driver, left(deadline_));
    } catch (const std::exception&) {
      logger().warn("Printer queue reinstall failed; restoring the previous queue.");
      // Recovery gets a little time of its own so that a deadline that ran out still brings the
      // queue back.
      double recovery = std::max(left(deadline_), 30.0);
      // With 4 seconds left each recovery call gets 30, and with 50 left it gets 50. The driver
      // comes before the queue that needs it, and even a full recovery is reported as a failed
      // repair.
      try {
        if (driver_deleted) spooler_->add_driver(*driver, recovery);
        spooler_->add_queue(saved, *driver, recovery);
        return outcome(false, REINSTALL_RESTORED);
      } catch (const std::exception&) {
        return outcome(false, REINSTALL_LOST);
      }
    }
    return outcome(true, std::string(REINSTALLED) + (refresh ? DRIVER_REFRESHED : DRIVER_KEPT) + TRY_PRINTING);
  }

  const QueueRepairHost& host_;
  const Deadline& deadline_;
  // Each points either to the host's object or to the one held in the matching own_ member, so
  // neither is ever deleted through these pointers.
  PrintSpooler* spooler_ = nullptr;
  ScanShareHost* share_ = nullptr;
  std::unique_ptr<PrintSpooler> own_spooler_;
  std::unique_ptr<ScanShareHost> own_share_;
};

}  // namespace

// Goes through the conditions in order and ends with a real write using the account's password.
// Missing conditions return false, but a failed write can show itself only as an exception, so
// callers must handle both.
bool check_scan_access(ScanShareHost& share, std::string_view password, const Deadline& deadline) {
  if (!share.file_server_running()) return false;
  if (!share.account_enabled(SCAN_ACCOUNT)) return false;
  std::optional<std::filesystem::path> path = share.share_path(SCAN_SHARE);
  // The share must lead to exactly the expected folder; a share of the right name that points
  // elsewhere fails the check.
  if (!path || *path != scan_folder_path() || !share.directory_exists(*path)) return false;
  share.write_test(SCAN_SHARE, SCAN_ACCOUNT, password, SCAN_CHECK_CONTENT, deadline.remaining());
  return true;
}

PrinterAutomationResult repair_installed_printer(std::string_view queue_name, std::string_view repair,
                                                 const ServiceConfigLoader& config_loader,
                                                 const std::optional<Deadline>& deadline, const QueueRepairHost& host) {
  if (repair != "print" && repair != "reinstall" && repair != "scan" && repair != "reset-scan")
    return outcome(false, INVALID_REQUEST);
  // Without a deadline from the caller, the default budget starts here. It is declared before the
  // Repair that refers to it and so outlives it.
  Deadline budget = deadline.value_or(Deadline::after(QUEUE_REPAIR_SECONDS));
  try {
    Repair run(host, budget);
    return run.run(queue_name, repair, config_loader);
  } catch (const std::exception&) {
    logger().warn("Printer repair could not complete.");
    return outcome(false, REPAIR_FAILED);
  }
}

}  // namespace quorvan
