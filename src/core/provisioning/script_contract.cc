/*
 * Defines what may pass between the program and its provisioning scripts, in both directions. A
 * request is checked against a table of operations that fixes the script and the keys each one
 * takes, then every value is checked by a rule for its key. The operation name returned by that
 * check selects the rules for the script's answer, whose code and payload must fit the operation.
 * Anything outside the contract raises WindowsScriptError with a fixed message, so payload text
 * such as a password does not end up in the error.
 */
#include "core/provisioning/script_contract.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "core/provisioning/driver_allowlists.h"
#include "core/automation/printer_config_schema.h"
#include "core/provisioning/script_error.h"
#include "core/unicode_text.h"
#include "platform/script_interpreter.h"

namespace quorvan {
namespace {

[[noreturn]] void invalid_request() { throw WindowsScriptError(std::string(INVALID_SCRIPT_REQUEST)); }
[[noreturn]] void invalid_result() { throw WindowsScriptError(std::string(INVALID_SCRIPT_RESULT)); }

// A stage the script reports must be listed here, or its whole answer is refused as invalid
// instead of being reported as a stage failure.
constexpr std::array<std::string_view, 11> SCAN_SHARE_STAGES = {
    "initialize",       "share_check",       "folder_check",     "share_create",
    "account_check",    "account_enable",    "account_groups",   "account_conflict",
    "account_password", "share_permissions", "folder_permissions"};

constexpr std::array<std::string_view, 3> DRIVER_INSTALL_CODES = {
    "driver_download_failed", "driver_integrity_failed", "driver_install_failed"};

// One row ties an operation to the single script that may run it. Optional keys are not in `keys`;
// they are handled in validate_script_request.
struct Operation {
  std::string_view name;
  EmbeddedScript script;
  std::array<std::string_view, 3> keys;  // required keys besides "operation"; empty slots unused
  bool accepts_printer_name;
};

// A new operation needs a row here, a value rule for each new key in validate_script_request, and
// rules for its result codes and payload if it returns more than an empty object.
constexpr std::array<Operation, 8> OPERATIONS = {{
    {"ListDrivers", EmbeddedScript::PRINTING, {}, false},
    {"EnsureVendorTcpIpPrinter", EmbeddedScript::PRINTING, {"printer_host", "driver_name"}, true},
    {"EnsureIppPrinter", EmbeddedScript::PRINTING, {"ipp_uri", "driver_name"}, true},
    {"EnsureScanNetworkProfile", EmbeddedScript::SETUP_SCAN_NETWORK, {"printer_host"}, false},
    {"EnsureScanFirewall", EmbeddedScript::SETUP_SCAN_NETWORK, {"printer_host"}, false},
    {"SetupScanShare", EmbeddedScript::SETUP_SCAN_SHARE, {"password"}, false},
    {"InstallRicohUniversalDriver", EmbeddedScript::INSTALL_UNIVERSAL_DRIVER, {}, false},
    {"InstallPantumCM230Driver", EmbeddedScript::INSTALL_PANTUM_DRIVER, {}, false},
}};

const Operation* find_operation(std::string_view name) {
  for (const auto& operation : OPERATIONS)
    if (!operation.name.empty() && operation.name == name) return &operation;
  return nullptr;
}

// Walks nested arrays and objects too. JSON has no form for NaN or infinity, and dump would write
// them as null without an error, so they must be caught before encoding.
bool all_numbers_finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured())
    for (const auto& item : value)
      if (!all_numbers_finite(item)) return false;
  return true;
}

// The type test comes first because get_ref throws when the value is not a string.
bool is_string_where(const Json& value, bool (*rule)(std::string_view)) {
  return value.is_string() && rule(value.get_ref<const std::string&>());
}

// The text between prefix and suffix must be a bare private IPv4 address. The two take 6 and 14
// characters, so a 32-character URI leaves 12 for the address. Anything of 20 characters or fewer
// is refused first, which keeps the length subtraction from wrapping around.
bool is_private_ipp_uri(std::string_view uri) {
  constexpr std::string_view prefix = "ipp://";
  constexpr std::string_view suffix = ":631/ipp/print";
  if (uri.size() <= prefix.size() + suffix.size() || !uri.starts_with(prefix) || !uri.ends_with(suffix))
    return false;
  return is_private_ipv4(uri.substr(prefix.size(), uri.size() - prefix.size() - suffix.size()));
}

bool is_scan_password(std::string_view text) { return is_printable_text_of_length(text, 1, 256); }

bool is_ipp_class_driver(std::string_view name) { return name == MICROSOFT_IPP_CLASS_DRIVER; }

bool is_share_path(std::string_view path) {
  return is_printable_text_of_length(path, 0, 256) && path.starts_with("\\\\") && path.ends_with("\\ScanFolder");
}

// Equal size plus presence of every key means there are no extra keys, provided `keys` holds no
// duplicates.
bool has_exact_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (auto key : keys)
    if (!object.contains(std::string(key))) return false;
  return true;
}

// Codes are tied to operations: a driver download failure is accepted from
// InstallRicohUniversalDriver, but the same code from InstallPantumCM230Driver makes the answer
// invalid.
bool result_code_allowed(std::string_view operation, std::string_view code) {
  if (code == "ok" || code == "timeout" || code == "os_error" || code == "invalid_request") return true;
  // A queue of the asked name exists that the program did not create; it was left unchanged.
  if (code == QUEUE_NOT_MANAGED && (operation == "EnsureVendorTcpIpPrinter" || operation == "EnsureIppPrinter"))
    return true;
  return operation == "InstallRicohUniversalDriver" &&
         std::find(DRIVER_INSTALL_CODES.begin(), DRIVER_INSTALL_CODES.end(), code) != DRIVER_INSTALL_CODES.end();
}

// Operations without a branch of their own must answer with an empty object, so one that starts
// returning data needs a branch here.
bool valid_success_payload(std::string_view operation, const Json& payload) {
  if (operation == "ListDrivers") {
    if (!has_exact_keys(payload, {"drivers"})) return false;
    const Json& drivers = payload["drivers"];
    if (!drivers.is_array() || drivers.size() > 256) return false;
    return std::all_of(drivers.begin(), drivers.end(), [](const Json& name) {
      return name.is_string() && is_printable_text_of_length(name.get_ref<const std::string&>(), 1, 256);
    });
  }
  if (operation == "SetupScanShare") {
    if (!has_exact_keys(payload, {"username", "smb_path"})) return false;
    const Json& username = payload["username"];
    const Json& path = payload["smb_path"];
    // The account name is limited to two known values and the path to the expected share, because
    // setup_system copies both straight into its results.
    return username.is_string() && (username == "scan" || username == "QuorvanScan") && path.is_string() &&
           is_share_path(path.get_ref<const std::string&>());
  }
  return payload.is_object() && payload.empty();
}

// An empty object is a valid failure for every operation; only SetupScanShare may add details, and
// then both members are required.
bool valid_failure_payload(std::string_view operation, const Json& payload) {
  if (payload.is_object() && payload.empty()) return true;
  if (operation != "SetupScanShare" || !has_exact_keys(payload, {"stage", "os_error"})) return false;
  const Json& stage = payload["stage"];
  const Json& code = payload["os_error"];
  if (!stage.is_string() ||
      std::find(SCAN_SHARE_STAGES.begin(), SCAN_SHARE_STAGES.end(), stage.get_ref<const std::string&>()) ==
          SCAN_SHARE_STAGES.end())
    return false;
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and a
  // huge one could turn negative when read as signed. Both branches accept 0 to 4294967295, so -1
  // and 4294967296 are refused.
  if (code.is_number_unsigned()) return code.get<std::uint64_t>() <= 4294967295ULL;
  if (code.is_number_integer()) return code.get<std::int64_t>() >= 0 && code.get<std::int64_t>() <= 4294967295LL;
  return false;
}

}  // namespace

// The base name is fixed per script and the extension comes from the platform's interpreter. A
// value outside the enumeration falls past the switch and throws.
std::string script_file_name(EmbeddedScript script) {
  std::string extension(script_interpreter().file_extension);
  switch (script) {
    case EmbeddedScript::PRINTING:
      return "printing" + extension;
    case EmbeddedScript::SETUP_SCAN_SHARE:
      return "setup-scan-share" + extension;
    case EmbeddedScript::SETUP_SCAN_NETWORK:
      return "setup-scan-network" + extension;
    case EmbeddedScript::INSTALL_UNIVERSAL_DRIVER:
      return "install-universal-driver" + extension;
    case EmbeddedScript::INSTALL_PANTUM_DRIVER:
      return "install-pantum-driver" + extension;
  }
  invalid_request();
}

// Names must match a list entry exactly, including case and spacing.
bool is_allowed_vendor_driver_name(std::string_view name) {
  auto in = [name](const auto& list) { return std::find(list.begin(), list.end(), name) != list.end(); };
  return in(RICOH_DRIVER_NAMES) || in(CANON_DRIVER_NAMES) || in(PANTUM_DRIVER_NAMES);
}

// Takes 1 to 32 ASCII characters. The ranges are spelled out so the locale cannot widen them; a
// name with a space or a backslash, such as a domain-qualified one, is refused.
bool is_account_name(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-' || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::string encode_script_request(const Json& payload) {
  if (!all_numbers_finite(payload)) invalid_request();
  std::string encoded;
  try {
    // Writes compact, ASCII-only JSON; strict handling throws on invalid UTF-8 instead of
    // replacing it.
    encoded = payload.dump(-1, ' ', true, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    invalid_request();
  }
  if (encoded.size() > MAX_SCRIPT_REQUEST_BYTES) throw WindowsScriptError(std::string(SCRIPT_REQUEST_TOO_LARGE));
  return encoded;
}

std::string validate_script_request(EmbeddedScript script, const Json& payload) {
  if (!payload.is_object()) invalid_request();
  // Checked ahead of everything else so that a bad printer name gets its own message, even when
  // the operation is wrong as well.
  if (payload.contains("printer_name")) {
    try {
      validate_printer_name(payload["printer_name"]);
    } catch (const ValueError&) {
      throw WindowsScriptError(std::string(PRINTER_NAME_MESSAGE));
    }
  }
  auto found = payload.find("operation");
  if (found == payload.end() || !found->is_string()) invalid_request();
  const Operation* operation = find_operation(found->get_ref<const std::string&>());
  // A known operation sent to the wrong script is refused too, such as ListDrivers with
  // SETUP_SCAN_SHARE.
  if (!operation || operation->script != script) invalid_request();

  // Builds the exact key set for this request. Optional keys join it only when the operation takes
  // them and the payload has them, so "printer_name" on ListDrivers leaves two keys against one
  // expected and is refused.
  std::set<std::string> expected = {"operation"};
  for (auto key : operation->keys)
    if (!key.empty()) expected.insert(std::string(key));
  if (operation->accepts_printer_name && payload.contains("printer_name")) expected.insert("printer_name");
  if (operation->name == "SetupScanShare" && payload.contains("desktop_user")) expected.insert("desktop_user");
  if (payload.size() != expected.size()) invalid_request();
  for (const auto& item : payload.items())
    if (!expected.count(item.key())) invalid_request();

  for (const auto& item : payload.items()) {
    const std::string& key = item.key();
    const Json& value = item.value();
    // Stays true for keys without a branch below. That suits "operation" and "printer_name", which
    // were checked above, but any other new key would pass with whatever value it has until it
    // gets a branch.
    bool ok = true;
    if (key == "printer_host")
      ok = is_string_where(value, is_private_ipv4);
    else if (key == "ipp_uri")
      ok = is_string_where(value, is_private_ipp_uri);
    else if (key == "driver_name")
      ok = operation->name == "EnsureIppPrinter" ? is_string_where(value, is_ipp_class_driver)
                                                 : is_string_where(value, is_allowed_vendor_driver_name);
    else if (key == "password")
      ok = is_string_where(value, is_scan_password);
    else if (key == "desktop_user")
      ok = is_string_where(value, is_account_name);
    if (!ok) invalid_request();
  }
  // This is the name to hand to parse_script_result, so that the answer is judged by the rules of
  // the operation that ran.
  return std::string(operation->name);
}

ScriptResult parse_script_result(std::string_view operation, std::string_view standard_output) {
  std::size_t begin = standard_output.find_first_not_of(" \t\r\n");
  // Output that is empty or only whitespace is not an answer and throws.
  if (begin == std::string_view::npos) invalid_result();
  Json document;
  try {
    document = read_strict_json(standard_output.substr(begin));
  } catch (const ValueError&) {
    invalid_result();
  }
  if (!has_exact_keys(document, {"payload", "success", "result_code"})) invalid_result();
  const Json& success = document["success"];
  const Json& code = document["result_code"];
  const Json& payload = document["payload"];
  if (!success.is_boolean() || !code.is_string()) invalid_result();
  const std::string& code_text = code.get_ref<const std::string&>();
  if (!result_code_allowed(operation, code_text)) invalid_result();
  // The flag and the code must agree: success with "timeout", or failure with "ok", is refused, so
  // callers can rely on either one.
  if (success.get<bool>() != (code_text == "ok")) invalid_result();
  if (success.get<bool>()) {
    if (!valid_success_payload(operation, payload)) invalid_result();
  } else if (!valid_failure_payload(operation, payload)) {
    invalid_result();
  }
  // The payload has passed the check for its outcome by now, so callers can read an operation's
  // success members without testing for them again.
  return ScriptResult{success.get<bool>(), code_text, payload};
}

}  // namespace quorvan
