/*
 * Sets up a print queue by running embedded scripts and turning each outcome into a result code.
 * The request is checked first, then the installed drivers are listed, a driver is chosen by
 * vendor or by an IPP probe, and one last script run creates the queue. In vendor mode a missing
 * driver may be installed on the way, after which the drivers are listed again. Every script run
 * and the probe receive the same deadline. The recorder is called only after the queue has been
 * created.
 */
#include "core/provisioning/printer_queue_provisioning.h"

#include <algorithm>

#include "core/provisioning/driver_allowlists.h"
#include "core/unicode_text.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

PrinterProvisionResult failure(std::string code) {
  // A failed run never reads as success.
  if (code == "ok") code = "os_error";
  return PrinterProvisionResult{false, std::move(code), std::nullopt, ""};
}

// Lets spellings of a model compare equal: "CM-230 ADN" and "CM230ADN" both give "CM230ADN".
std::string without_hyphens_and_spaces(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '-' && c != ' ') out.push_back(c);
  return out;
}

std::string upper_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The order of the candidates is the order of preference; the order of the installed names plays
// no part. Names must match exactly, including case.
template <typename List>
std::optional<std::string> first_installed(const List& candidates, const std::vector<std::string>& installed) {
  for (auto name : candidates)
    if (std::find(installed.begin(), installed.end(), name) != installed.end()) return std::string(name);
  return std::nullopt;
}

// The names of a "ListDrivers" payload, or none when it is not a list of texts.
std::optional<std::vector<std::string>> driver_names(const Json& payload) {
  auto found = payload.find("drivers");
  if (!payload.is_object() || found == payload.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& name : *found) {
    // One entry that is not text rejects the whole list, whereas an empty array is a valid answer
    // meaning that no driver is installed.
    if (!name.is_string()) return std::nullopt;
    names.push_back(name.get<std::string>());
  }
  return names;
}

// Holds either names or a failure code: the code is empty exactly when names is set.
struct DriverList {
  std::optional<std::vector<std::string>> names;
  std::string failure_code;  // set when the run failed or raised
};

DriverList list_drivers(const ScriptRunner& runner, const Deadline& deadline) {
  ScriptResult result;
  try {
    result = runner(EmbeddedScript::PRINTING, Json{{"operation", "ListDrivers"}}, deadline);
  } catch (const std::exception&) {
    return {std::nullopt, "os_error"};
  }
  // A run that reports failure together with the code "ok" contradicts itself and is passed on as
  // "os_error".
  if (!result.success) return {std::nullopt, result.result_code == "ok" ? "os_error" : result.result_code};
  auto names = driver_names(result.payload);
  if (!names) return {std::nullopt, "os_error"};
  return {names, ""};
}

}  // namespace

std::optional<std::string> select_fixed_vendor_driver(PrinterVendor vendor, std::string_view model_name,
                                                      const std::vector<std::string>& installed) {
  switch (vendor) {
    case PrinterVendor::RICOH:
      return first_installed(RICOH_DRIVER_NAMES, installed);
    case PrinterVendor::CANON:
      return first_installed(CANON_DRIVER_NAMES, installed);
    // Both sides are brought to one compact lower-case form. The model "Pantum CM-230 ADN" loses
    // its hyphen, spaces and maker prefix and becomes "pantumcm230adnseries", which a listed name
    // spelled "Pantum CM230ADN Series" also yields.
    case PrinterVendor::PANTUM: {
      std::string model = case_fold(without_hyphens_and_spaces(model_name));
      // Runs after case folding, so the prefix is found however it was capitalised, and a model
      // given without it ends up the same.
      if (model.starts_with("pantum")) model = model.substr(6);
      std::string wanted = "pantum" + model + "series";
      std::vector<std::string_view> candidates;
      for (auto name : PANTUM_DRIVER_NAMES) {
        std::string compact;
        for (char c : name)
          if (c != ' ') compact.push_back(c);
        if (case_fold(compact) == wanted) candidates.push_back(name);
      }
      return first_installed(candidates, installed);
    }
  }
  return std::nullopt;
}

// Error messages and the recorder use this name, while the script gets no name when the request
// has none. The defaults here must therefore agree with the name the script picks itself.
std::string provisioned_queue_display_name(const PrinterProvisionRequest& request) {
  if (!request.printer_name.empty()) return request.printer_name;
  return (request.provision_mode == PrinterProvisionMode::vendor_tcpip ? "Quorvan Printer " : "Quorvan IPP Printer ") +
         request.printer_host;
}

PrinterProvisionResult configure_printer_with_installed_driver(const PrinterProvisionRequest& request,
                                                               const Deadline& deadline, const ScriptRunner& runner,
                                                               const IppProbe& probe, const QueueRecorder& recorder) {
  if (!request.printer_name.empty()) {
    try {
      validate_printer_name(Json(request.printer_name));
    } catch (const ValueError&) {
      return failure("invalid_request");
    }
  }
  // The scheduler's tools would read such a name as an option.
  if (scheduler_queue_name(provisioned_queue_display_name(request)).starts_with('-')) return failure("invalid_request");
  // These checks come before the first script run, so a bad address or model name changes nothing
  // on the machine. An empty model name is allowed.
  if (!is_private_ipv4(request.printer_host) || !is_printable_text_of_length(request.model_name, 0, 128))
    return failure("invalid_request");

  DriverList drivers = list_drivers(runner, deadline);
  if (!drivers.names) return failure(drivers.failure_code);

  Json script_request;
  std::string driver;
  if (request.provision_mode == PrinterProvisionMode::vendor_tcpip) {
    // An already installed driver wins; the installer branch below is entered only when this finds
    // none.
    auto chosen = select_fixed_vendor_driver(request.vendor, request.model_name, *drivers.names);
    std::string model = upper_ascii(without_hyphens_and_spaces(request.model_name));
    // Ricoh qualifies for any model, Pantum only for the CM230ADN with or without the maker's name
    // in front. Other combinations without an installed driver end in "driver_required".
    bool installer = request.vendor == PrinterVendor::RICOH ||
                     (request.vendor == PrinterVendor::PANTUM && (model == "CM230ADN" || model == "PANTUMCM230ADN"));
    if (!chosen && installer) {
      std::string maker(printer_vendor_text(request.vendor));
      logger().info("Downloading and installing the " + maker + " print driver...");
      bool ricoh = request.vendor == PrinterVendor::RICOH;
      ScriptResult installed;
      try {
        installed = runner(ricoh ? EmbeddedScript::INSTALL_UNIVERSAL_DRIVER : EmbeddedScript::INSTALL_PANTUM_DRIVER,
                           Json{{"operation", ricoh ? "InstallRicohUniversalDriver" : "InstallPantumCM230Driver"}}, deadline);
      } catch (const std::exception&) {
        logger().error("Automatic print driver installation or verification failed.");
        return failure("os_error");
      }
      if (!installed.success) {
        std::string code = installed.result_code == "ok" ? "os_error" : installed.result_code;
        logger().error("Automatic print driver installation failed: " + code);
        return failure(code);
      }
      // The first list was taken before the installation, so the drivers are read again. The
      // installer's own success is not enough: the queue needs the exact name of a driver that is
      // now present.
      ScriptResult readback;
      try {
        readback = runner(EmbeddedScript::PRINTING, Json{{"operation", "ListDrivers"}}, deadline);
      } catch (const std::exception&) {
        logger().error("Automatic print driver installation or verification failed.");
        return failure("os_error");
      }
      if (!readback.success) {
        logger().error("Print driver installation readback failed.");
        return failure(readback.result_code);
      }
      auto names = driver_names(readback.payload);
      // A payload that is not a list of names leaves chosen empty, which the next check reports as
      // a failed installation.
      if (names) chosen = select_fixed_vendor_driver(request.vendor, request.model_name, *names);
      if (!chosen) {
        logger().error("Automatic print driver installation or verification failed.");
        return failure("os_error");
      }
    }
    if (!chosen) return failure("driver_required");
    driver = *chosen;
    script_request = Json{{"operation", "EnsureVendorTcpIpPrinter"}, {"printer_host", request.printer_host},
                          {"driver_name", driver}};
  } else {
    const auto& names = *drivers.names;
    // Looking for the class driver first avoids probing the device when the queue could not be
    // created anyway.
    if (std::find(names.begin(), names.end(), MICROSOFT_IPP_CLASS_DRIVER) == names.end())
      return failure("driver_required");
    IppCapability capability = probe(request.printer_host, deadline);
    // The URI must equal the one built from the requested host, so a probe result for another
    // address, port or path never reaches the script.
    if (!capability.supported || capability.canonical_uri != canonical_ipp_uri(request.printer_host))
      return failure("driver_required");
    driver = std::string(MICROSOFT_IPP_CLASS_DRIVER);
    script_request = Json{{"operation", "EnsureIppPrinter"}, {"ipp_uri", capability.canonical_uri}, {"driver_name", driver}};
  }
  if (!request.printer_name.empty()) script_request["printer_name"] = request.printer_name;

  ScriptResult created;
  try {
    created = runner(EmbeddedScript::PRINTING, script_request, deadline);
  } catch (const std::exception&) {
    return failure("os_error");
  }
  if (!created.success) {
    // The script reports a foreign queue under the scheduler's form of the name, so the log
    // message is built from that form and not from the display name.
    if (created.result_code == QUEUE_NOT_MANAGED) {
      std::string queue = scheduler_queue_name(provisioned_queue_display_name(request));
      logger().error(queue_not_managed_message(queue));
    }
    return failure(created.result_code == "ok" ? "os_error" : created.result_code);
  }
  // Recording comes last and cannot undo the result: when it throws, the caller still gets
  // success.
  if (recorder) {
    std::string display = provisioned_queue_display_name(request);
    try {
      recorder(scheduler_queue_name(display), display);
    } catch (const std::exception&) {
      // The queue works and carries the program's marker; only the program's name for it is lost.
      logger().warn("The printer queue was set up, but its name could not be recorded.");
    }
  }
  return PrinterProvisionResult{true, "ok", request.provision_mode, driver};
}

}  // namespace quorvan
