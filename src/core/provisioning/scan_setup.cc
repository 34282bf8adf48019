/*
 * Makes random passwords and runs the computer's side of a printer job as a chain of stages that
 * stops at the first failure. The results start out as a failed request, and each stage overwrites
 * its own fields, so an early return still gives a complete picture of how far the run got. Scan
 * result fields appear only once a scan stage has failed or all have passed. The caller's script
 * runner does the work of the scan stages, and all stages draw on the same deadline.
 */
#include "core/provisioning/scan_setup.h"

#include <openssl/rand.h>

#include <string_view>

#include "core/reporting/error_reporting.h"
#include "core/automation/printer_vendor.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view DIGITS = "0123456789";
constexpr std::string_view SYMBOLS = "!@#$%^&*";

// A uniform index below `bound` from the operating system's secure generator.
std::size_t secure_below(std::size_t bound) {
  // Values at or above the largest multiple of `bound` are redrawn, since a plain remainder would
  // favour low indexes. For bound 10 the limit is 4294967290, so 4294967290 to 4294967295 are
  // rejected and each digit stays equally likely. `bound` must not be zero.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % static_cast<std::uint32_t>(bound);
  for (;;) {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
      throw RuntimeError("secure random generator failed");
    if (value < limit) return value % bound;
  }
}

// These values are what a caller gets when the maker is not recognized, so they must describe a
// failure. There is no "scan_result_code" here: its absence means the scan stages were not
// reached.
Json initial_results(PrinterProvisionMode mode) {
  Json results = Json::object();
  results["user_created"] = false;
  results["folder_created"] = false;
  results["smb_configured"] = false;
  results["driver_installed"] = false;
  results["driver_result_code"] = "invalid_request";
  results["provision_mode"] = std::string(provision_mode_text(mode));
  results["driver_name"] = "";
  results["username"] = "scan";
  results["smb_path"] = "";
  return results;
}

}  // namespace

// One letter and one digit are drawn first, which is why a length below 2 is refused; the rest
// comes from all 70 characters.
std::string generate_random_password(std::size_t length) {
  if (length < 2) throw ValueError("Password length must be at least 2.");
  std::string alphabet = std::string(LETTERS) + std::string(DIGITS) + std::string(SYMBOLS);
  std::string password;
  password.push_back(LETTERS[secure_below(LETTERS.size())]);
  password.push_back(DIGITS[secure_below(DIGITS.size())]);
  while (password.size() < length) password.push_back(alphabet[secure_below(alphabet.size())]);
  // Fisher-Yates shuffle: without it the first character would always be a letter and the second a
  // digit. Each position swaps with one at or below it, itself included, which keeps every order
  // equally likely.
  for (std::size_t i = password.size() - 1; i > 0; --i) std::swap(password[i], password[secure_below(i + 1)]);
  return password;
}

Json setup_system(const SetupSystemRequest& request, const Deadline& deadline, const ScriptRunner& script_runner,
                  PrinterProvisioner printer_provisioner) {
  Json results = initial_results(request.provision_mode);
  auto vendor = printer_vendor_from_text(request.brand);
  if (!vendor) {
    logger().warn("Printer vendor was not recognized.");
    return results;
  }
  // A password made here does not appear in the results, so a caller that needs it later must pass
  // its own.
  const std::string password = request.password.empty() ? generate_random_password() : request.password;

  if (request.provision_print) {
    if (!printer_provisioner)
      printer_provisioner = [&script_runner](const PrinterProvisionRequest& provision, const Deadline& budget) {
        return configure_printer_with_installed_driver(provision, budget, script_runner);
      };
    PrinterProvisionRequest provision{request.provision_mode, *vendor, request.model_name, request.printer_ip,
                                      request.printer_name};
    PrinterProvisionResult printed = printer_provisioner(provision, deadline);
    results["driver_installed"] = printed.success;
    results["driver_result_code"] = printed.result_code;
    results["driver_name"] = printed.driver_name;
    // A failed queue ends the job before any network, firewall or account change is made.
    if (!printed.success) {
      if (printed.result_code == "driver_required") logger().warn("No compatible installed Windows print driver was found.");
      return results;
    }
  } else {
    // With printing left out, the driver fields report success so that callers see no print
    // failure; "driver_name" stays empty.
    results["driver_installed"] = true;
    results["driver_result_code"] = "ok";
  }

  // Each script operation is paired with the code reported when it fails; the script's own result
  // code is not passed on for these two stages.
  const std::pair<const char*, const char*> network_stages[] = {
      {"EnsureScanNetworkProfile", "network_profile_failed"},
      {"EnsureScanFirewall", "firewall_failed"},
  };
  for (const auto& [operation, failure_code] : network_stages) {
    ScriptResult result = script_runner(EmbeddedScript::SETUP_SCAN_NETWORK,
                                        Json{{"operation", operation}, {"printer_host", request.printer_ip}}, deadline);
    if (!result.success) {
      logger().error(std::string("Automatic scan network setup failed: ") + failure_code);
      results["scan_result_code"] = failure_code;
      return results;
    }
  }

  // The name is tested before it is added because validate_script_request refuses a whole request
  // with an unfit "desktop_user". Leaving it out still lets the share be set up.
  Json share_request{{"operation", "SetupScanShare"}, {"password", password}};
  if (is_account_name(request.desktop_user))
    share_request["desktop_user"] = request.desktop_user;
  else if (!request.desktop_user.empty())
    logger().warn("The signed-in account's name cannot be handed to the scan folder setup; only the scan account gets in.");
  ScriptResult share = script_runner(EmbeddedScript::SETUP_SCAN_SHARE, share_request, deadline);
  if (!share.success) {
    // A failure may come with an empty payload, for example on a timeout, so "initialize" and 0
    // can also mean that no details were given.
    std::string stage = "initialize";
    std::int64_t os_error = 0;
    if (share.payload.contains("stage") && share.payload["stage"].is_string()) stage = share.payload["stage"];
    if (share.payload.contains("os_error") && share.payload["os_error"].is_number_integer())
      os_error = share.payload["os_error"].get<std::int64_t>();
    results["scan_result_code"] = share.result_code;
    results["scan_failure_stage"] = stage;
    results["scan_os_error"] = os_error;
    report_scan_setup_failure(stage, static_cast<long>(os_error));
    return results;
  }
  results["user_created"] = true;
  results["folder_created"] = true;
  results["smb_configured"] = true;
  results["scan_result_code"] = "ok";
  // The script decides the account name, which may differ from the initial "scan". Reading both
  // members relies on parse_script_result having required them for a successful SetupScanShare.
  results["username"] = share.payload["username"];
  results["smb_path"] = share.payload["smb_path"];
  return results;
}

}  // namespace quorvan
