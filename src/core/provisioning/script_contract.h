#pragma once

#include <string>
#include <string_view>

#include "core/strict_json.h"

namespace quorvan {

// The five scripts that ship in the resources directory "linux".
enum class EmbeddedScript {
  PRINTING,
  SETUP_SCAN_SHARE,
  SETUP_SCAN_NETWORK,
  INSTALL_UNIVERSAL_DRIVER,
  INSTALL_PANTUM_DRIVER,
};

// The script's file name in this system's script directory (script_interpreter()).
std::string script_file_name(EmbeddedScript script);

inline constexpr std::size_t MAX_SCRIPT_REQUEST_BYTES = 32768;

// The printing script's answer when the asked queue exists and is somebody else's.
inline constexpr std::string_view QUEUE_NOT_MANAGED = "queue_not_managed";
inline constexpr std::size_t MAX_SCRIPT_OUTPUT_BYTES = 65536;

// The outcome of one script run. `success` is true exactly when `result_code` is "ok".
struct ScriptResult {
  bool success = false;
  std::string result_code;
  Json payload = Json::object();
};

// An account name a script may be handed: 1 to 32 of [A-Za-z0-9._-], not beginning with "-" or ".".
bool is_account_name(std::string_view name);

// Compact JSON with every non-ASCII character written as a \u escape (surrogate pairs above
// U+FFFF). Throws WindowsScriptError "Invalid embedded script request." for a non-finite number
// or text that is not UTF-8, and "Script request is too large." above MAX_SCRIPT_REQUEST_BYTES.
std::string encode_script_request(const Json& payload);

// Checks a request against the closed table of operations for `script` and returns its operation
// name. A present printer_name is checked first and a bad one raises WindowsScriptError with the
// printer-name message; anything else outside the table raises "Invalid embedded script request.".
std::string validate_script_request(EmbeddedScript script, const Json& payload);

// Parses a script's standard output for `operation` and returns the result it stands for, or
// raises WindowsScriptError "Embedded script returned an invalid result.".
ScriptResult parse_script_result(std::string_view operation, std::string_view standard_output);

}  // namespace quorvan
