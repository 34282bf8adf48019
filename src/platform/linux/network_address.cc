/*
 * Tests whether text is an IP address, either strictly as IPv4 or IPv6 or in inet_aton's looser
 * forms; "127.1" passes only the lenient test.
 */
#include "platform/network_address.h"

#include <arpa/inet.h>

#include <string>

namespace quorvan {

bool is_ip_address_text(std::string_view text) {
  std::string address(text);
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, address.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

bool is_lenient_ipv4_text(std::string_view text) {
  std::string address(text);
  in_addr numeric{};
  return ::inet_aton(address.c_str(), &numeric) != 0;
}

}  // namespace quorvan
