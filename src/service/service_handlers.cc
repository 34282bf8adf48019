/*
 * Answers the service's protocol actions: printer setup and repair, counter status and reports,
 * profiles, address books and updates. build_service_handlers keeps its options in one shared
 * object, fills empty callbacks with defaults and binds the table entries to it. A setup passes
 * the review gate, runs the automation on the committed profile, fills in the profile's address if
 * it is still missing, and may then configure and report counters. Counter status comes from the
 * shared runtime or straight from the device, with toner and faults added on a refresh. Fault
 * codes are remembered between reads, so that only changes are logged.
 */
#include "service/service_handlers.h"

#include "core/ipc/request_caller.h"
#include "platform/user_directories.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "core/migration/migration_review.h"
#include "core/pantum/pantum_health.h"
#include "core/automation/printer_automation.h"
#include "core/automation/printer_automation_config.h"
#include "core/automation/printer_config_schema.h"
#include "core/snmp/printer_health.h"
#include "core/provisioning/queue_repair.h"
#include "core/runtime_paths.h"
#include "core/protocol/service_results.h"
#include "core/snmp/snmp_counters.h"
#include "core/unicode_text.h"
#include "service/counter_reporting.h"
#include "utils/log.h"

namespace quorvan {

namespace fs = std::filesystem;

namespace {

LogChannel& service_log() { return log_channel(SERVICE_LOG_CHANNEL); }

// refresh_tolerantly compares an exception's text with this string, so the wording must match the
// thrown message exactly; otherwise the failure is passed on even for a device that still gives
// health.
constexpr const char* COUNTERS_UNREADABLE = "The printer counters could not be read.";
constexpr const char* QUEUE_GONE = "The selected printer is no longer installed.";

std::string upper(std::string_view text) {
  std::string out(text);
  // std::toupper is undefined for negative values other than EOF, and a plain char can be negative
  // for bytes above 127, hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A value that is not an object, a missing key and a value of another type all give an empty
// string, so callers have one case to test. A number under the key also reads as empty.
std::string text_or_empty(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// Matches anywhere in the upper-cased model, so prefixes and suffixes do not matter.
// add_printer_health makes the same two tests, so a further model has to be added in both places.
bool health_model(const Json& status) {
  std::string model = upper(text_or_empty(status, "model"));
  return model.find("CM230") != std::string::npos || model.find("RICOH") != std::string::npos;
}

// Demangles the exception's dynamic type and keeps the part after the last "::", so
// quorvan::RuntimeError becomes RuntimeError. The raw name is used when demangling fails.
std::string type_name(const std::exception& error) {
  int failed = 0;
  const char* raw = typeid(error).name();
  char* readable = abi::__cxa_demangle(raw, nullptr, nullptr, &failed);
  std::string name = failed == 0 && readable ? readable : raw;
  // __cxa_demangle allocates with malloc, so the buffer is freed here, after the copy into name;
  // free accepts a null pointer.
  std::free(readable);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// The public counters of a reading, as the counter runtime names them.
Json public_counters(const Json& reading) {
  return canonical_counters(reading);
}

std::optional<InstalledPrinter> installed_queue(const InstalledPrinterLister& list, const std::string& name) {
  if (!list) throw RuntimeError("Installed printers are unavailable.");
  for (const auto& printer : list(false))
    if (printer.name == name) return printer;
  return std::nullopt;
}

// Wraps the address in a minimal payload so that it passes the same validation as a printer job,
// and returns the address the validator hands back, not the input. A validation error goes to the
// caller.
std::string private_printer_address(const std::string& address) {
  Json payload = Json{{"printer_ip", strip_unicode_space(address)}, {"provision_mode", "vendor_tcpip"}};
  return validate_printer_payload(payload, true, "")["printer_ip"].get<std::string>();
}

// Refreshes the runtime, tolerating an unreadable counter set on devices that still give health.
void refresh_tolerantly(ServiceCounterRuntime& runtime, const Deadline& deadline) {
  try {
    runtime.refresh(deadline);
  } catch (const std::exception& error) {
    // Swallowing the error needs both the exact message and a model that gives health; otherwise
    // the bare throw passes the original exception on. After a swallowed failure the callers still
    // read the status and add health to it.
    if (std::string(error.what()) != COUNTERS_UNREADABLE || !health_model(runtime.public_status())) throw;
  }
}

std::mutex fault_memory_mutex;
// Maps a printer address to the sorted fault codes of its last successful health read. It lives in
// memory only, so after a restart faults that are still present are logged once more as new.
std::map<std::string, std::vector<std::string>> fault_memory;

}  // namespace

Json migration_review_result() {
  return Json{{"result_code", "migration_review_required"}, {"message", MIGRATION_REVIEW_MESSAGE}};
}

// The predicate is asked at every job, not once at build time, so jobs can start running when it
// turns false without rebuilding the handler. An empty predicate means no gate.
PrinterJobHandler build_service_job_handler(std::shared_ptr<ServiceCounterRuntime> runtime, PrinterJobHandler runner,
                                            std::function<bool()> review_required) {
  return [runtime = std::move(runtime), runner = std::move(runner), review_required = std::move(review_required)](
             const Json& job, const std::optional<Deadline>& deadline) {
    if (review_required && review_required()) {
      PrinterAutomationResult refused;
      refused.message = MIGRATION_REVIEW_MESSAGE;
      return refused;
    }
    bool report_counters = job.is_object() && job.contains("report_counters") && job["report_counters"] == true;
    Json run_job = job;
    // Only the runner's copy has the flag switched off. The original job, with reporting still on,
    // goes to configure_from_setup below.
    if (report_counters) run_job["report_counters"] = false;
    PrinterAutomationResult result = runner(run_job, deadline);
    if (report_counters && runtime) {
      try {
        // configure_from_setup gets the result whether or not the run succeeded, and its return
        // value decides if a report is sent. A failure in either call is logged and dropped,
        // because the printer work is done and its result must still reach the caller.
        if (runtime->configure_from_setup(job, result)) runtime->report("setup", deadline);
      } catch (const std::exception&) {
        service_log().log(LogLevel::warning, "Setup counter report failed.", std::source_location::current(),
                          std::current_exception());
      }
    }
    return result;
  };
}

// After a successful automation this works in three phases: read identity and token under the
// profile lock, send the address to the portal without the lock, then lock again and commit only
// if nothing changed meanwhile. The split keeps a slow network request from blocking other users
// of the profile.
PrinterAutomationResult run_service_printer_configuration(const Json& job, const std::optional<Deadline>& deadline,
                                                          const PrinterAutomationRunner& automation,
                                                          const ServiceBackend& backend) {
  if (!automation) throw RuntimeError("Printer automation is unavailable.");
  // One budget covers the automation, the portal request and the final commit, so time spent on
  // the setup is gone for the later steps.
  Deadline budget = deadline ? *deadline : Deadline::after(SERVICE_SCHEDULED_OPERATION_TIMEOUT_SECONDS);
  const std::string origin = backend.origin;
  PrinterAutomationResult result =
      automation(job, [origin] { return load_committed_machine_profile(origin); }, budget);
  if (!result.success) return result;

  Json profile = load_committed_machine_profile(origin);
  std::string machine_code = strip_unicode_space(text_or_empty(job, "machine_code"));
  // The address is completed only for a profile that has none and whose machine code equals the
  // job's. The test for an empty code matters: two empty codes would compare equal and match an
  // unrelated profile.
  if (!text_or_empty(profile, "ip_address").empty() || machine_code.empty() ||
      text_or_empty(profile, "machine_code") != machine_code)
    return result;

  std::string printer_ip = text_or_empty(job, "printer_ip");
  try {
    ProfileIdentity identity;
    std::string counter_token;
    std::optional<std::string> address_url;
    {
      std::lock_guard lock(profile_transaction_lock());
      // Loaded again because the check above ran without the lock. Profile and reference must name
      // the same printer and profile, or the token might belong to another setup than the address
      // being sent.
      Json current = load_committed_machine_profile(origin);
      ProfileReference reference = load_profile_reference();
      identity = profile_identity(current);
      if (identity != ProfileIdentity{reference.printer_id, reference.profile_id})
        throw RuntimeError("Setup profile identity changed.");
      counter_token = text_or_empty(current, "counter_token");
      if (current.contains("ip_address_url")) address_url = text_or_empty(current, "ip_address_url");
    }
    Json answer = backend.client(counter_token).update_printer_ip(printer_ip, address_url, budget);
    std::string machine_id;
    if (answer.is_object() && answer.contains("machine_id")) {
      const Json& id = answer["machine_id"];
      // The id may arrive as a string or an integer: 42 becomes "42" and can be compared with the
      // stored text. Other types become empty.
      machine_id = id.is_string() ? id.get<std::string>() : id.is_number_integer() ? id.dump() : "";
    }
    // The answer must name the same machine and echo the address that was sent. Otherwise the
    // local profile would get an address that the portal does not hold.
    if (machine_id != identity.first || text_or_empty(answer, "ip_address") != printer_ip)
      throw RuntimeError("Portal already has a different printer address.");
    {
      std::lock_guard lock(profile_transaction_lock());
      // The lock was released during the request, so the profile may have been replaced or given
      // an address meanwhile. Identity, empty address and reference are therefore all checked
      // again before writing.
      Json current = load_committed_machine_profile(origin);
      ProfileReference reference = load_profile_reference();
      bool unchanged = false;
      try {
        unchanged = profile_identity(current) == identity && text_or_empty(current, "ip_address").empty() &&
                    ProfileIdentity{reference.printer_id, reference.profile_id} == identity;
      } catch (const ProfileTransactionError&) {
      }
      // A profile that changed in between is left as it is, and the message is not extended. A
      // ProfileTransactionError from the check has the same effect.
      if (unchanged) {
        current["ip_address"] = printer_ip;
        commit_profile_and_reference(reference.setup_code, current, budget);
      }
    }
  } catch (const std::exception&) {
    service_log().log(LogLevel::warning, "Post-install printer IP synchronization failed.",
                      std::source_location::current(), std::current_exception());
    // The result keeps its success flag, since the printer itself was set up; only the text tells
    // the user about the missing address.
    result.message += " Printer setup completed, but its IP could not be saved to the portal.";
  }
  return result;
}

PrinterAutomationRunner service_printer_automation(const Settings& settings) {
  // Settings are captured by value, so the runner can outlive the caller's object. The requesting
  // user is looked up inside the lambda at each run, so one runner can serve requests from
  // different users.
  return [settings](const Json& job, const std::function<Json()>& profile_loader,
                    const std::optional<Deadline>& deadline) {
    PrinterAutomationOptions options;
    options.deadline = deadline;
    options.machine_profile_loader = profile_loader;
    // The signed-in user who asked for the setup may read the scans; scheduled runs add nobody.
    if (auto caller = current_request_caller(); caller && *caller != 0)
      options.desktop_user = account_name(*caller).value_or("");
    std::string origin = settings.machine_center_origin;
    options.base_url_resolver = [origin] { return origin; };
    return run_printer_configuration(config_from_mapping(job), settings, options);
  };
}

PrinterRepairRunner service_printer_repair(const Settings& settings) {
  return [settings](const std::string& queue_name, const std::string& repair, const std::function<Json()>& config_loader,
                    const std::optional<Deadline>& deadline) {
    QueueRepairHost host;
    host.settings = settings;
    // Unlike service_printer_automation, this run sets no desktop user, and its deadline is the
    // budget that the repair hands over.
    host.scan_only_pipeline = [settings](const Json& payload, const Deadline& budget) {
      PrinterAutomationOptions options;
      options.scan_only = true;
      options.deadline = budget;
      options.machine_profile_loader = [] { return Json::object(); };
      std::string origin = settings.machine_center_origin;
      options.base_url_resolver = [origin] { return origin; };
      return run_printer_configuration(config_from_mapping(payload), settings, options);
    };
    return repair_installed_printer(queue_name, repair, config_loader, deadline, host);
  };
}

// Returns the status unchanged when it has no address, the model has no health reader, the read
// fails or the answer is not an object. Health is an extra, so a failing reader must not cost the
// caller its counters.
Json add_printer_health(Json status, const Deadline& deadline, const PrinterHealthReader& read_health) {
  std::string model = upper(text_or_empty(status, "model"));
  std::string address = text_or_empty(status, "printer_ip");
  bool ricoh = model.find("RICOH") != std::string::npos;
  if (address.empty() || (!ricoh && model.find("CM230") == std::string::npos)) return status;
  std::string vendor = ricoh ? "Ricoh" : "Pantum";
  Json health;
  try {
    health = read_health(vendor, address, deadline);
  } catch (const std::exception& error) {
    service_log().log(LogLevel::warning, vendor + " health read failed: " + type_name(error));
    // Returning here leaves fault_memory as it was, so a device that is briefly unreachable does
    // not have its faults logged as cleared and later as new again.
    return status;
  }
  if (!health.is_object()) return status;
  if (health.contains("toner_percent")) status["toner_percent"] = health["toner_percent"];
  Json faults = health.contains("faults") && health["faults"].is_array() ? health["faults"] : Json::array();
  if (health.contains("faults")) status["device_faults"] = faults;

  std::vector<std::string> codes;
  for (const auto& fault : faults) codes.push_back(text_or_empty(fault, "code"));
  // Sorted so that the comparison ignores the device's order and binary_search works on both
  // lists.
  std::sort(codes.begin(), codes.end());
  std::vector<std::string> remembered;
  {
    std::lock_guard lock(fault_memory_mutex);
    // Stores the new codes and takes out the old ones in one step under the lock, so two
    // concurrent reads cannot both log a change against the same old list. An address seen for the
    // first time yields an empty list, so all its faults count as new.
    remembered = std::exchange(fault_memory[address], codes);
  }
  // With A and B remembered and B and C read now, C is logged as a new fault, A as cleared, and B
  // not at all.
  if (codes != remembered) {
    auto& log = service_log();
    for (const auto& fault : faults) {
      std::string code = text_or_empty(fault, "code");
      if (!std::binary_search(remembered.begin(), remembered.end(), code))
        log.log(LogLevel::warning, vendor + " device fault " + code + ": " + text_or_empty(fault, "message"));
    }
    for (const auto& code : remembered)
      if (!std::binary_search(codes.begin(), codes.end(), code))
        log.log(LogLevel::info, vendor + " device fault cleared: " + code);
  }
  return status;
}

ServiceHandlers build_service_handlers(ServiceHandlerOptions options) {
  if (!options.runtime) throw ValueError("The service handlers need a counter runtime.");
  // The handlers co-own this object, so the options stay alive after the function returns. The
  // reference o is for use in this function only; a lambda has to capture shared or a copy, since
  // a captured reference would dangle.
  auto shared = std::make_shared<ServiceHandlerOptions>(std::move(options));
  ServiceHandlerOptions& o = *shared;
  const std::string origin = o.backend.origin;
  const fs::path config_path = o.config_path;
  auto review = [config_path] { return migration_review_required(config_path); };

  if (!o.read_health)
    o.read_health = [](const std::string& vendor, const std::string& ip, const Deadline& deadline) {
      return vendor == "Ricoh" ? read_ricoh_health(ip, "public", deadline) : read_pantum_health(ip, deadline);
    };
  if (!o.read_counters)
    o.read_counters = [](const std::string& ip, const Deadline& deadline) {
      return read_printer_counters(ip, 3.0, "public", deadline);
    };
  if (!o.printer_handler) {
    // Copies are captured instead of shared: this callback is stored inside the shared options,
    // and holding shared there would form a reference cycle that is never freed. The other
    // defaults follow the same rule.
    auto automation = o.automation;
    auto backend = o.backend;
    o.printer_handler = build_service_job_handler(
        o.runtime,
        [automation, backend](const Json& job, const std::optional<Deadline>& deadline) {
          return run_service_printer_configuration(job, deadline, automation, backend);
        },
        review);
  }
  if (!o.profile_loader) o.profile_loader = [origin] { return load_profile_for_service(origin); };
  if (!o.profile_syncer)
    o.profile_syncer = [backend = o.backend](const std::string& code, const Deadline& deadline) {
      return sync_machine_profile_for_service(code, deadline, backend);
    };
  // Used by the default address-book callbacks and by the printer_name forms in the table, which
  // call installed_address_book directly and so bypass a replaced callback.
  AddressBookServices services{o.backend, o.list_printers, o.address_book_device};
  if (!o.address_book_backup)
    o.address_book_backup = [services](const std::string& printer_id, const std::string& profile_id,
                                       const Deadline& deadline) {
      return backup_address_book_for_service(printer_id, profile_id, deadline, services);
    };
  if (!o.address_book_versions)
    o.address_book_versions = [services](const std::string& printer_id, const Deadline& deadline) {
      return list_address_book_versions_for_service(printer_id, deadline, services);
    };
  if (!o.address_book_restore)
    o.address_book_restore = [services](const std::string& printer_id, const std::string& profile_id,
                                        const std::string& version_id, const Deadline& deadline) {
      return restore_address_book_for_service(printer_id, profile_id, version_id, deadline, services);
    };
  auto pager = std::make_shared<AddressBookVersionPager>(
      [shared](const std::string& printer_id, const Deadline& deadline) {
        return shared->address_book_versions(printer_id, deadline);
      },
      o.pager_clock);

  auto runtime = o.runtime;

  auto counter_status = [shared, review, runtime](const Json& payload, const Deadline& deadline) -> Json {
    bool refresh = payload.contains("refresh") && payload["refresh"] == true;
    bool pending = review();
    // Recovery runs only while no review is pending and no target is configured. The saved first
    // job must have asked for reporting, and its address must match an installed queue; the search
    // ends at the first match.
    if (!pending && runtime->public_status().value("configured", false) != true) {
      try {
        Json job = configuration_document(shared->config_path, shared->backend.origin).first_job;
        if (job.value("report_counters", false) == true && shared->list_printers) {
          for (const auto& printer : shared->list_printers(false))
            if (printer_address(printer) == job.value("printer_ip", "")) {
              PrinterAutomationResult recovered;
              recovered.message = "Recovered counter configuration for an installed printer.";
              recovered.details = Json{{"driver_installed", true}};
              runtime->configure_from_setup(job, recovered);
              break;
            }
        }
      } catch (const std::exception&) {
        service_log().log(LogLevel::warning, "Counter target recovery failed.", std::source_location::current(),
                          std::current_exception());
      }
    }
    if (payload.contains("printer_name") && !pending) {
      auto queue = installed_queue(shared->list_printers, payload["printer_name"].get<std::string>());
      if (!queue) throw RuntimeError(QUEUE_GONE);
      std::string address = private_printer_address(printer_address(*queue));
      if (auto target = runtime->for_printer(address)) {
        Json status = target->public_status();
        if (refresh) {
          refresh_tolerantly(*target, deadline);
          // Reads the status again, because the copy taken above holds the values from before the
          // refresh.
          status = add_printer_health(target->public_status(), deadline, shared->read_health);
        }
        return validate_counter_status(status);
      }
      // The general status serves as a template. The fields set below replace values that belong
      // to the configured printer and would otherwise show up under this queue.
      Json status = runtime->public_status();
      std::string model = queue->driver;
      // Cut by code points, not bytes, so no UTF-8 character is split: a driver name of 130 code
      // points keeps its first 128.
      if (auto cut = code_point_length(model); cut && *cut > 128) model = encode_utf8(decode_utf8(model).substr(0, 128));
      status["configured"] = false;
      status["printer_ip"] = address;
      // add_printer_health picks the reader from this field, so for a queue without a target the
      // driver name decides whether health is read.
      status["model"] = model;
      for (const char* key : {"serial_number", "machine_code", "reading_at", "last_attempt_at", "last_success_at",
                              "next_scheduled_report"})
        status[key] = "";
      status["reporting"] = false;
      status["latest_counters"] = Json::object();
      status["result_code"] = "not_configured";
      status["message"] = "Local counters are available. Set up this printer to enable portal reporting.";
      if (refresh) {
        Json counters = public_counters(shared->read_counters(address, deadline));
        status["latest_counters"] = counters;
        status["reading_at"] = local_iso_timestamp();
        status = add_printer_health(status, deadline, shared->read_health);
        // Empty counters are accepted as long as the status holds toner levels; with neither, the
        // refresh fails.
        if (counters.empty() && !status.contains("toner_percent"))
          throw RuntimeError("The selected printer counters could not be read.");
      }
      return validate_counter_status(status);
    }
    // While a review is pending the counters are not refreshed even if asked, though health is
    // still read further down.
    if (refresh && !pending) refresh_tolerantly(*runtime, deadline);
    Json status = runtime->public_status();
    if (pending) {
      status["service_state"] = "migration_review_required";
      status["result_code"] = "migration_review_required";
      status["message"] = MIGRATION_REVIEW_MESSAGE;
    }
    if (!status.contains("latest_counters")) status["latest_counters"] = Json::object();
    if (refresh) status = add_printer_health(status, deadline, shared->read_health);
    return validate_counter_status(status);
  };

  // A queue without a counter target is answered with not_configured, while a queue that is gone
  // throws. Without a printer_name the report goes through the runtime itself.
  auto report_now = [shared, review, runtime](const Json& payload, const Deadline& deadline) -> Json {
    if (review()) return migration_review_result();
    if (payload.contains("printer_name")) {
      auto queue = installed_queue(shared->list_printers, payload["printer_name"].get<std::string>());
      if (!queue) throw RuntimeError(QUEUE_GONE);
      auto target = runtime->for_printer(strip_unicode_space(printer_address(*queue)));
      if (!target)
        return Json{{"result_code", "not_configured"}, {"message", "Set up this printer to enable portal reporting."}};
      return mapping_result(target->report("manual", deadline), "Counter report");
    }
    return mapping_result(runtime->report("manual", deadline), "Counter report");
  };

  // A repair checks the review state here, before repair_printer is called. An ordinary job relies
  // on printer_handler for that: the default one is gated, and a replacement has to bring its own
  // check.
  auto run_printer = [shared, review](const Json& payload, const Deadline& deadline) -> Json {
    const std::string origin = shared->backend.origin;
    PrinterAutomationResult result;
    if (payload.contains("repair")) {
      Json checked = validate_action_payload(ServiceAction::RUN_PRINTER_CONFIGURATION, payload, origin);
      if (review()) {
        result.message = "Review the migrated setup before repairing printers.";
      } else {
        if (!shared->repair_printer) throw RuntimeError("Printer repair is unavailable.");
        auto config_loader = [shared] { return load_service_config(shared->config_path, shared->backend.origin, MigrationGate{true}); };
        result = shared->repair_printer(checked["printer_name"].get<std::string>(), checked["repair"].get<std::string>(),
                                        config_loader, deadline);
      }
    } else {
      Json job = validate_printer_payload(payload, false, origin);
      result = shared->printer_handler(job, deadline);
    }
    // Of the run's details only this one result code goes into the answer, and only after a
    // failure. Another code meant for clients has to be let through here.
    Json details = Json::object();
    if (!result.success && result.details.is_object() && result.details.value("result_code", "") == "duplicate_address_book_name")
      details["result_code"] = "duplicate_address_book_name";
    return Json{{"success", result.success}, {"message", result.message}, {"vendor", result.vendor},
                {"brand", result.brand},     {"model", result.model},     {"smb_path", result.smb_path},
                {"details", details}};
  };

  // The entries read required keys such as setup_code and version_id straight from the payload, so
  // these must be present as strings before a handler is called.
  return ServiceHandlers(ServiceHandlerSet{
      .ping = [](const Json&, const Deadline&) { return Json{{"pong", true}}; },
      .health = [](const Json&, const Deadline&) { return Json{{"service_state", "running"}, {"protocol_version", PROTOCOL_VERSION}}; },
      .read_configuration = [shared](const Json&, const Deadline&) {
        return read_public_configuration(shared->config_path, shared->backend.origin);
      },
      .update_configuration = [shared](const Json& payload, const Deadline& deadline) {
        return update_service_configuration(payload, shared->config_path, deadline, shared->backend.origin);
      },
      .read_machine_profile = [shared](const Json&, const Deadline&) {
        return mapping_result(shared->profile_loader(), "Machine profile load");
      },
      .sync_machine_profile = [shared](const Json& payload, const Deadline& deadline) {
        return mapping_result(shared->profile_syncer(payload["setup_code"].get<std::string>(), deadline),
                              "Machine profile sync");
      },
      .backup_address_book = [shared, services](const Json& payload, const Deadline& deadline) {
        if (payload.contains("printer_name"))
          return installed_address_book(payload["printer_name"].get<std::string>(), "upload",
                                        payload["setup_code"].get<std::string>(), "", std::nullopt, deadline, services);
        return mapping_result(shared->address_book_backup(payload["printer_id"].get<std::string>(),
                                                          payload["profile_id"].get<std::string>(), deadline),
                              "Address-book backup");
      },
      .list_address_book_versions = [pager, services](const Json& payload, const Deadline& deadline) {
        std::optional<std::string> cursor;
        // A null cursor is treated like a missing one, in both the installed-queue form and the
        // paged form.
        if (payload.contains("cursor") && payload["cursor"].is_string()) cursor = payload["cursor"].get<std::string>();
        if (payload.contains("printer_name"))
          return installed_address_book(payload["printer_name"].get<std::string>(), "list",
                                        payload["setup_code"].get<std::string>(), "", cursor, deadline, services);
        return pager->page(payload["printer_id"].get<std::string>(), cursor, payload["limit"].get<std::int64_t>(),
                           deadline);
      },
      .restore_address_book_version = [shared, services](const Json& payload, const Deadline& deadline) {
        if (payload.contains("printer_name"))
          return installed_address_book(payload["printer_name"].get<std::string>(), "restore",
                                        payload["setup_code"].get<std::string>(),
                                        payload["version_id"].get<std::string>(), std::nullopt, deadline, services);
        return mapping_result(shared->address_book_restore(payload["printer_id"].get<std::string>(),
                                                           payload["profile_id"].get<std::string>(),
                                                           payload["version_id"].get<std::string>(), deadline),
                              "Address-book restore");
      },
      .run_printer_configuration = run_printer,
      .counter_status = counter_status,
      .report_counters_now = report_now,
      .prepare_update = [shared](const Json& payload, const Deadline& deadline) {
        if (!shared->update_preparer) throw RuntimeError("Internal update preparation is unavailable.");
        return mapping_result(shared->update_preparer(payload["expected_version"].get<std::string>(), deadline),
                              "Internal update preparation");
      },
  });
}

}  // namespace quorvan
