// max_len: 524288
// Any bytes as the device's answer to the IPP Everywhere probe, delivered in pieces whose sizes
// come from the first byte: the HTTP head, Content-Length, chunked and close-delimited bodies,
// then the IPP attribute groups. A body is never larger than its cap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/provisioning/ipp_everywhere_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  if (size == 0) return 0;
  std::size_t piece = static_cast<std::size_t>(data[0]) * 64 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t at = 0;
  auto payload = read_ipp_http_payload([&](std::string& into) {
    std::size_t n = std::min(piece, bytes.size() - at);
    into.append(bytes.substr(at, n));
    at += n;
    return n;
  });
  if (payload && payload->size() > MAX_IPP_RESPONSE_BYTES) __builtin_trap();
  parse_http_response_head(bytes.substr(0, bytes.find("\r\n\r\n")));
  if (auto attributes = parse_ipp_response(payload ? *payload : bytes))
    passes_ipp_everywhere_test(*attributes, "ipp://192.168.1.20:631/ipp/print");
  return 0;
}
