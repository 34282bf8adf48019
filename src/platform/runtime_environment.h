#pragma once

#include <optional>
#include <string>

namespace quorvan {

// The value of a runtime base variable ("ProgramW6432", "ProgramData", "LOCALAPPDATA"), or this
// platform's default for it when it is unset; nullopt when there is neither. Read on every call.
std::optional<std::string> runtime_base_value(const std::string& variable);

// Whether `text` is an absolute directory path on this platform (an empty text is not).
bool is_absolute_base(const std::string& text);

}  // namespace quorvan
