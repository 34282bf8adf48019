#pragma once

#include "utils/errors.h"

namespace quorvan {

// The entry's name is already in the device's address book and the job does not replace it
// ("Canon address book entry '{name}' already exists.").
class CanonDuplicateEntryError : public ValueError {
 public:
  using ValueError::ValueError;
};

}  // namespace quorvan
