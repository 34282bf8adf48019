#pragma once

// The values an entry gives to the columns of a Canon CSV export.

#include <map>
#include <string>

#include "core/canon/canon_address_book_entry.h"
#include "core/device/smb_destination.h"

namespace quorvan {

// The entry's SMB destination from its path or its host, share and subfolder fields; throws the
// SMB path parser's ValueError.
SmbDestination canon_smb_destination(const CanonAddressBookEntry& entry);

// Value of every column the program knows, by column name (case-sensitive), for one new row;
// "uuid" holds a fresh time-based UUID and "indxid" is empty. Columns not in the map are empty.
std::map<std::string, std::string> canon_entry_column_values(const CanonAddressBookEntry& entry);

// A new time-based (version 1) UUID in lower-case 8-4-4-4-12 text.
std::string new_time_based_uuid();

}  // namespace quorvan
