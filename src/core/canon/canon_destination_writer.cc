/*
 * Translates a pipeline destination into an address-book entry, runs the manager's
 * create-or-update workflow under the caller's deadline and copies the result into the pipeline's
 * outcome type.
 */
#include "core/canon/canon_destination_writer.h"

#include "core/canon/canon_address_book_manager.h"

namespace quorvan {

CanonDestinationOutcome write_canon_address_book_destination(const CanonDestination& destination,
                                                             const Deadline& deadline) {
  CanonAddressBookEntry entry;
  entry.display_name = destination.display_name;
  entry.destination_type = destination.address_type;
  entry.smb_path = destination.smb_path;
  entry.username = destination.username;
  entry.password = destination.password;
  entry.address_list = destination.address_list;
  // The entry's separate host, share and subfolder fields keep their defaults, so smb_path alone
  // carries the SMB target.
  CanonAddressBookManager manager(destination.connection, std::nullopt, std::nullopt, deadline);
  CanonAddressBookResult result = manager.create_or_update_entry(entry, destination.backup, destination.overwrite);
  return {result.success, result.message, result.workflow, result.backup_path};
}

}  // namespace quorvan
