#pragma once

// Editing of a Canon CSV address-book export: one entry added or replaced, everything else kept.

#include <string>
#include <string_view>
#include <vector>

#include "core/canon/canon_address_book_entry.h"

namespace quorvan {

// Columns assumed when an export has no column row.
inline const std::vector<std::string> CANON_DEFAULT_CSV_COLUMNS = {
    "objectclass", "cn", "cnread", "cnshort", "subdbid", "url", "path", "protocol", "username", "pwd", "indxid"};

// Returns the export with the entry's row added (next indxid above every existing one and 200)
// or, with `overwrite`, every row of the same name (any case) replaced while keeping its own
// indxid, uuid, accesscode and cnreadlang. Output: BOM, header lines, an empty line, column row,
// rows; LF line ends; minimal quoting. Throws ValueError on a broken limit, a bad SMB path, or
// "Canon address book entry '{name}' already exists." for a duplicate without `overwrite`.
std::string update_canon_csv_address_book(std::string_view content, const CanonAddressBookEntry& entry,
                                          bool overwrite = false);

// Whether the export holds a row named `display_name` (trimmed, any case). Throws ValueError on
// a broken limit.
bool canon_csv_contains_entry(std::string_view content, std::string_view display_name);

}  // namespace quorvan
