#pragma once

#include <exception>
#include <source_location>

#include "utils/log.h"

namespace quorvan {

// Logs a warning of the setup window with the failure being handled (its trace stays in the log;
// the window shows its own fixed text).
inline void log_window_warning(const char* message, std::source_location where = std::source_location::current()) {
  log_channel("quorvan.setup_window").log(LogLevel::warning, message, where, std::current_exception());
}

}  // namespace quorvan
