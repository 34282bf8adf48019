// max_len: 65535
// Fuzzes the GETNEXT reply reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/snmp/snmp_ber.h"
#include "core/unicode_text.h"

// A refused reply is a normal end. An accepted one must carry an OID that parses, a value that is
// not null and, for text, valid UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  auto binding = quorvan::read_get_next_reply(data);
  if (!binding) return 0;
  if (!quorvan::parse_oid_arcs(binding->oid) || binding->value.is_null()) std::abort();
  if (binding->value.is_text() && !quorvan::is_valid_utf8(binding->value.as_text())) std::abort();
  return 0;
}
