/*
 * Maps one entry to the values of known CSV columns. The SMB path is parsed once and its parts
 * feed several columns; the caller looks up the columns its export has and ignores the rest. The
 * LDIF writer shares canon_smb_destination, so both formats resolve a target in the same way.
 */
#include "core/canon/canon_entry_columns.h"

#include "core/canon/ascii_text.h"
#include "platform/time_uuid.h"

namespace quorvan {

SmbDestination canon_smb_destination(const CanonAddressBookEntry& entry) {
  return parse_smb_path(entry.smb_path, entry.smb_host, entry.smb_share, entry.smb_subfolder);
}

std::string new_time_based_uuid() { return new_time_based_uuid_text(); }

std::map<std::string, std::string> canon_entry_column_values(const CanonAddressBookEntry& entry) {
  std::string type = ascii_upper(entry.destination_type);
  bool smb = type == "SMB";
  std::string host;
  std::string share;
  std::string subfolder;
  std::string canon_path;
  std::string unc;
  // Other types skip the path parser, so an unusable SMB path cannot make them fail; their host,
  // share and folder columns are empty.
  if (smb) {
    SmbDestination destination = canon_smb_destination(entry);
    host = destination.host;
    share = destination.share;
    subfolder = destination.subfolder;
    // Share "scans" with subfolder "in" gives "scans\in"; without a subfolder there is no trailing
    // backslash.
    canon_path = subfolder.empty() ? share : share + "\\" + subfolder;
    unc = destination.unc_path();
  }
  std::string port = entry.port ? std::to_string(*entry.port) : "";
  const std::string& name = entry.display_name;
  // One value stands under several column names because exports differ in their naming, for
  // instance "cn", "display_name" and "Name". A new spelling needs its own line here, or its
  // column is written empty.
  return {
      {"objectclass", smb ? "remotefilesystem" : ascii_lower(entry.destination_type)},
      {"cn", name},
      {"cnread", name},
      {"cnshort", ""},
      {"subdbid", "1"},
      {"mailaddress", entry.email},
      {"dialdata", entry.fax_number},
      {"uri", ""},
      {"url", host},
      {"path", canon_path},
      {"protocol", smb ? "smb" : ""},
      {"username", entry.username},
      {"pwd", entry.password},
      {"indxid", ""},
      {"enablepartial", "off"},
      {"pwdinputflag", "off"},
      {"accesscode", "0"},
      {"uuid", new_time_based_uuid()},
      {"cnreadlang", "en"},
      {"display_name", name},
      {"name", name},
      {"Name", name},
      {"Destination Name", name},
      {"Name/Address", name},
      {"destination_type", type},
      {"Type", type},
      {"smb_host", host},
      {"Host Name", host},
      {"smb_share", share},
      {"Share", share},
      {"smb_subfolder", subfolder},
      {"Folder Path", unc},
      {"User Name", entry.username},
      {"domain", entry.domain},
      {"Domain", entry.domain},
      {"port", port},
      {"Port", port},
      {"email", entry.email},
      {"E-mail Address", entry.email},
      {"fax_number", entry.fax_number},
      {"Fax Number", entry.fax_number},
  };
}

}  // namespace quorvan
