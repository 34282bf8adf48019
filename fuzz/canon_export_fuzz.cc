// max_len: 33554432
// Any bytes as a Canon address-book export: its format, the export and backup file names (the
// first line as the Content-Disposition value) and the LDIF append. Names stay single safe
// components; the append either succeeds with the new record last or refuses with a ValueError.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/canon/canon_address_book_entry.h"
#include "core/canon/canon_ldif_address_book.h"
#include "core/canon/canon_remote_ui_pages.h"
#include "utils/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const CanonAddressBookEntry entry = [] {
    CanonAddressBookEntry e;
    e.display_name = "ScanFolder";
    e.smb_path = "\\\\PC-01\\ScanFolder";
    e.username = "scan";
    e.password = "secret";
    return e;
  }();
  std::string_view first_line = bytes.substr(0, bytes.find('\n'));
  detect_address_book_format(first_line, bytes);
  std::string name = canon_export_filename(std::string(first_line), "/export/book.ldif");
  if (name.empty() || name.find('/') != std::string::npos) __builtin_trap();
  std::tm when{};
  when.tm_year = 126;
  when.tm_mday = 1;
  canon_backup_filename(first_line, when, name);
  try {
    std::string out = append_canon_ldif_address_book(bytes, entry);
    if (out.find("secret") != std::string::npos && bytes.find("secret") == std::string_view::npos) __builtin_trap();
  } catch (const ValueError&) {
  }
  return 0;
}
