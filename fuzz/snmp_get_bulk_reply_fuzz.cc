// max_len: 65535
// Fuzzes the GETBULK reply reader. The first four bytes are the expected request-id; the reader
// must accept only replies that carry it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/snmp/snmp_ber.h"
#include "core/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t request_id = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                             (std::uint32_t{bytes[2]} << 8) | bytes[3];
  std::string_view data(reinterpret_cast<const char*>(bytes) + 4, size - 4);
  auto bindings = quorvan::read_get_bulk_reply(data, request_id, "public");
  if (!bindings) return 0;
  if (bindings->size() > quorvan::MAX_BULK_BINDINGS) std::abort();
  for (const auto& binding : *bindings) {
    if (!quorvan::parse_oid_arcs(binding.oid)) std::abort();
    if (binding.value.is_text() && !quorvan::is_valid_utf8(binding.value.as_text())) std::abort();
  }
  // The same datagram with another expected request-id is refused.
  if (quorvan::read_get_bulk_reply(data, request_id ^ 1u, "public")) std::abort();
  return 0;
}
