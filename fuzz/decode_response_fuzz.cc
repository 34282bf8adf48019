// max_len: 65537
// Feeds arbitrary bytes to the response decoder, then checks the decoded result against every
// action's result schema. Canonical results must be fixed points of their schema, and a decoded
// failure response must re-encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/protocol/service_results.h"
#include "core/settings.h"

using namespace quorvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string origin = Settings{}.machine_center_origin;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ServiceResponse response;
  try {
    response = decode_response(bytes);
  } catch (const ProtocolError&) {
    return 0;
  }
  if (!response.ok) {
    if (decode_response(encode_response(response)).error != response.error) std::abort();
    return 0;
  }
  for (ServiceAction action : SERVICE_ACTIONS) {
    Json canonical;
    try {
      canonical = validate_action_result(action, *response.result, origin);
    } catch (const ProtocolError&) {
      continue;
    }
    if (validate_action_result(action, canonical, origin) != canonical) std::abort();
  }
  try {
    encode_response(response);
  } catch (const ProtocolError& error) {
    // A null result is no result; numbers may be written longer than they were read.
    if (error.identifier() != "invalid_response" && error.identifier() != "response_too_large") std::abort();
  }
  return 0;
}
