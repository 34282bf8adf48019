#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <vector>

#include "core/snmp/snmp_ber.h"

namespace quorvan::test {

// Turns "30 29 02 ..." into bytes.
std::string hex_bytes(const std::string& hex);
// Bytes as "30 29 02 ..." for readable failures.
std::string to_hex(const std::string& bytes);

struct ReplyBinding {
  std::string oid;
  std::uint8_t tag;
  std::string content;
};

// A GetResponse datagram with the given framing fields and bindings.
std::string make_reply(std::uint64_t version, const std::string& community,
                       std::uint32_t request_id, std::uint64_t error_status,
                       const std::vector<ReplyBinding>& bindings,
                       std::uint8_t pdu_tag = PDU_RESPONSE);

}  // namespace quorvan::test

namespace quorvan::test {

// The parts of a request datagram a fake agent needs.
struct ParsedRequest {
  std::uint64_t version = 0;
  std::string community;
  std::uint8_t pdu_tag = 0;
  std::uint32_t request_id = 0;
  std::vector<std::string> oids;
};
std::optional<ParsedRequest> parse_request(const std::string& datagram);

}  // namespace quorvan::test

#include <ostream>

#include "core/scanner/printer_identity.h"

namespace quorvan {
inline void PrintTo(const PrinterDevice& device, std::ostream* out) { *out << device.to_json().dump(); }
}  // namespace quorvan
