// max_len: 65535
// Fuzzes the GET reply reader with the counter and serial OIDs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/snmp/snmp_ber.h"
#include "core/unicode_text.h"

// Reads the same bytes once for each OID, so a refusal for one moves on to the next. An accepted
// value must not be null, and text must be valid UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  for (const char* oid : {"1.3.6.1.2.1.43.10.2.1.4.1.1", "1.3.6.1.2.1.43.5.1.1.17.1", "1.3.6.1.2.1.1.1.0"}) {
    auto value = quorvan::read_get_reply(data, oid);
    if (!value) continue;
    if (value->is_null()) std::abort();
    if (value->is_text() && !quorvan::is_valid_utf8(value->as_text())) std::abort();
  }
  return 0;
}
