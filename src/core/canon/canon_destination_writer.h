#pragma once

// The automation pipeline's Canon writer: one scan destination through the Remote UI workflow.

#include "core/deadline.h"
#include "core/automation/vendor_scan_writers.h"

namespace quorvan {

// Builds the entry and runs CanonAddressBookManager::create_or_update_entry under `deadline`,
// with the backup in the device's machine address-book directory. Throws what the workflow
// throws (invalid entry, duplicate without overwrite, limits, profiles, deadline expiry).
CanonDestinationOutcome write_canon_address_book_destination(const CanonDestination& destination,
                                                             const Deadline& deadline);

}  // namespace quorvan
