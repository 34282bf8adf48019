#pragma once

// The Pantum and Canon scan-destination writers as the automation pipeline calls them. Each is
// a function so that the pipeline does not depend on how the maker's protocol is built, and so
// that tests can stand in for a device.

#include <functional>
#include <string>

#include "core/deadline.h"
#include "core/device/device_connection.h"

namespace quorvan {

// One scan-to-SMB entry for a Pantum device's address book.
struct PantumDestination {
  std::string printer_ip;
  std::string smb_path;
  std::string username;  // scan account
  std::string password;  // scan account password
  std::string entry_name;
  std::string admin_username;
  std::string admin_password;
  bool replace_duplicate = false;
  bool force_add_duplicate = false;
};

// `code` is "ok" on success, else the writer's fixed failure code ("auth_required",
// "auth_failed", "duplicate_address_book_name", "address_book_full", ...).
struct PantumDestinationOutcome {
  bool success = false;
  std::string code;
};

// Writes the entry; failures are codes. May throw for errors the caller must see (an oversized
// device answer).
using PantumDestinationWriter = std::function<PantumDestinationOutcome(const PantumDestination&, const Deadline&)>;

// One scan-to-SMB entry for a Canon device, written through its Remote UI.
struct CanonDestination {
  DeviceConnection connection;
  std::string display_name;
  std::string address_type = "SMB";
  std::string smb_path;
  std::string username;  // scan account
  std::string password;  // scan account password
  std::string address_list;  // "" = the device's default list
  bool backup = true;     // save the exported address book first
  bool overwrite = false;  // replace an entry of the same name
};

struct CanonDestinationOutcome {
  bool success = false;
  std::string message;   // shown to the user
  std::string workflow;  // the stage that ended the run, "import_export" on success
  std::string backup_path;
};

// Writes the entry; stage failures are outcomes. May throw for errors the caller must see
// (invalid entry, duplicate without overwrite, deadline expiry outside the export stages).
using CanonDestinationWriter = std::function<CanonDestinationOutcome(const CanonDestination&, const Deadline&)>;

}  // namespace quorvan
