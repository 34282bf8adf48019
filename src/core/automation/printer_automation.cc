/*
 * Runs one printer setup job from start to finish and reports how it ended.
 * run_printer_configuration fixes a single deadline, lets run_job do the work, passes the result
 * to report_outcome and returns it. run_job settles the scan password, probes the device, picks
 * the vendor, prepares the computer and then writes the scan destination with the Pantum, Canon or
 * Ricoh writer. A step that fails ends run_job early with a message for the user in the result.
 * Collaborators that are set take the place of the built-in steps.
 */
#include "core/automation/printer_automation.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/canon/canon_destination_writer.h"
#include "core/canon/canon_duplicate_entry_error.h"
#include "core/provisioning/scan_password_store.h"
#include "core/automation/default_printer_name.h"
#include "core/machine_center/machine_center_client.h"
#include "core/machine_center/machine_profile.h"
#include "core/pantum/pantum_scan_destination.h"
#include "core/automation/printer_vendor.h"
#include "core/unicode_text.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

constexpr const char* PRINTER_CONFIGURED = "Printer configured.";
constexpr const char* DUPLICATE_RESULT_CODE = "duplicate_address_book_name";

// The minimum wins over the deadline: with nothing left, a step still gets
// MIN_STEP_TIMEOUT_SECONDS, so a job can run slightly past its deadline but never passes on a zero
// or negative timeout.
double step_timeout(double limit, const Deadline& deadline) {
  return std::max(MIN_STEP_TIMEOUT_SECONDS, std::min(limit, deadline.remaining()));
}

// Only a JSON true counts. A missing key, null, 1 or the text "true" reads as false, so a
// malformed setup answer is treated as a step that did not finish.
bool is_true(const Json& results, const char* key) {
  return results.contains(key) && results[key].is_boolean() && results[key].get<bool>();
}

// Accepts any JSON value as the mapping, so a profile or result of the wrong shape yields the
// fallback and does not throw.
std::string text_of(const Json& mapping, const char* key, std::string fallback = "") {
  if (!mapping.is_object() || !mapping.contains(key) || !mapping[key].is_string()) return fallback;
  return mapping[key].get<std::string>();
}

std::string trimmed_text_of(const Json& mapping, const char* key) { return strip_unicode_space(text_of(mapping, key)); }

// The setup results' value as it reads in a support reference (text or whole number).
std::string reference_part(const Json& results, const char* key, const char* fallback) {
  if (!results.contains(key) || results[key].is_null()) return fallback;
  const Json& value = results[key];
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  // Other types, such as booleans or fractions, appear as their JSON text, so a reference can
  // always be formed.
  return value.dump();
}

// An empty or unknown code falls through to the general message, so a new code needs a branch here
// before users see anything specific.
std::string driver_failure_message(const std::string& code) {
  if (code == "driver_download_failed")
    return "The universal print driver could not be downloaded from the manufacturer. Check your internet "
           "connection and retry setup.";
  if (code == "driver_integrity_failed")
    return "The downloaded universal print driver could not be verified. It was not installed. Retry setup or "
           "contact support.";
  if (code == "driver_install_failed")
    return "Windows could not install the universal print driver. Retry setup or contact support if Windows "
           "policy blocks driver installation.";
  return "Windows printer provisioning failed.";
}

// Turns the writer's code into the text shown to the user. The code itself is kept in the result's
// details by the caller, so unknown codes are not lost behind the general message.
std::string pantum_failure_message(const std::string& code) {
  if (code == "auth_required") return "Pantum administrator password is required.";
  if (code == "auth_failed") return "Pantum administrator login failed.";
  if (code == DUPLICATE_RESULT_CODE)
    return "This scan destination name already exists. Choose whether to replace it, add another entry, or use "
           "another name.";
  if (code == "address_book_full") return "Pantum SMB address book is full.";
  return "Pantum SMB address book configuration failed.";
}

// Used for failures before the device is probed, so vendor, brand, model and details keep their
// defaults.
PrinterAutomationResult failure(std::string message) {
  PrinterAutomationResult result;
  result.message = std::move(message);
  return result;
}

// The built-in way to deliver a report, used when no collaborator is set. It creates a client for
// this one delivery, because base URL and counter token can differ from job to job.
SetupResultReport send_with_client(const SetupResultDelivery& delivery, const Deadline& deadline,
                                   const Settings& settings) {
  MachineCenterClientOptions client_options;
  client_options.ca_bundle = settings.machine_center_ca_bundle;
  client_options.counter_token = delivery.counter_token;
  MachineCenterClient client(delivery.base_url, std::move(client_options));
  return report_setup_result(client, delivery.machine_code, delivery.status, delivery.message, delivery.payload,
                             SOURCE_NAME, deadline);
}

// The finishing step: reports the result at most once and never changes it.
void report_outcome(const PrinterAutomationConfig& config, const PrinterAutomationResult& result,
                    const Deadline& deadline, const Settings& settings, const PrinterAutomationOptions& options,
                    const PrinterAutomationCollaborators& collaborators) {
  const Json profile = options.machine_profile_loader ? options.machine_profile_loader()
                                                      : load_machine_profile(std::nullopt, true, settings.machine_center_origin);
  const std::string profile_code = trimmed_text_of(profile, "machine_code");
  // The job's own machine code wins over the one in the stored profile. With neither, there is no
  // machine to report for and the result goes only to the caller.
  const std::string machine_code = !config.machine_code.empty() ? config.machine_code : profile_code;
  if (machine_code.empty()) return;

  try {
    const std::string profile_origin = trimmed_text_of(profile, "backend_base_url");
    SetupResultDelivery delivery;
    // The first address available is used: the job's, then the profile's, then the resolver's, and
    // last the one derived from the settings.
    if (!config.machine_center_base_url.empty()) delivery.base_url = config.machine_center_base_url;
    else if (!profile_origin.empty()) delivery.base_url = profile_origin;
    else if (options.base_url_resolver) delivery.base_url = options.base_url_resolver();
    else delivery.base_url = machine_center_base_url(settings.machine_center_origin);

    const std::string token = text_of(profile, "counter_token");
    bool same_machine = config.machine_code.empty() || profile_code == config.machine_code;
    if (profile_origin == delivery.base_url && same_machine && !token.empty()) delivery.counter_token = token;

    delivery.machine_code = machine_code;
    delivery.status = result.success ? "success" : "failed";
    delivery.message = result.message;
    delivery.payload = Json{{"vendor", result.vendor},
                            {"brand", result.brand},
                            {"model", result.model},
                            {"smb_path", result.smb_path},
                            {"details", result.details}};
    SetupResultReport report = collaborators.report_setup_result
                                   ? collaborators.report_setup_result(delivery, deadline)
                                   : send_with_client(delivery, deadline, settings);
    if (report.reported) logger().info("Reported setup result for " + machine_code + ".");
    else if (!report.warning.empty()) logger().warn("Setup-result reporting failed: " + report.warning);
  } catch (const std::exception& error) {
    // A failed delivery is only logged, because the printer setup has already ended and its result
    // must reach the caller either way.
    logger().warn(std::string("Setup-result reporting skipped: ") + error.what());
  }
}

// What the vendor writers need once the computer is prepared. The first three members are
// references to run_job's arguments, so a context must not outlive that call; the strings and
// results are its own copies.
struct JobContext {
  const PrinterAutomationConfig& config;
  const PrinterAutomationCollaborators& collaborators;
  const Deadline& deadline;
  std::string password;
  std::string smb_path;
  std::string username;
  Json results;
};

// Adapts the vendor-neutral destination to the Pantum request and reduces the answer to success
// and code, the two values write_pantum_destination uses.
PantumDestinationOutcome write_to_pantum_device(const PantumDestination& destination, const Deadline& deadline) {
  PantumScanRequest request;
  request.printer_ip = destination.printer_ip;
  request.smb_path = destination.smb_path;
  request.username = destination.username;
  request.password = destination.password;
  request.entry_name = destination.entry_name;
  request.admin_username = destination.admin_username;
  request.admin_password = destination.admin_password;
  request.replace_duplicate = destination.replace_duplicate;
  request.force_add_duplicate = destination.force_add_duplicate;
  PantumResult written = configure_pantum_scan(request, deadline);
  return {written.success, written.code};
}

PrinterAutomationResult write_pantum_destination(const JobContext& job, PrinterAutomationResult result) {
  // Both branches of the conditional yield a temporary, whose lifetime the const reference extends
  // to the end of the function. The same pattern is used for the other vendors.
  const PantumDestinationWriter& writer = job.collaborators.configure_pantum
                                              ? job.collaborators.configure_pantum
                                              : PantumDestinationWriter(write_to_pantum_device);
  // Filled by position, so the order must follow the fields of PantumDestination. Neighbours such
  // as username and password are both strings, and the compiler would not notice a swap.
  PantumDestination request{job.config.printer_ip,           job.smb_path,
                            job.username,                    job.password,
                            job.config.address_book_name,    job.config.pantum_admin_username,
                            job.config.pantum_admin_password, job.config.replace_duplicate,
                            job.config.force_add_duplicate};
  PantumDestinationOutcome outcome = writer(request, job.deadline);
  result.success = outcome.success;
  result.message = outcome.success ? PRINTER_CONFIGURED : pantum_failure_message(outcome.code);
  result.details = job.results;
  // Must follow the assignment of details, which would overwrite it. The code is recorded on
  // success as well as on failure.
  result.details["result_code"] = outcome.code;
  return result;
}

PrinterAutomationResult write_canon_destination(const JobContext& job, PrinterAutomationResult result) {
  const CanonDestinationWriter& writer = job.collaborators.configure_canon
                                             ? job.collaborators.configure_canon
                                             : CanonDestinationWriter(write_canon_address_book_destination);
  CanonDestination request;
  request.connection.host = job.config.printer_ip;
  request.connection.username = job.config.canon_admin_username;
  request.connection.password = job.config.canon_admin_password;
  request.connection.verify_tls = false;
  request.display_name = job.config.address_book_name;
  request.address_type = job.config.canon_address_type;
  request.smb_path = job.smb_path;
  request.username = job.username;
  request.password = job.password;
  request.address_list = job.config.canon_address_list;
  request.backup = job.config.canon_backup;
  request.overwrite = job.config.replace_duplicate;
  CanonDestinationOutcome outcome;
  // Only the duplicate-name error becomes a result here; any other exception leaves the function
  // and run_job.
  try {
    outcome = writer(request, job.deadline);
  } catch (const CanonDuplicateEntryError& error) {
    // Like the other makers, a name that is already taken ends the job with a result that asks
    // for a choice instead of escaping without one.
    result.message = error.what();
    result.details = job.results;
    result.details["result_code"] = DUPLICATE_RESULT_CODE;
    // Sets the same workflow and backup_path keys as the normal path, so readers of details find
    // them in both cases.
    result.details["workflow"] = "duplicate";
    result.details["backup_path"] = "";
    return result;
  }
  result.success = outcome.success;
  result.message = outcome.message;
  result.details = job.results;
  result.details["workflow"] = outcome.workflow;
  result.details["backup_path"] = outcome.backup_path;
  return result;
}

// Sends the entry and, if the name is taken and the job allows replacing it, sends it again aimed
// at the existing entry. Every other answer is turned into a result straight away.
PrinterAutomationResult write_ricoh_destination(const JobContext& job, PrinterAutomationResult result) {
  const RicohWriter& writer = job.collaborators.configure_ricoh ? job.collaborators.configure_ricoh
                                                               : RicohWriter(configure_printer);
  RicohScanDestinationRequest request;
  request.ip_address = job.config.printer_ip;
  request.smb_path = job.smb_path;
  request.username = job.username;
  request.password = job.password;
  request.entry_name = job.config.address_book_name;
  request.wim_username = job.config.ricoh_admin_username;
  request.wim_password = job.config.ricoh_admin_password;
  request.force_add = job.config.force_add_duplicate;
  request.deadline = job.deadline;
  result.details = job.results;
  while (true) {
    // Computed again on each pass, because the first attempt has used up part of the deadline.
    request.timeout = step_timeout(RICOH_REQUEST_SECONDS, job.deadline);
    RicohSetupResult answer = writer(request);
    // Becomes false once replace_index is set, so a second duplicate answer is returned as a
    // result and not retried again.
    bool first_call = !request.replace_index && request.force_add == job.config.force_add_duplicate;
    if (answer.outcome == RicohSetupOutcome::duplicate_name && first_call) {
      // Replacing applies only when adding a duplicate is not requested. With both flags set, the
      // first request already carries force_add, and a duplicate answer to it goes to the switch
      // below.
      if (job.config.replace_duplicate && !job.config.force_add_duplicate) {
        request.replace_index = answer.duplicate_index;
        continue;
      }
      if (job.config.force_add_duplicate && !request.force_add) {
        request.force_add = true;
        continue;
      }
    }
    switch (answer.outcome) {
      case RicohSetupOutcome::duplicate_name:
        result.message =
            "This scan destination name already exists. Choose whether to replace it, add another entry, or cancel "
            "and use a different name.";
        // Lets the caller recognise a duplicate by code and offer the choice. The other outcomes
        // differ only in message and success.
        result.details["result_code"] = DUPLICATE_RESULT_CODE;
        break;
      case RicohSetupOutcome::auth_failed:
        result.message = "Ricoh Web Image Monitor login failed.";
        break;
      case RicohSetupOutcome::saved:
        result.success = true;
        result.message = PRINTER_CONFIGURED;
        break;
      case RicohSetupOutcome::failed:
        result.message = "Printer address book configuration failed.";
        break;
    }
    return result;
  }
}

// Steps 2 to 16 of a job; the caller reports whatever comes back.
PrinterAutomationResult run_job(const PrinterAutomationConfig& config, const Settings& settings,
                                const PrinterAutomationOptions& options,
                                const PrinterAutomationCollaborators& collaborators, const Deadline& deadline) {
  // Checked before the password store is opened, so a job without a printer address cannot cause a
  // password to be created.
  if (config.printer_ip.empty()) return failure("printer_ip is required.");

  // A job without a password and no fallback configured uses the computer's own scan password,
  // made once and kept, so the account, the device entry and later runs all agree.
  std::string password;
  try {
    const ScanPasswordStore store(options.scan_password_file ? *options.scan_password_file
                                                             : default_scan_password_path());
    password = *effective_scan_password(config.scan_password, settings, store, true);
  } catch (const ScanPasswordError& error) {
    return failure(error.what());
  }

  logger().info("Service job starting for printer " + config.printer_ip + ".");

  const double probe_timeout = step_timeout(config.probe_timeout, deadline);
  PrinterDevice device = collaborators.probe_identity
                             ? collaborators.probe_identity(config.printer_ip, probe_timeout, deadline)
                             : probe_printer_identity(config.printer_ip, probe_timeout, deadline);
  const std::optional<PrinterVendor> detected = printer_vendor_from_text(device.brand);
  // The brand reported by the device wins over the configured vendor: a job set to Canon whose
  // printer is recognised as Ricoh continues as Ricoh. The configured vendor matters only when the
  // brand is not recognised.
  const PrinterVendor vendor = detected ? *detected : resolve_vendor(config.vendor, device.brand);

  SetupSystemRequest setup;
  setup.password = password;
  setup.provision_mode = config.provision_mode;
  setup.model_name = device.model;
  setup.printer_ip = config.printer_ip;
  setup.brand = printer_vendor_text(vendor);
  // A name given in the job is used as it is. Otherwise it is derived, and with both model and
  // machine code empty it becomes "Quorvan Printer - Unassigned".
  setup.printer_name =
      config.printer_name.empty() ? default_printer_name(device.model, config.machine_code) : config.printer_name;
  setup.provision_print = !options.scan_only;
  setup.desktop_user = options.desktop_user;
  // System setup gets its own time limit, so that it cannot take the whole job's time from the
  // device step and the report.
  const Deadline setup_deadline = deadline.narrowed(SYSTEM_SETUP_SECONDS);
  Json results;
  // A setup_system collaborator replaces this whole stage; without it, the script runner,
  // provisioner and queue recorder can each be replaced separately.
  if (collaborators.setup_system) {
    results = collaborators.setup_system(setup, setup_deadline);
  } else {
    ScriptRunner runner = collaborators.script_runner ? collaborators.script_runner
                                                      : script_runner_for(ScriptHost::from_process_environment());
    PrinterProvisioner provisioner = collaborators.printer_provisioner;
    if (!provisioner) {
      QueueRecorder recorder = collaborators.queue_recorder;
      // The built-in recorder is used only with the built-in script runner. With a supplied runner
      // and no recorder, the recorder stays empty, so queues that runner handles are not written
      // to the managed-queue record.
      if (!recorder && !collaborators.script_runner)
        recorder = [](const std::string& queue, const std::string& display) { record_managed_queue(queue, display); };
      // Captures runner and recorder by value, so the provisioner holds its own copies and does
      // not depend on the variables of this block.
      provisioner = [runner, recorder](const PrinterProvisionRequest& provision, const Deadline& budget) {
        return configure_printer_with_installed_driver(provision, budget, runner, probe_ipp_everywhere, recorder);
      };
    }
    results = setup_system(setup, setup_deadline, runner, provisioner);
  }
  // An answer that is not an object is treated as empty. driver_installed is then missing, and the
  // job ends below with "Windows printer provisioning failed."
  if (!results.is_object()) results = Json::object();

  PrinterAutomationResult result;
  result.vendor = printer_vendor_text(vendor);
  result.brand = device.brand;
  result.model = device.model;
  result.details = results;

  // From here the setup results are checked in a fixed order and the first problem decides the
  // message. Specific codes come before the flag they belong to; after it, driver_required would
  // only get the general driver message.
  const std::string driver_code = text_of(results, "driver_result_code");
  if (driver_code == "driver_required") {
    result.message =
        "A compatible Windows print driver is required. Install it with Windows Update or the manufacturer's "
        "installer, then retry.";
    return result;
  }
  // The message names the queue in the form the scheduler uses, which scheduler_queue_name derives
  // from the requested printer name.
  if (driver_code == QUEUE_NOT_MANAGED) {
    result.message = queue_not_managed_message(scheduler_queue_name(setup.printer_name));
    return result;
  }
  // Applies to scan-only jobs as well, so setup has to report driver_installed as true for them
  // too.
  if (!is_true(results, "driver_installed")) {
    // The result code is what support needs; the person sees the message.
    logger().warn("Printer provisioning did not finish: result code " + (driver_code.empty() ? "none" : driver_code) +
                  ", scan result code " + text_of(results, "scan_result_code", "none") + ".");
    result.message = driver_failure_message(driver_code);
    return result;
  }
  // The two network codes are checked before user_created, so that they get their own advice and
  // not the support reference.
  const std::string scan_code = text_of(results, "scan_result_code");
  if (scan_code == "network_profile_failed") {
    result.message = "The printer network could not be set to Private. Check Windows network policy and retry setup.";
    return result;
  }
  if (scan_code == "firewall_failed") {
    result.message =
        "Windows Firewall could not be configured for scan delivery. Check your organization's firewall policy and "
        "retry setup.";
    return result;
  }
  if (!is_true(results, "user_created")) {
    // The reference joins the failed stage and the system error: with no stage and error 5 it
    // reads SCAN-initialize-5, and with neither SCAN-initialize-0.
    result.message = "Scan setup could not finish automatically. Please retry. If it fails again, contact Quorvan "
                     "support with reference SCAN-" +
                     reference_part(results, "scan_failure_stage", "initialize") + "-" +
                     reference_part(results, "scan_os_error", "0") + ".";
    return result;
  }
  if (!is_true(results, "folder_created") || !is_true(results, "smb_configured")) {
    result.message = "SMB folder/share setup failed.";
    return result;
  }

  // Filled by position in the order of JobContext. Share path and account name come from the setup
  // results, while the password is the one settled at the start, so the device entry matches the
  // account just prepared.
  JobContext job{config, collaborators, deadline, password, text_of(results, "smb_path"), text_of(results, "username"),
                 results};
  result.smb_path = job.smb_path;
  // Ricoh leaves the switch and is handled after it, which gives every path a return. A new vendor
  // needs its own case, or its jobs would go to the Ricoh writer.
  switch (vendor) {
    case PrinterVendor::PANTUM:
      return write_pantum_destination(job, std::move(result));
    case PrinterVendor::CANON:
      return write_canon_destination(job, std::move(result));
    case PrinterVendor::RICOH:
      break;
  }
  return write_ricoh_destination(job, std::move(result));
}

}  // namespace

PrinterAutomationResult run_printer_configuration(const PrinterAutomationConfig& config, const Settings& settings,
                                                  const PrinterAutomationOptions& options,
                                                  const PrinterAutomationCollaborators& collaborators) {
  // A deadline supplied by the caller replaces the default one. It covers the job and the report
  // together, so a slow job leaves less time for reporting.
  const Deadline deadline = options.deadline ? *options.deadline : Deadline::after(PRINTER_OPERATION_SECONDS);
  // An exception that run_job lets through goes straight to the caller, and no report is sent for
  // that job.
  PrinterAutomationResult result = run_job(config, settings, options, collaborators, deadline);
  report_outcome(config, result, deadline, settings, options, collaborators);
  return result;
}

}  // namespace quorvan
