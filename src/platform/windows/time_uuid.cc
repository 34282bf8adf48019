#include "platform/time_uuid.h"

#include <windows.h>
#include <rpc.h>

#include <cstdio>

#include "utils/errors.h"

namespace quorvan {

// UuidCreateSequential gives the time and node fields; RPC_S_UUID_LOCAL_ONLY (no network card)
// still gives usable ones. The version (1) and RFC 4122 variant bits are set here: not every
// implementation sets the variant (Wine leaves it as it comes).
std::string new_time_based_uuid_text() {
  UUID value{};
  RPC_STATUS status = ::UuidCreateSequential(&value);
  if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY)
    throw OsError("cannot create a time-based UUID", static_cast<int>(status));
  value.Data3 = static_cast<unsigned short>((value.Data3 & 0x0FFF) | 0x1000);
  value.Data4[0] = static_cast<unsigned char>((value.Data4[0] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(value.Data1), value.Data2, value.Data3, value.Data4[0], value.Data4[1],
                value.Data4[2], value.Data4[3], value.Data4[4], value.Data4[5], value.Data4[6], value.Data4[7]);
  return text;
}

}  // namespace quorvan
