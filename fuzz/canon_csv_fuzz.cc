// max_len: 2097153
// Any bytes as a Canon CSV export: the structure check refuses them with a ValueError or passes;
// once it passes, the update succeeds with overwrite and yields a CSV that holds the entry
// whenever it has a cn column and stays within the limits; the contains test never fails
// otherwise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/canon/canon_csv_address_book.h"
#include "core/canon/canon_csv_structure.h"
#include "core/canon/csv_records.h"
#include "core/unicode_text.h"
#include "utils/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvan;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const CanonAddressBookEntry entry = [] {
    CanonAddressBookEntry e;
    e.display_name = "ScanFolder";
    e.smb_path = "\\\\PC-01\\ScanFolder\\in";
    e.username = "scan";
    e.password = "secret";
    return e;
  }();
  try {
    check_canon_csv_structure(bytes);
  } catch (const ValueError&) {
    return 0;
  }
  canon_csv_contains_entry(bytes, "ScanFolder");
  try {
    update_canon_csv_address_book(bytes, entry, false);
  } catch (const ValueError& error) {
    if (std::string_view(error.what()) != "Canon address book entry 'ScanFolder' already exists.") __builtin_trap();
  }
  std::string out = update_canon_csv_address_book(bytes, entry, true);
  if (!out.starts_with("\xEF\xBB\xBF") || out.back() != '\n' || !is_valid_utf8(out)) __builtin_trap();
  try {
    check_canon_csv_structure(out);
  } catch (const ValueError&) {
    return 0;
  }
  CanonCsvParts parts = split_canon_csv(out);
  std::vector<CsvRecord> records = read_csv_records(parts.body);
  if (records.empty()) __builtin_trap();
  bool has_cn = false;
  for (const auto& column : records.front()) has_cn = has_cn || column == "cn";
  if (has_cn && !canon_csv_contains_entry(out, "ScanFolder")) __builtin_trap();
  return 0;
}
