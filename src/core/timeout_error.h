#pragma once

#include "utils/errors.h"

namespace quorvan {

// A time budget ran out (a Deadline expired or was cancelled). Kept apart from transport and
// size failures so callers can catch it on its own.
class TimeoutError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

}  // namespace quorvan
