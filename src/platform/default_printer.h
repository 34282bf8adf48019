#pragma once

#include <string>
#include <string_view>

#include "utils/errors.h"

namespace quorvan {

class DefaultPrinterError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The current user's default printer: its queue name, or "" when none is set. Gives up after
// `seconds`; throws DefaultPrinterError when the spooler cannot be asked.
std::string current_default_printer(double seconds = 5.0);

// Makes `name` the current user's default printer. Throws DefaultPrinterError when the queue is
// unknown, the spooler cannot be asked within `seconds`, or the choice cannot be saved.
void set_current_default_printer(std::string_view name, double seconds = 5.0);

}  // namespace quorvan
