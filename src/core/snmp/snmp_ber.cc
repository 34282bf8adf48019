/*
 * Encodes SNMP requests as BER and decodes replies into values and bindings; it does no network
 * work itself. The build functions share encode_message, which assembles TLVs from the inside out
 * because each header needs its content's length. The read functions step through a datagram with
 * read_ber_tlv, where the end of one TLV is the offset of the next, and answer nullopt for replies
 * they cannot use. The bulk reader also matches the reply to its request, so it needs the same
 * request id and community that were sent.
 */
#include "core/snmp/snmp_ber.h"

#include <algorithm>
#include <limits>

#include "utils/errors.h"

namespace quorvan {
namespace {

// The cast stops bytes from 0x80 up turning negative where char is signed. Callers must check the
// index first.
std::uint8_t byte_at(std::string_view data, std::size_t index) {
  return static_cast<std::uint8_t>(data[index]);
}

// Content bytes of a signed INTEGER as a value; null when it does not fit 64 bits.
SnmpValue signed_value(std::string_view content) {
  while (content.size() > 1) {
    std::uint8_t first = byte_at(content, 0), second = byte_at(content, 1);
    // A leading byte is redundant only if the next one carries the same sign: 00 05 shrinks to 05,
    // but 00 80 stays, since 80 alone would be negative.
    bool redundant = (first == 0x00 && !(second & 0x80)) || (first == 0xFF && (second & 0x80));
    if (!redundant) break;
    content.remove_prefix(1);
  }
  if (content.empty()) return SnmpValue::unsigned_number(0);
  bool negative = byte_at(content, 0) & 0x80;
  if (!negative) {
    if (content.size() == 9) content.remove_prefix(1);  // 00 before a top-bit-set 64-bit value
    if (content.size() > 8) return SnmpValue::null();
    std::uint64_t value = 0;
    for (char c : content) value = (value << 8) | static_cast<std::uint8_t>(c);
    return SnmpValue::unsigned_number(value);
  }
  if (content.size() > 8) return SnmpValue::null();
  // Starting from all ones fills the unused high bytes, so the single byte FE becomes -2.
  std::uint64_t bits = ~std::uint64_t{0};  // sign extension
  for (char c : content) bits = (bits << 8) | static_cast<std::uint8_t>(c);
  return SnmpValue::number(static_cast<std::int64_t>(bits));
}

// The top bit is no sign here: FF FF FF FF reads as 4294967295. Leading zeros do not count towards
// the 8-byte limit, and empty content gives 0.
SnmpValue unsigned_value(std::string_view content) {
  while (!content.empty() && content.front() == '\0') content.remove_prefix(1);
  if (content.size() > 8) return SnmpValue::null();
  std::uint64_t value = 0;
  for (char c : content) value = (value << 8) | static_cast<std::uint8_t>(c);
  return SnmpValue::unsigned_number(value);
}

std::string strip_nul_and_space(std::string text) {
  auto is_pad = [](char c) { return c == '\0' || c == ' '; };
  // Only the ends are trimmed; padding inside the text stays, and text made of padding alone
  // becomes empty.
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_pad(text[begin])) ++begin;
  while (end > begin && is_pad(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Number or text for the tags every reader accepts; nullopt for any other tag.
std::optional<SnmpValue> number_or_text(const BerTlv& tlv, bool replace_invalid) {
  // An integer too wide for 64 bits gives a null value, whereas an unknown tag gives nullopt. The
  // GET and GETNEXT readers refuse both.
  switch (tlv.tag) {
    case BER_INTEGER:
      return signed_value(tlv.value);
    case BER_COUNTER32:
    case BER_GAUGE32:
      return unsigned_value(tlv.value);
    case BER_OCTET_STRING:
      return SnmpValue::text(strip_nul_and_space(decode_utf8_lossy(tlv.value, replace_invalid)));
    default:
      return std::nullopt;
  }
}

std::string encode_binding_list(const std::vector<std::string>& oids) {
  std::string bindings;
  for (const auto& oid : oids) {
    std::string binding = ber_tlv(BER_OID, ber_oid_content(oid));
    // A BER NULL stands where a reply has the value. The explicit length is needed because the
    // literal contains a zero byte.
    binding += std::string("\x05\x00", 2);
    bindings += ber_tlv(BER_SEQUENCE, binding);
  }
  return ber_tlv(BER_SEQUENCE, bindings);
}

// The same two positions carry error status and error index in GET and GETNEXT, but non-repeaters
// and max-repetitions in GETBULK.
std::string encode_message(std::uint64_t version, std::string_view community, std::uint8_t pdu_tag,
                           std::uint32_t request_id, std::uint64_t second, std::uint64_t third,
                           const std::vector<std::string>& oids) {
  std::string pdu = ber_integer(request_id) + ber_integer(second) + ber_integer(third) +
                    encode_binding_list(oids);
  std::string message = ber_integer(version) + ber_tlv(BER_OCTET_STRING, community) +
                        ber_tlv(pdu_tag, pdu);
  return ber_tlv(BER_SEQUENCE, message);
}

// Drops bytes from 0x80 up, so the result may be shorter than the input; build_get_bulk_request
// detects such bytes by that difference.
std::string ascii_only(std::string_view community) {
  std::string out;
  for (char c : community)
    if (!(static_cast<std::uint8_t>(c) & 0x80)) out += c;
  return out;
}

// Reads `count` TLVs in a row from `data` starting at `offset`; the last one is answered.
std::optional<BerTlv> skip_tlvs(std::string_view data, std::size_t offset, int count) {
  std::optional<BerTlv> tlv;
  for (int i = 0; i < count; ++i) {
    tlv = read_ber_tlv(data, offset);
    if (!tlv) return std::nullopt;
    // Offsets are relative to data, so the next TLV starts where this one ended.
    offset = tlv->end;
  }
  return tlv;
}

}  // namespace

SnmpValue SnmpValue::number(std::int64_t value) {
  SnmpValue result;
  // Non-negative numbers are stored unsigned, so 5 has the same form whether it came through here
  // or unsigned_number, and as_counter can read it.
  if (value >= 0)
    result.value_ = static_cast<std::uint64_t>(value);
  else
    result.value_ = value;
  return result;
}

SnmpValue SnmpValue::unsigned_number(std::uint64_t value) {
  SnmpValue result;
  result.value_ = value;
  return result;
}

SnmpValue SnmpValue::text(std::string value) {
  SnmpValue result;
  result.value_ = std::move(value);
  return result;
}

// A value that is not text gives a shared empty string, so the reference is valid in either case;
// check is_text to tell it from real empty text.
const std::string& SnmpValue::as_text() const {
  static const std::string empty;
  const auto* text = std::get_if<std::string>(&value_);
  return text ? *text : empty;
}

// Negative numbers, text and null give nullopt.
std::optional<std::uint64_t> SnmpValue::as_counter() const {
  if (const auto* value = std::get_if<std::uint64_t>(&value_)) return *value;
  return std::nullopt;
}

std::optional<std::int64_t> SnmpValue::as_signed() const {
  if (const auto* value = std::get_if<std::int64_t>(&value_)) return *value;
  if (const auto* value = std::get_if<std::uint64_t>(&value_))
    if (*value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*value);
  return std::nullopt;
}

std::string ber_length(std::size_t length) {
  // Lengths up to 127 take one byte. Longer ones get a count byte with the top bit set, then the
  // length in big-endian order: 300 becomes 82 01 2C.
  if (length < 0x80) return std::string(1, static_cast<char>(length));
  std::string bytes;
  for (std::size_t rest = length; rest > 0; rest >>= 8)
    bytes.insert(bytes.begin(), static_cast<char>(rest & 0xFF));
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

std::string ber_tlv(std::uint8_t tag, std::string_view value) {
  std::string out(1, static_cast<char>(tag));
  out += ber_length(value.size());
  out += value;
  return out;
}

std::string ber_integer(std::uint64_t value) {
  std::string bytes;
  // The body runs at least once, so zero still gets its one content byte.
  do {
    bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
    value >>= 8;
  } while (value > 0);
  // INTEGER is signed, so 128 needs a leading zero and becomes 02 02 00 80.
  if (static_cast<std::uint8_t>(bytes.front()) & 0x80) bytes.insert(bytes.begin(), '\0');
  return ber_tlv(BER_INTEGER, bytes);
}

std::optional<std::vector<std::uint64_t>> parse_oid_arcs(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = dotted.find('.', start);
    std::string_view arc = dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start);
    // Refuses an empty string, a leading or trailing dot and doubled dots. 20 digits are the most
    // a 64-bit number can have.
    if (arc.empty() || arc.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : arc) {
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, because unsigned overflow would wrap unnoticed.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    arcs.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return arcs;
}

std::string ber_oid_content(std::string_view dotted) {
  auto arcs = parse_oid_arcs(dotted);
  if (!arcs || arcs->size() < 2) throw ValueError("Invalid OID");
  std::uint64_t first = (*arcs)[0], second = (*arcs)[1];
  if (first > 2 || (first < 2 && second > 39) || 40 * first + second > 0x7F)
    throw ValueError("Invalid OID");
  // The first two arcs share one byte: 1.3 becomes 43, or 2B.
  std::string out(1, static_cast<char>(40 * first + second));
  for (std::size_t i = 2; i < arcs->size(); ++i) {
    std::uint64_t arc = (*arcs)[i];
    // Seven bits per byte, with the top bit set on all but the last. Arc 311 is 2 * 128 + 55 and
    // becomes 82 37; the loop works from the low end, so it inserts at the front.
    std::string group(1, static_cast<char>(arc & 0x7F));
    for (arc >>= 7; arc > 0; arc >>= 7) group.insert(group.begin(), static_cast<char>(0x80 | (arc & 0x7F)));
    out += group;
  }
  return out;
}

std::optional<BerTlv> read_ber_tlv(std::string_view data, std::size_t offset) {
  // The offset is compared first so that the subtraction cannot wrap. A TLV needs at least its tag
  // and length bytes.
  if (offset > data.size() || data.size() - offset < 2) return std::nullopt;
  BerTlv tlv;
  tlv.tag = byte_at(data, offset);
  std::uint8_t first = byte_at(data, offset + 1);
  std::size_t position = offset + 2;
  std::size_t length = first;
  if (first & 0x80) {
    // Long form: the low seven bits count the length bytes that follow, so 82 01 2C means 300.
    std::size_t count = first & 0x7F;
    if (data.size() - position < count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = (length << 8) | byte_at(data, position + i);
      // Stopping as soon as the length exceeds the data also keeps the next shift from
      // overflowing.
      if (length > data.size()) return std::nullopt;
    }
    position += count;
  }
  if (data.size() - position < length) return std::nullopt;
  tlv.value = data.substr(position, length);
  tlv.end = position + length;
  return tlv;
}

std::optional<std::string> decode_oid(std::string_view content) {
  if (content.empty()) return std::nullopt;
  std::uint8_t first = byte_at(content, 0);
  std::string dotted = std::to_string(first / 40) + "." + std::to_string(first % 40);
  std::uint64_t value = 0;
  for (std::size_t i = 1; i < content.size(); ++i) {
    std::uint8_t b = byte_at(content, i);
    // The shift below would lose the top seven bits of a larger value.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 7)) return std::nullopt;
    value = (value << 7) | (b & 0x7F);
    // A clear top bit marks the last byte of an arc.
    if (!(b & 0x80)) {
      dotted += "." + std::to_string(value);
      value = 0;
    }
  }
  // A remainder means the content ended in the middle of an arc.
  if (value != 0) return std::nullopt;
  return dotted;
}

// Compares arcs as numbers, so 1.10 is greater than 1.9, which text order would reverse. A prefix
// counts as smaller, so a walk can start from the bare column OID. An unreadable OID gives false.
bool oid_greater(std::string_view a, std::string_view b) {
  auto left = parse_oid_arcs(a), right = parse_oid_arcs(b);
  if (!left || !right) return false;
  return std::lexicographical_compare(right->begin(), right->end(), left->begin(), left->end());
}

std::string build_get_request(std::string_view oid, std::string_view community,
                              std::uint32_t request_id) {
  // Version 0 on the wire is SNMPv1.
  return encode_message(0, ascii_only(community), PDU_GET, request_id, 0, 0, {std::string(oid)});
}

std::string build_get_next_request(std::string_view oid, std::string_view community,
                                   std::uint32_t request_id) {
  return encode_message(0, ascii_only(community), PDU_GET_NEXT, request_id, 0, 0,
                        {std::string(oid)});
}

std::string build_get_bulk_request(const std::vector<std::string>& oids,
                                   std::string_view community, std::uint32_t request_id) {
  // Refuses instead of dropping bytes: read_get_bulk_reply compares communities exactly, so a
  // shortened one would not match the caller's.
  if (ascii_only(community).size() != community.size())
    throw ValueError("SNMP community must be ASCII");
  // GETBULK needs SNMPv2c, which is version 1 on the wire. Zero non-repeaters makes the
  // repetitions apply to every OID.
  return encode_message(1, community, PDU_GET_BULK, request_id, 0, BULK_MAX_REPETITIONS, oids);
}

std::optional<SnmpValue> read_get_reply(std::string_view datagram, std::string_view oid) {
  std::string content;
  try {
    content = ber_oid_content(oid);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  // Searches for the whole encoded OID, header included, and takes the TLV right behind it as the
  // value, without parsing the outer layers.
  std::string needle = ber_tlv(BER_OID, content);
  std::size_t found = datagram.find(needle);
  if (found == std::string_view::npos) return std::nullopt;
  auto value = read_ber_tlv(datagram, found + needle.size());
  if (!value) return std::nullopt;
  auto result = number_or_text(*value, false);
  if (!result || result->is_null()) return std::nullopt;
  return result;
}

std::optional<SnmpBinding> read_get_next_reply(std::string_view datagram) {
  auto outer = read_ber_tlv(datagram, 0);
  if (!outer || outer->tag != BER_SEQUENCE) return std::nullopt;
  // The PDU is third, after version and community.
  auto pdu = skip_tlvs(outer->value, 0, 3);
  if (!pdu || pdu->tag != PDU_RESPONSE) return std::nullopt;
  // Request id, error status and error index come before the binding list.
  auto bindings = skip_tlvs(pdu->value, 0, 4);
  if (!bindings || bindings->tag != BER_SEQUENCE) return std::nullopt;
  // Only the first binding is read, as the request names a single OID.
  auto binding = read_ber_tlv(bindings->value, 0);
  if (!binding || binding->tag != BER_SEQUENCE) return std::nullopt;
  auto oid = read_ber_tlv(binding->value, 0);
  if (!oid || oid->tag != BER_OID) return std::nullopt;
  auto value = read_ber_tlv(binding->value, oid->end);
  if (!value) return std::nullopt;
  auto dotted = decode_oid(oid->value);
  if (!dotted) return std::nullopt;
  auto result = number_or_text(*value, false);
  if (!result || result->is_null()) return std::nullopt;
  return SnmpBinding{*dotted, *result};
}

std::optional<std::vector<SnmpBinding>> read_get_bulk_reply(std::string_view datagram,
                                                           std::uint32_t request_id,
                                                           std::string_view community) {
  auto outer = read_ber_tlv(datagram, 0);
  // The outer sequence must fill the datagram exactly, so trailing bytes refuse the reply.
  if (!outer || outer->tag != BER_SEQUENCE || outer->end != datagram.size()) return std::nullopt;
  auto version = read_ber_tlv(outer->value, 0);
  if (!version || version->tag != BER_INTEGER || version->value != std::string_view("\x01", 1))
    return std::nullopt;
  auto sent_community = read_ber_tlv(outer->value, version->end);
  if (!sent_community || sent_community->tag != BER_OCTET_STRING ||
      sent_community->value != community)
    return std::nullopt;
  auto pdu = read_ber_tlv(outer->value, sent_community->end);
  if (!pdu || pdu->tag != PDU_RESPONSE) return std::nullopt;

  auto id = read_ber_tlv(pdu->value, 0);
  if (!id || id->tag != BER_INTEGER) return std::nullopt;
  // unsigned_value strips the zero byte that ber_integer puts before an id with its top bit set,
  // so such ids still compare equal.
  auto id_value = unsigned_value(id->value).as_counter();
  if (!id_value || *id_value != request_id) return std::nullopt;
  auto status = read_ber_tlv(pdu->value, id->end);
  if (!status || status->tag != BER_INTEGER) return std::nullopt;
  // Any non-zero byte is an error status, and the reply's bindings are then not used.
  if (std::any_of(status->value.begin(), status->value.end(), [](char c) { return c != '\0'; }))
    return std::nullopt;
  // Only the end of the error index is used, to find the list.
  auto index = read_ber_tlv(pdu->value, status->end);
  if (!index) return std::nullopt;
  auto list = read_ber_tlv(pdu->value, index->end);
  if (!list || list->tag != BER_SEQUENCE) return std::nullopt;

  std::vector<SnmpBinding> bindings;
  std::size_t offset = 0;
  // Bindings past the limit are left unread, while a malformed one before it refuses the whole
  // reply.
  while (offset < list->value.size() && bindings.size() < MAX_BULK_BINDINGS) {
    auto binding = read_ber_tlv(list->value, offset);
    if (!binding || binding->tag != BER_SEQUENCE) return std::nullopt;
    offset = binding->end;
    auto oid = read_ber_tlv(binding->value, 0);
    if (!oid || oid->tag != BER_OID) return std::nullopt;
    auto dotted = decode_oid(oid->value);
    if (!dotted) return std::nullopt;
    auto value = read_ber_tlv(binding->value, oid->end);
    if (!value) return std::nullopt;
    SnmpValue decoded;
    // Counter64 is accepted only in bulk replies. Other unknown tags, such as the endOfMibView
    // marker, become null so that one of them does not cost the remaining bindings.
    if (value->tag == BER_COUNTER64)
      decoded = unsigned_value(value->value);
    else
      decoded = number_or_text(*value, true).value_or(SnmpValue::null());
    bindings.push_back({*dotted, std::move(decoded)});
  }
  return bindings;
}

std::string decode_utf8_lossy(std::string_view bytes, bool replace) {
  static const std::string REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t lead = byte_at(bytes, i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Stays 0 for bytes that cannot start a sequence, such as a stray continuation byte; that byte
    // alone is then consumed as invalid.
    std::size_t need = 0;
    // Bounds for the second byte, narrowed below to shut out overlong forms (E0, F0), surrogates
    // (ED) and values above U+10FFFF (F4).
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Consume the longest valid prefix (the maximal subpart) of the sequence.
    std::size_t j = i + 1;
    bool complete = need > 0;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= bytes.size()) {
        complete = false;
        break;
      }
      std::uint8_t c = byte_at(bytes, j);
      // The offending byte is not consumed and is read afresh as a lead: E2 82 41 gives one
      // replacement and then "A".
      if (c < (k == 0 ? low : 0x80) || c > (k == 0 ? high : 0xBF)) {
        complete = false;
        break;
      }
    }
    // An invalid part yields one U+FFFD, or nothing when replace is off.
    if (complete)
      out.append(bytes.substr(i, j - i));
    else if (replace)
      out += REPLACEMENT;
    i = j;
  }
  return out;
}

}  // namespace quorvan
