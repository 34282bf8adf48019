/*
 * Builds SNMP reply datagrams from plain fields and takes request datagrams apart again, so that a
 * test can play the agent. Both directions follow the same nesting: an outer sequence of version,
 * community and PDU, with the PDU holding three integers and the list of bindings. The hex helpers
 * translate between raw bytes and readable text.
 */
#include "snmp_reply_builder.h"

#include <cstdio>
#include <sstream>

namespace quorvan::test {

std::string hex_bytes(const std::string& hex) {
  std::istringstream in(hex);
  std::string out, token;
  while (in >> token) out += static_cast<char>(std::stoi(token, nullptr, 16));
  return out;
}

std::string to_hex(const std::string& bytes) {
  std::string out;
  // Two digits and the terminator fit; the loop's unsigned char keeps a byte such as FF from being
  // sign-extended to FFFFFFFF.
  char buffer[4];
  for (unsigned char c : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02X", c);
    if (!out.empty()) out += ' ';
    out += buffer;
  }
  return out;
}

std::string make_reply(std::uint64_t version, const std::string& community,
                       std::uint32_t request_id, std::uint64_t error_status,
                       const std::vector<ReplyBinding>& bindings, std::uint8_t pdu_tag) {
  std::string list;
  for (const auto& binding : bindings)
    list += ber_tlv(BER_SEQUENCE, ber_tlv(BER_OID, ber_oid_content(binding.oid)) +
                                      ber_tlv(binding.tag, binding.content));
  // The third integer, the error index, stays 0 even when error_status reports an error.
  std::string pdu = ber_integer(request_id) + ber_integer(error_status) + ber_integer(0) +
                    ber_tlv(BER_SEQUENCE, list);
  return ber_tlv(BER_SEQUENCE, ber_integer(version) + ber_tlv(BER_OCTET_STRING, community) +
                                   ber_tlv(pdu_tag, pdu));
}

}  // namespace quorvan::test

namespace quorvan::test {

std::optional<ParsedRequest> parse_request(const std::string& datagram) {
  auto outer = read_ber_tlv(datagram, 0);
  if (!outer) return std::nullopt;
  auto version = read_ber_tlv(outer->value, 0);
  if (!version) return std::nullopt;
  auto community = read_ber_tlv(outer->value, version->end);
  if (!community) return std::nullopt;
  auto pdu = read_ber_tlv(outer->value, community->end);
  if (!pdu) return std::nullopt;
  ParsedRequest parsed;
  for (char c : version->value) parsed.version = (parsed.version << 8) | static_cast<std::uint8_t>(c);
  parsed.community = std::string(community->value);
  parsed.pdu_tag = pdu->tag;
  auto id = read_ber_tlv(pdu->value, 0);
  if (!id) return std::nullopt;
  // Shifts in big-endian bytes, so 01 02 gives 258. A leading 00 before four more bytes falls out
  // of the 32 bits harmlessly.
  for (char c : id->value) parsed.request_id = (parsed.request_id << 8) | static_cast<std::uint8_t>(c);
  // These two integers are read only to find where the list starts; a failure in either carries
  // through to the check on list.
  auto second = read_ber_tlv(pdu->value, id->end);
  auto third = second ? read_ber_tlv(pdu->value, second->end) : std::nullopt;
  auto list = third ? read_ber_tlv(pdu->value, third->end) : std::nullopt;
  if (!list) return std::nullopt;
  // An empty list is accepted and leaves oids empty.
  for (std::size_t offset = 0; offset < list->value.size();) {
    auto binding = read_ber_tlv(list->value, offset);
    if (!binding) return std::nullopt;
    auto oid = read_ber_tlv(binding->value, 0);
    auto dotted = oid ? decode_oid(oid->value) : std::nullopt;
    if (!dotted) return std::nullopt;
    parsed.oids.push_back(*dotted);
    offset = binding->end;
  }
  return parsed;
}

}  // namespace quorvan::test
