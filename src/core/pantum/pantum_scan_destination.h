#pragma once

// Writes one scan-to-SMB destination into a Pantum CM230's web address book (adding it, or
// replacing the entry of the same name) and reads the address book back; the write counts only
// when an entry with exactly the written values is there.

#include <ostream>
#include <string>

#include "core/device/bounded_http.h"
#include "core/deadline.h"

namespace quorvan {

inline constexpr const char* PANTUM_OK = "ok";
inline constexpr const char* PANTUM_INVALID_REQUEST = "invalid_request";
inline constexpr const char* PANTUM_AUTH_REQUIRED = "auth_required";
inline constexpr const char* PANTUM_AUTH_FAILED = "auth_failed";
inline constexpr const char* PANTUM_DUPLICATE_NAME = "duplicate_address_book_name";
inline constexpr const char* PANTUM_ADDRESS_BOOK_FULL = "address_book_full";
inline constexpr const char* PANTUM_SAVE_FAILED = "save_failed";
inline constexpr const char* PANTUM_READBACK_FAILED = "readback_failed";
inline constexpr const char* PANTUM_DEVICE_ERROR = "device_error";

inline constexpr double PANTUM_REQUEST_SECONDS = 10.0;
inline constexpr const char* PANTUM_TIMEOUT_MESSAGE = "Pantum setup timed out";

struct PantumResult {
  bool success = false;
  std::string code;  // one of the PANTUM_* codes above

  bool operator==(const PantumResult&) const = default;
};

inline void PrintTo(const PantumResult& result, std::ostream* out) {
  *out << (result.success ? "success " : "failure ") << result.code;
}

struct PantumScanRequest {
  std::string printer_ip;      // IPv4 address on this network (not globally reachable)
  std::string smb_path;        // \\server\share, no subfolder
  std::string username;        // scan account
  std::string password;        // scan account password (never logged)
  std::string entry_name;      // address-book name of the destination
  std::string admin_username;  // device administrator
  std::string admin_password;  // never logged
  bool replace_duplicate = false;    // overwrite the first entry of the same name
  bool force_add_duplicate = false;  // add another entry of the same name
};

// The argument checks alone: "" when the request may be sent, else "invalid_request" or
// "auth_required" (an empty administrator name or password, checked after the other arguments
// and before the administrator lengths).
std::string pantum_request_problem(const PantumScanRequest& request);

// Runs the whole exchange within `deadline`: read the address book, decide between add and
// replace, post the entry, read back. Every outcome is a result code; only a response beyond
// the device-HTTP cap (BoundedHttpError) is thrown. `session` is for tests; without one a session
// is made here and closed at the end.
PantumResult configure_pantum_scan(const PantumScanRequest& request, const Deadline& deadline,
                                   HttpSession* session = nullptr);

}  // namespace quorvan
