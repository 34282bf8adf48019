#pragma once

// The pure side of a setup run: the job payload built from the confirmed profile and the user's
// fields, the saved address book a job may restore first, and the texts of an outcome.

#include <optional>
#include <string>
#include <string_view>

#include "core/automation/printer_automation_result.h"
#include "core/strict_json.h"

namespace quorvan {

// How a job settles a scan destination name that the device already has.
enum class DuplicateAction { none, replace, add_anyway };

// The maker's factory administrator password of the Pantum CM230 series.
inline constexpr const char* DEFAULT_PANTUM_ADMIN_PASSWORD = "000000";

// Settings of the window that travel with every job; the window offers no field for them.
struct SetupRunSettings {
  std::string scan_password;
  std::string pantum_admin_password = DEFAULT_PANTUM_ADMIN_PASSWORD;
};

// What a job is built from, read on the UI thread when it starts.
struct SetupJobInputs {
  std::string printer_ip;          // trimmed
  std::string address_book_name;   // trimmed
  std::string printer_name;        // as typed
  std::string vendor;
  std::string machine_center_url;  // the window's, used when the profile names none
  Json profile = Json::object();
};

// The closed printer configuration payload of one job. Throws ValueError with the printer-name
// rule's message for an invalid printer name; nothing else is checked here (the facade validates
// the whole payload before sending).
Json build_printer_payload(const SetupJobInputs& inputs, const SetupRunSettings& settings, DuplicateAction action);

// The saved address book of a profile, each identifier trimmed.
struct SavedAddressBook {
  std::string printer_id;
  std::string machine_code;
  std::string version_id;
};

// Whether the profile offers its saved address book for restore: `address_book` is a mapping
// whose `id` (else `version_id`) is a positive whole number written in decimal digits (not a
// boolean), and `printer_id` and `machine_code` are non-empty after trimming.
bool saved_address_book_available(const Json& profile);
// The identifiers a restore before setup uses; nullopt when any of them is empty.
std::optional<SavedAddressBook> saved_address_book(const Json& profile);

// A failed job that asks the user how to settle a duplicate scan destination name.
bool needs_duplicate_decision(const PrinterAutomationResult& result);

// The service's message, followed by a blank line and the setup summary when the result names
// its share path.
std::string setup_result_summary(const PrinterAutomationResult& result, std::string_view name, std::string_view ip);

// The finish-page heading a result line gives: "Setup complete" for a line beginning with the
// check mark, "Setup needs attention" otherwise, and "" (heading unchanged) for an empty line.
std::string finish_heading_for_result(std::string_view result_text);

inline constexpr const char* RESULT_SUCCESS_MARK = "\u2713";
inline constexpr const char* RESULT_FAILURE_PREFIX = "\u2717  ";

}  // namespace quorvan
