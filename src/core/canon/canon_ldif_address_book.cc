/*
 * Builds one LDIF record from an entry and appends it to the export's text. Existing records are
 * kept as they are, without a search for the same name. Entry values pass through single_line
 * before they become part of the record, and the name is also escaped where it stands inside the
 * distinguished name.
 */
#include "core/canon/canon_ldif_address_book.h"

#include "core/canon/ascii_text.h"
#include "core/canon/canon_entry_columns.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

// A value must stay on its own line; anything else would add attributes or records.
const std::string& single_line(const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos) throw ValueError("Canon LDIF values cannot contain line breaks.");
  return value;
}

// Escapes the characters that would change the structure of a distinguished name.
std::string escape_dn_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // "Smith, J" becomes "Smith\, J"; unescaped, the comma would end the name part. "#" matters at
    // the start alone, a space at either end.
    bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
                   (i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ');
    if (special) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string append_canon_ldif_address_book(std::string_view content, const CanonAddressBookEntry& entry) {
  while (!content.empty() && is_ascii_space(content.back())) content.remove_suffix(1);
  std::string type = ascii_upper(entry.destination_type);
  std::string record;
  record += "dn: cn=" + escape_dn_value(single_line(entry.display_name)) + ",ou=addressbook\n";
  record += "objectClass: top\n";
  record += "objectClass: canonAddressBookEntry\n";
  // Unescaped, as this is a plain attribute; single_line has already checked the name for the dn
  // line above.
  record += "cn: " + entry.display_name + "\n";
  record += "destinationType: " + single_line(type) + "\n";
  if (type == "SMB") {
    SmbDestination destination = canon_smb_destination(entry);
    record += "smbHost: " + single_line(destination.host) + "\n";
    record += "smbShare: " + single_line(destination.share) + "\n";
    record += "smbSubfolder: " + single_line(destination.subfolder) + "\n";
    record += "uid: " + single_line(entry.username) + "\n";
  }
  std::string out(content);
  // The trimmed content has no line end: the first LF closes its last line and the second makes
  // the empty line that separates records.
  out += '\n';
  if (!content.empty()) out += '\n';
  return out + record;
}

}  // namespace quorvan
