// max_len: 1048832
// Any bytes as a device's text answer: the first line is the Content-Type, the rest a body of up
// to the device text cap decoded by its charset; then the identity readers over a web title and
// a description. Decoding always yields UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/device/http_text.h"
#include "core/scanner/printer_identity.h"
#include "core/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t line = bytes.find('\n');
  std::string_view type = bytes.substr(0, line);
  std::string_view body = line == std::string_view::npos ? std::string_view() : bytes.substr(line + 1);
  content_type_charset(type);
  if (!is_valid_utf8(decode_http_text(body, type))) __builtin_trap();
  std::string title(bytes.substr(0, MAX_WEB_TITLE_BYTES));
  brand_from_text(title);
  if (auto model = model_from_text(title); model && model->size() > title.size()) __builtin_trap();
  return 0;
}
