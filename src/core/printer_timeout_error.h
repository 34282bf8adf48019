#pragma once

#include "utils/errors.h"

namespace quorvan {

// A device read ran out of its time budget before it could ask the device anything more.
class PrinterTimeoutError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

}  // namespace quorvan
