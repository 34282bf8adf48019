/*
 * Returns a new time-based UUID as 36 lowercase characters; the buffer's 37th byte holds the
 * terminator.
 */
#include "platform/time_uuid.h"

#include <uuid/uuid.h>

namespace quorvan {

std::string new_time_based_uuid_text() {
  uuid_t value;
  uuid_generate_time(value);
  char text[37];
  uuid_unparse_lower(value, text);
  return text;
}

}  // namespace quorvan
