/*
 * Carries out single SNMP exchanges over UDP. Each call builds a request with a new request-id,
 * passes it to udp_exchange with a reply size limit, and gives the answer to the matching reader
 * from snmp_ber. There is no retry loop here, and nullopt stands both for silence and for a reply
 * the reader turns down, so callers choose whether to ask again.
 */
#include "core/snmp/snmp_client.h"

#include <random>

namespace quorvan {

std::uint32_t random_request_id() {
  // Seeded once per thread, so concurrent callers need no lock around the engine.
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> pick(1, 2147483647u);
  return pick(engine);
}

std::optional<SnmpValue> snmp_get(const std::string& ip_address, const std::string& oid,
                                  double timeout_seconds, const std::string& community) {
  auto reply = udp_exchange(ip_address, SNMP_PORT,
                            build_get_request(oid, community, random_request_id()),
                            timeout_seconds, MAX_GET_REPLY_BYTES);
  if (!reply) return std::nullopt;
  // The reader finds the value by searching for the encoded OID, so it needs the OID again.
  return read_get_reply(*reply, oid);
}

std::optional<SnmpBinding> snmp_get_next(const std::string& ip_address, const std::string& oid,
                                         double timeout_seconds, const std::string& community) {
  auto reply = udp_exchange(ip_address, SNMP_PORT,
                            build_get_next_request(oid, community, random_request_id()),
                            timeout_seconds, MAX_GET_REPLY_BYTES);
  if (!reply) return std::nullopt;
  return read_get_next_reply(*reply);
}

std::optional<std::vector<SnmpBinding>> snmp_get_bulk(const std::string& ip_address,
                                                     const std::vector<std::string>& oids,
                                                     double timeout_seconds,
                                                     const std::string& community) {
  // Kept in a variable because the reply is accepted only if it carries this same id.
  std::uint32_t request_id = random_request_id();
  std::string request = build_get_bulk_request(oids, community, request_id);
  auto reply = udp_exchange(ip_address, SNMP_PORT, request, timeout_seconds, MAX_BULK_REPLY_BYTES);
  if (!reply) return std::nullopt;
  return read_get_bulk_reply(*reply, request_id, community);
}

}  // namespace quorvan
