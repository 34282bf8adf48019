#pragma once

// Writes one scan-to-folder (SMB) destination into a Ricoh device's address book through Web
// Image Monitor: log-in, optional duplicate check, the three-step wizard, read-back, log-out.

#include <optional>
#include <ostream>
#include <string>

#include "core/deadline.h"

namespace quorvan {

struct RicohScanDestinationRequest {
  std::string ip_address;  // validated private IPv4 address of the device
  std::string smb_path;    // the share path as the device must store it
  std::string username;    // scan account
  std::string password;    // scan account password (sent Base64-encoded, never logged)
  std::string entry_name = "ScanFolder";
  std::string wim_username = "admin";
  std::string wim_password;
  std::optional<std::string> replace_index;  // five-digit entry index to overwrite
  bool force_add = false;                    // skip the duplicate check
  double timeout = 10.0;                     // seconds per request
  std::optional<Deadline> deadline;
};

enum class RicohSetupOutcome {
  saved,           // the entry was saved and read back
  failed,          // any other failure; the reason is in the log
  auth_failed,     // the device refused the administrator log-in ("AUTH_FAILED")
  duplicate_name,  // an entry of the same name exists ("DUPLICATE_NAME", index)
};

struct RicohSetupResult {
  RicohSetupOutcome outcome = RicohSetupOutcome::failed;
  std::string duplicate_index;  // set for duplicate_name
  bool operator==(const RicohSetupResult&) const = default;
};

// "true", "false", "AUTH_FAILED" or "DUPLICATE_NAME <index>" (for logs and test output).
std::string to_string(const RicohSetupResult& result);
inline void PrintTo(const RicohSetupResult& result, std::ostream* out) { *out << to_string(result); }

// Runs the whole sequence. Progress and every failure go to logger(); nothing is thrown for
// device or transport failures. The log-out is sent whenever the log-in was posted.
RicohSetupResult configure_printer(const RicohScanDestinationRequest& request);

}  // namespace quorvan
