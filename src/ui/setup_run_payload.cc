/*
 * Turns the window's inputs into a job payload, and a job's result into the next question or the
 * texts to show, without touching widgets or keeping state. Profile fields are read leniently: a
 * missing or wrongly typed one becomes an empty string, which then selects a fallback or rules out
 * the saved address book. An invalid printer name is treated differently and throws. When
 * needs_duplicate_decision reports a name clash, the user's answer can be given to
 * build_printer_payload as its action.
 */
#include "ui/setup_run_payload.h"

#include "core/automation/printer_config_schema.h"
#include "core/automation/setup_window_checks.h"
#include "core/unicode_text.h"

namespace quorvan {

namespace {

std::string trimmed_text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return strip_unicode_space(found->get<std::string>());
}

// Compares against '0' to '9' directly, so a sign, space or decimal point fails: "12" passes,
// "+12" and "1.0" do not.
bool is_decimal_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The identifier of a saved address book as decimal text, or "" when it is not a positive whole
// number.
std::string address_book_version(const Json& book) {
  if (!book.is_object()) return "";
  auto found = book.find("id");
  // version_id is tried only when id is absent. An id that is present but unusable, such as 0 or
  // null, gives "" even if version_id is good.
  if (found == book.end()) found = book.find("version_id");
  if (found == book.end()) return "";
  const Json& value = *found;
  // The unsigned test comes first because is_number_integer() is true for unsigned values too, and
  // a very large one would turn negative when read as int64_t. A boolean matches neither test and
  // ends at the final "".
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0 ? std::to_string(value.get<std::uint64_t>()) : "";
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0 ? std::to_string(value.get<std::int64_t>()) : "";
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // Text of zeros alone, such as "000", counts as zero and is refused. "007" passes and keeps
    // its leading zeros; since the text is never converted to a number, its length cannot overflow
    // anything.
    if (!is_decimal_digits(text) || text.find_first_not_of('0') == std::string::npos) return "";
    return text;
  }
  return "";
}

}  // namespace

Json build_printer_payload(const SetupJobInputs& inputs, const SetupRunSettings& settings, DuplicateAction action) {
  validate_printer_name(Json(inputs.printer_name));
  std::string base_url = trimmed_text(inputs.profile, "backend_base_url");
  if (base_url.empty()) base_url = strip_unicode_space(inputs.machine_center_url);
  Json payload = Json::object();
  payload["printer_ip"] = inputs.printer_ip;
  payload["provision_mode"] = "vendor_tcpip";
  payload["address_book_name"] = inputs.address_book_name;
  payload["printer_name"] = inputs.printer_name;
  payload["vendor"] = inputs.vendor.empty() ? std::string("Ricoh") : inputs.vendor;
  payload["scan_password"] = settings.scan_password;
  payload["ricoh_admin_username"] = "admin";
  payload["ricoh_admin_password"] = "";
  payload["pantum_admin_username"] = "admin";
  payload["pantum_admin_password"] = settings.pantum_admin_password;
  payload["machine_center_base_url"] = base_url;
  payload["machine_code"] = trimmed_text(inputs.profile, "machine_code");
  payload["report_counters"] = true;
  // At most one of these two flags is set. For DuplicateAction::none both keys stay out of the
  // payload instead of being false.
  if (action == DuplicateAction::replace) payload["replace_duplicate"] = true;
  if (action == DuplicateAction::add_anyway) payload["force_add_duplicate"] = true;
  return payload;
}

std::optional<SavedAddressBook> saved_address_book(const Json& profile) {
  if (!profile.is_object()) return std::nullopt;
  auto book = profile.find("address_book");
  if (book == profile.end()) return std::nullopt;
  SavedAddressBook saved{trimmed_text(profile, "printer_id"), trimmed_text(profile, "machine_code"),
                         address_book_version(*book)};
  // A numeric printer id is as good as its text.
  if (saved.printer_id.empty()) {
    // trimmed_text gives "" for a number, so a numeric id is picked up here: 42 becomes "42".
    auto id = profile.find("printer_id");
    if (id != profile.end() && id->is_number_integer() && !id->is_boolean()) saved.printer_id = id->dump();
  }
  if (saved.printer_id.empty() || saved.machine_code.empty() || saved.version_id.empty()) return std::nullopt;
  return saved;
}

bool saved_address_book_available(const Json& profile) { return saved_address_book(profile).has_value(); }

bool needs_duplicate_decision(const PrinterAutomationResult& result) {
  if (result.success || !result.details.is_object()) return false;
  auto code = result.details.find("result_code");
  // A result_code that is not a string simply compares unequal, so it needs no type check of its
  // own.
  return code != result.details.end() && *code == "duplicate_address_book_name";
}

std::string setup_result_summary(const PrinterAutomationResult& result, std::string_view name, std::string_view ip) {
  if (result.smb_path.empty()) return result.message;
  return result.message + "\n\n" + format_setup_summary(name, ip, result.smb_path);
}

std::string finish_heading_for_result(std::string_view result_text) {
  if (result_text.empty()) return "";
  // The mark must be the very first character: a space in front of it already gives "Setup needs
  // attention".
  return result_text.starts_with(RESULT_SUCCESS_MARK) ? "Setup complete" : "Setup needs attention";
}

}  // namespace quorvan
