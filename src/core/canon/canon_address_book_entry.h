#pragma once

// One destination written into a Canon device's address book.

#include <optional>
#include <string>

#include "core/strict_json.h"

namespace quorvan {

struct CanonAddressBookEntry {
  std::string display_name;
  std::string destination_type = "SMB";  // SMB, EMAIL or FAX in any case
  std::string smb_path;
  std::string smb_host;
  std::string smb_share;
  std::string smb_subfolder;
  std::string username;
  std::string password;
  std::string domain;
  std::optional<int> port;
  std::string protocol_notes;
  std::string address_list;
  std::string email;
  std::string fax_number;

  // Throws ValueError when the entry cannot be written: "Display name is required.", the SMB
  // path parser's message, "Email address is required for Email destinations.", "Fax number is
  // required for Fax destinations." or "Unsupported Canon destination type: {type}".
  void validate() const;

  // Every field in order, the password masked; for logs.
  Json log_form() const;
};

}  // namespace quorvan
