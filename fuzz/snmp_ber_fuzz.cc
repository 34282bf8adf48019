// max_len: 65535
// Fuzzes the BER TLV reader, the OID decoder and the lossy UTF-8 decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/snmp/snmp_ber.h"
#include "core/unicode_text.h"

namespace {

// Visits the elements of one level in turn and stops quietly at the first one the reader refuses.
void walk(std::string_view data, int depth) {
  std::size_t offset = 0;
  while (offset < data.size()) {
    auto tlv = quorvan::read_ber_tlv(data, offset);
    if (!tlv) return;
    // The end must lie past the offset, or the loop would never advance, and within the data.
    if (tlv->end <= offset || tlv->end > data.size()) std::abort();
    if (tlv->tag == quorvan::BER_OID) {
      if (auto dotted = quorvan::decode_oid(tlv->value))
        if (!quorvan::parse_oid_arcs(*dotted)) std::abort();
    }
    // Bit 0x20 marks a constructed BER element, whose value holds further elements. The depth
    // limit bounds the recursion on deeply nested input.
    if ((tlv->tag & 0x20) && depth < 16) walk(tlv->value, depth + 1);
    offset = tlv->end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  walk(data, 0);
  for (bool replace : {false, true})
    if (!quorvan::is_valid_utf8(quorvan::decode_utf8_lossy(data, replace))) std::abort();
  return 0;
}
