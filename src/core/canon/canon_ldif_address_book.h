#pragma once

// Adding one entry to a Canon LDIF address-book export.

#include <string>
#include <string_view>

#include "core/canon/canon_address_book_entry.h"

namespace quorvan {

// The export with trailing white space removed and one new record appended after an empty line.
// The password is never written. Throws ValueError for a bad SMB path, or "Canon LDIF values
// cannot contain line breaks." when a value would break out of its line.
std::string append_canon_ldif_address_book(std::string_view content, const CanonAddressBookEntry& entry);

}  // namespace quorvan
