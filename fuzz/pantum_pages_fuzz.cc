// max_len: 1048576
// Any bytes as Pantum CM230 pages: the status fields and language texts, the health record built
// from both (the input split at its first NUL), the address book, the omval text, the save
// answer and a record number. Each either yields a value or refuses with a value error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/pantum/pantum_address_book.h"
#include "core/pantum/pantum_health.h"
#include "utils/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    parse_pantum_status_fields(bytes);
  } catch (const ValueError&) {
  }
  parse_pantum_status_texts(bytes);
  std::size_t split = bytes.find('\0');
  std::string_view info = bytes.substr(0, split);
  std::string_view language = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
  try {
    Json record = pantum_health_from_pages(info, language);
    if (!record.is_object()) __builtin_trap();
  } catch (const ValueError&) {
  }
  try {
    auto entries = parse_pantum_address_book(bytes);
    if (entries.size() > PANTUM_ADDRESS_BOOK_CAPACITY) __builtin_trap();
  } catch (const PantumAddressBookError&) {
  }
  if (auto values = decode_pantum_omval_text(bytes)) {
    if (decode_pantum_omval_text(pantum_omval_text(*values)) != values) __builtin_trap();
  }
  is_pantum_save_acknowledged(bytes);
  if (auto record = parse_pantum_record_number(bytes); record && *record > MAX_PANTUM_RECORD_NUMBER) __builtin_trap();
  return 0;
}
