#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/snmp/snmp_ber.h"
#include "platform/udp_exchange.h"

namespace quorvan {

inline constexpr std::uint16_t SNMP_PORT = 161;
inline constexpr std::size_t MAX_GET_REPLY_BYTES = 4096;
inline constexpr std::size_t MAX_BULK_REPLY_BYTES = 16384;

// A fresh request-id, uniform in 1..2147483647.
std::uint32_t random_request_id();

// SNMPv1 GET of one OID: its number or text value, nullopt for no value.
std::optional<SnmpValue> snmp_get(const std::string& ip_address, const std::string& oid,
                                  double timeout_seconds, const std::string& community = "public");
// SNMPv1 GETNEXT from one OID: the next OID with its number or text value, nullopt for no reply.
std::optional<SnmpBinding> snmp_get_next(const std::string& ip_address, const std::string& oid,
                                         double timeout_seconds,
                                         const std::string& community = "public");
// SNMPv2c GETBULK (non-repeaters 0, max-repetitions 16) for the OIDs: the reply's bindings in
// order (at most 64, possibly none), nullopt for no reply or a refused one. Throws ValueError
// before sending when the community is not ASCII.
std::optional<std::vector<SnmpBinding>> snmp_get_bulk(const std::string& ip_address,
                                                     const std::vector<std::string>& oids,
                                                     double timeout_seconds,
                                                     const std::string& community = "public");

}  // namespace quorvan
