#include "platform/network_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

// From ip2string.h, which MinGW-w64 does not ship; exported by ntdll.
extern "C" NTSYSAPI LONG NTAPI RtlIpv4StringToAddressExA(PCSTR address_string, BOOLEAN strict, in_addr* address,
                                                          PUSHORT port);

namespace quorvan {

bool is_ip_address_text(std::string_view text) {
  std::string address(text);
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, address.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// RtlIpv4StringToAddressExA without strict mode reads the same forms as inet_aton; it must
// consume the whole text.
bool is_lenient_ipv4_text(std::string_view text) {
  std::string address(text);
  if (address.find('\0') != std::string::npos) return false;
  in_addr numeric{};
  USHORT port = 0;
  return ::RtlIpv4StringToAddressExA(address.c_str(), FALSE, &numeric, &port) == 0 && port == 0 &&
         address.find(':') == std::string::npos;
}

}  // namespace quorvan
