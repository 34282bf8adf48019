// max_len: 65537
// Feeds arbitrary bytes to the request decoder. A decoded request must re-encode, and the
// re-encoded bytes must decode to the same request (canonical payloads are fixed points).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol/service_protocol.h"
#include "core/settings.h"

using namespace quorvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string origin = Settings{}.machine_center_origin;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ServiceRequest request;
  try {
    request = decode_request(bytes, origin);
  } catch (const ProtocolError&) {
    return 0;
  }
  std::string encoded = encode_request(request, origin);  // must not throw
  ServiceRequest again = decode_request(encoded, origin);
  if (again.request_id != request.request_id || again.action != request.action || again.payload != request.payload ||
      encode_request(again, origin) != encoded)
    std::abort();
  return 0;
}
