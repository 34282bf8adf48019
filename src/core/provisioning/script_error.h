/*
 * Gives failures around embedded scripts one exception type and a set of fixed messages, so that
 * callers can catch them apart from other errors or together with every RuntimeError.
 */
#pragma once

#include <string_view>

#include "utils/errors.h"

namespace quorvan {

// A script request, script file or script answer that cannot be trusted.
class WindowsScriptError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// script_contract.h quotes this text, the size message and the invalid-result message as part of
// its contract, so keep both places alike.
inline constexpr std::string_view INVALID_SCRIPT_REQUEST = "Invalid embedded script request.";
inline constexpr std::string_view SCRIPT_REQUEST_TOO_LARGE = "Script request is too large.";
inline constexpr std::string_view RESOURCE_ROOT_UNAVAILABLE = "Embedded resource root is unavailable.";
inline constexpr std::string_view INVALID_RESOURCE_NAME = "Invalid embedded resource name.";
inline constexpr std::string_view RESOURCE_UNAVAILABLE = "Embedded resource is unavailable.";
inline constexpr std::string_view RESOURCE_CHANGED = "Embedded resource changed before launch.";
inline constexpr std::string_view INVALID_SCRIPT_RESULT = "Embedded script returned an invalid result.";

}  // namespace quorvan
