#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvan {

// BER tags of the SNMP subset this client speaks.
inline constexpr std::uint8_t BER_INTEGER = 0x02;
inline constexpr std::uint8_t BER_OCTET_STRING = 0x04;
inline constexpr std::uint8_t BER_NULL = 0x05;
inline constexpr std::uint8_t BER_OID = 0x06;
inline constexpr std::uint8_t BER_SEQUENCE = 0x30;
inline constexpr std::uint8_t BER_COUNTER32 = 0x41;
inline constexpr std::uint8_t BER_GAUGE32 = 0x42;
inline constexpr std::uint8_t BER_COUNTER64 = 0x46;
inline constexpr std::uint8_t PDU_GET = 0xA0;
inline constexpr std::uint8_t PDU_GET_NEXT = 0xA1;
inline constexpr std::uint8_t PDU_RESPONSE = 0xA2;
inline constexpr std::uint8_t PDU_GET_BULK = 0xA5;

inline constexpr std::int64_t BULK_MAX_REPETITIONS = 16;
inline constexpr std::size_t MAX_BULK_BINDINGS = 64;

// One SNMP value as the readers see it: null (any type they do not read), a whole number, or
// text. Whole numbers outside the signed and unsigned 64-bit ranges read as null.
class SnmpValue {
 public:
  SnmpValue() = default;
  static SnmpValue null() { return SnmpValue(); }
  static SnmpValue number(std::int64_t value);
  static SnmpValue unsigned_number(std::uint64_t value);
  static SnmpValue text(std::string value);

  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_number() const { return !is_null() && !is_text(); }
  bool is_text() const { return std::holds_alternative<std::string>(value_); }
  // The text; empty for a value that is not text.
  const std::string& as_text() const;
  // The number when it is a whole number >= 0, else nullopt.
  std::optional<std::uint64_t> as_counter() const;
  // The number when it fits a signed 64-bit integer, else nullopt.
  std::optional<std::int64_t> as_signed() const;

  bool operator==(const SnmpValue&) const = default;

 private:
  // int64_t holds only negative numbers; uint64_t holds every number >= 0.
  std::variant<std::monostate, std::int64_t, std::uint64_t, std::string> value_;
};

struct SnmpBinding {
  std::string oid;  // dotted text
  SnmpValue value;
  bool operator==(const SnmpBinding&) const = default;
};

// One TLV inside a buffer: its tag, its value bytes and the offset just past it.
struct BerTlv {
  std::uint8_t tag = 0;
  std::string_view value;
  std::size_t end = 0;
};

// Encodes a definite BER length (short form below 128, else the minimal long form).
std::string ber_length(std::size_t length);
// Encodes a TLV with the given tag around `value`.
std::string ber_tlv(std::uint8_t tag, std::string_view value);
// INTEGER of a value >= 0: minimal big-endian bytes, a leading 00 when the top bit is set.
std::string ber_integer(std::uint64_t value);
// The content bytes (without tag and length) of an OID in dotted text. Throws ValueError
// "Invalid OID" for fewer than two arcs, a non-numeric arc, or a first pair that does not fit
// one byte (first arc above 2, second above 39 under arcs 0 and 1).
std::string ber_oid_content(std::string_view dotted);

// Reads the TLV at `offset` of `data`; nullopt when it is truncated or its length does not fit.
std::optional<BerTlv> read_ber_tlv(std::string_view data, std::size_t offset);
// Decodes OID content bytes to dotted text; nullopt for an empty OID, one that ends inside an
// arc, or an arc beyond 64 bits.
std::optional<std::string> decode_oid(std::string_view content);
// Parses dotted text into arcs; nullopt when any arc is not a decimal number.
std::optional<std::vector<std::uint64_t>> parse_oid_arcs(std::string_view dotted);
// True when `a` sorts after `b` comparing arcs as numbers (a longer OID after its own prefix).
bool oid_greater(std::string_view a, std::string_view b);

// Request datagrams. GET and GETNEXT are SNMPv1 and send the community with its non-ASCII bytes
// dropped; GETBULK is SNMPv2c (non-repeaters 0, max-repetitions 16) and throws ValueError
// "SNMP community must be ASCII" for a community with a non-ASCII byte. request_id is sent as
// given (callers draw it from 1..2147483647).
std::string build_get_request(std::string_view oid, std::string_view community,
                              std::uint32_t request_id);
std::string build_get_next_request(std::string_view oid, std::string_view community,
                                   std::uint32_t request_id);
std::string build_get_bulk_request(const std::vector<std::string>& oids,
                                   std::string_view community, std::uint32_t request_id);

// Value of `oid` in a GET reply: the first place in the datagram that holds the encoded OID is
// followed by its value, which must be a whole number (INTEGER, Counter32, Gauge32) or text.
// Nothing else of the datagram is examined. nullopt: no value.
std::optional<SnmpValue> read_get_reply(std::string_view datagram, std::string_view oid);
// The first binding of a GetResponse: its OID and a number or text value. nullopt for any
// malformed reply or another value type.
std::optional<SnmpBinding> read_get_next_reply(std::string_view datagram);
// The bindings of a GETBULK reply that matches exactly: one SEQUENCE filling the datagram,
// version SNMPv2c, the same community, a GetResponse with the same request-id and error-status
// 0. At most 64 bindings are decoded; values other than numbers and text read as null.
// nullopt: refused.
std::optional<std::vector<SnmpBinding>> read_get_bulk_reply(std::string_view datagram,
                                                           std::uint32_t request_id,
                                                           std::string_view community);

// UTF-8 with every invalid sequence dropped (replace = false) or replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes, bool replace);

}  // namespace quorvan
