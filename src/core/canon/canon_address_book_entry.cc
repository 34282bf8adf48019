/*
 * Checks an address book entry according to its destination type and renders it as JSON for
 * logging. Validation throws ValueError at the first problem it finds and changes nothing in the
 * entry.
 */
#include "core/canon/canon_address_book_entry.h"

#include "core/canon/ascii_text.h"
#include "core/canon/canon_entry_columns.h"
#include "core/unicode_text.h"
#include "utils/errors.h"
#include "utils/security.h"

namespace quorvan {

void CanonAddressBookEntry::validate() const {
  if (strip_unicode_space(display_name).empty()) throw ValueError("Display name is required.");
  // Only this copy is upper-cased, so "smb" is accepted while the stored type keeps its spelling.
  std::string type = ascii_upper(destination_type);
  if (type == "SMB") {
    // The result is discarded; this call can reject the entry only by throwing.
    canon_smb_destination(*this);
  } else if (type == "EMAIL") {
    if (email.empty()) throw ValueError("Email address is required for Email destinations.");
  } else if (type == "FAX") {
    if (fax_number.empty()) throw ValueError("Fax number is required for Fax destinations.");
  } else {
    throw ValueError("Unsupported Canon destination type: " + destination_type);
  }
}

Json CanonAddressBookEntry::log_form() const {
  Json form = Json::object();
  form["display_name"] = display_name;
  form["destination_type"] = destination_type;
  form["smb_path"] = smb_path;
  form["smb_host"] = smb_host;
  form["smb_share"] = smb_share;
  form["smb_subfolder"] = smb_subfolder;
  form["username"] = username;
  form["password"] = password;
  form["domain"] = domain;
  form["port"] = port ? Json(*port) : Json(nullptr);
  form["protocol_notes"] = protocol_notes;
  form["address_list"] = address_list;
  form["email"] = email;
  form["fax_number"] = fax_number;
  // Until this call the form holds the password as stored, so it must not be logged or returned
  // earlier.
  return mask_mapping(form);
}

}  // namespace quorvan
