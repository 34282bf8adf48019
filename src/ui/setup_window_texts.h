#pragma once

// Texts of the setup window's profile panel and status routing, as pure functions of a public
// machine profile or a message.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/strict_json.h"

namespace quorvan {

// The value when it has at most `limit` characters, else its first (limit - 3) characters and "...".
std::string clip_text(std::string_view value, std::size_t limit);

// A text member of the profile, trimmed; "" when missing or not text.
std::string profile_text(const Json& profile, std::string_view key);

// "Customer / Name: ...", "Machine code: ...", "IP: ..." on three lines.
std::string machine_summary_text(const Json& profile);
// "Model: ...", "Serial: ...", "Location: ...", "Vendor: ..." (clipped) for the advanced panel.
std::string machine_details_text(const Json& profile);
// One "Label: value" line per present model, serial, location and vendor, unclipped.
std::string profile_details_text(const Json& profile);
// "Address book: none provided" or "Address book: {filename} - {status}".
std::string address_book_status_text(const Json& profile);

// A saved address book can be restored: `address_book` is an object whose "id" (else
// "version_id") is a positive whole number written as decimal digits (not a boolean), and
// "printer_id" and "machine_code" are non-empty after trimming.
bool has_saved_address_book(const Json& profile);
// The saved book's version id as decimal text; "" when there is none (see above).
std::string saved_address_book_version(const Json& profile);

// The first non-blank of $USERNAME and $USER, else the login name, else "ScanFolder".
std::string default_scan_destination_name();

// "Ricoh" or "Pantum" when the text names one of them exactly, else "Ricoh".
std::string normalize_vendor(std::string_view vendor);
// "Ricoh" or "Pantum" when the brand text is recognised as one of them, else "".
std::string supported_vendor_of(std::string_view brand);

// Colour of a progress message of the given kind in the status line.
const char* message_kind_colour(std::string_view kind);
// A logger message as the status line shows it: without the "ERROR: " prefix of an error, then
// its first 80 characters.
std::string status_text_of_message(std::string_view message, std::string_view kind);
// The message without the "ERROR: " prefix of an error.
std::string strip_error_prefix(std::string_view message, std::string_view kind);

// The footer text for a status: "Ready for setup" for the setup-code prompt, else the status.
std::string footer_text_for_status(std::string_view status);

}  // namespace quorvan
