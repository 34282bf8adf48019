/*
 * Builds the text the setup window shows from a machine profile, a message or the login
 * environment. The profile functions read text fields through profile_text, which turns missing or
 * non-text members into an empty string, so callers pick their own wording for absent values.
 * Clipping counts characters, not bytes, when the text is valid UTF-8. saved_address_book_version
 * decides whether a saved book is usable, and has_saved_address_book just asks it.
 */
#include "ui/setup_window_texts.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/automation/printer_vendor.h"
#include "core/unicode_text.h"
#include "ui/setup_window_model.h"

namespace quorvan {
namespace {

constexpr const char* NOT_PROVIDED = "Not provided";

std::string or_not_provided(std::string value) { return value.empty() ? NOT_PROVIDED : value; }

// Leading characters of `value`; invalid UTF-8 is cut by bytes.
std::string first_characters(std::string_view value, std::size_t count) {
  std::u32string decoded = decode_utf8(value);
  // An empty result from non-empty input marks text that did not decode, so the cut falls back to
  // bytes.
  if (decoded.empty() && !value.empty()) return std::string(value.substr(0, count));
  if (decoded.size() <= count) return std::string(value);
  return encode_utf8(std::u32string_view(decoded).substr(0, count));
}

std::size_t character_count(std::string_view value) {
  auto length = code_point_length(value);
  // Counts bytes when no code point length is available, matching how first_characters cuts such
  // text.
  return length ? *length : value.size();
}

bool is_decimal_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string clip_text(std::string_view value, std::size_t limit) {
  if (character_count(value) <= limit) return std::string(value);
  // The three dots count towards the limit: 40 characters with a limit of 38 become 35 plus "...".
  // A limit of 3 or less leaves just the dots.
  return first_characters(value, limit > 3 ? limit - 3 : 0) + "...";
}

std::string profile_text(const Json& profile, std::string_view key) {
  if (!profile.is_object()) return "";
  auto found = profile.find(std::string(key));
  if (found == profile.end() || !found->is_string()) return "";
  return strip_unicode_space(found->get<std::string>());
}

std::string machine_summary_text(const Json& profile) {
  std::string ip = profile_text(profile, "ip_address");
  // Clipping an empty value leaves it empty, so the "Not provided" wording still applies
  // afterwards.
  return "Customer / Name: " + or_not_provided(clip_text(profile_text(profile, "customer_name"), 38)) +
         "\nMachine code: " + or_not_provided(clip_text(profile_text(profile, "machine_code"), 28)) +
         "\nIP: " + (ip.empty() ? std::string("Enter the printer IP address below") : ip);
}

std::string machine_details_text(const Json& profile) {
  return "Model: " + or_not_provided(clip_text(profile_text(profile, "machine_model"), 38)) +
         "\nSerial: " + or_not_provided(clip_text(profile_text(profile, "serial_number"), 32)) +
         "\nLocation: " + or_not_provided(clip_text(profile_text(profile, "location"), 34)) +
         "\nVendor: " + or_not_provided(clip_text(profile_text(profile, "vendor"), 24));
}

std::string profile_details_text(const Json& profile) {
  static constexpr std::pair<const char*, const char*> FIELDS[] = {
      {"machine_model", "Model"}, {"serial_number", "Serial"}, {"location", "Location"}, {"vendor", "Vendor"}};
  std::string details;
  for (const auto& [key, label] : FIELDS) {
    std::string value = profile_text(profile, key);
    if (value.empty()) continue;
    // The break goes before each line but the first, so skipped fields leave no blank lines.
    if (!details.empty()) details += "\n";
    details += std::string(label) + ": " + value;
  }
  return details;
}

std::string address_book_status_text(const Json& profile) {
  auto book = profile.is_object() ? profile.find("address_book") : profile.end();
  if (!profile.is_object() || book == profile.end() || !book->is_object()) return "Address book: none provided";
  std::string filename = profile_text(*book, "original_filename");
  std::string status = profile_text(*book, "download_status");
  if (filename.empty()) filename = "address book";
  if (status.empty()) status = "metadata loaded";
  return "Address book: " + clip_text(filename, 30) + " - " + status;
}

std::string saved_address_book_version(const Json& profile) {
  if (!profile.is_object()) return "";
  auto book = profile.find("address_book");
  if (book == profile.end() || !book->is_object()) return "";
  auto id = book->find("id");
  // version_id is consulted only when id is absent; an id that is present but unusable ends in an
  // empty result.
  if (id == book->end()) id = book->find("version_id");
  if (id == book->end()) return "";
  std::string text;
  if (id->is_number_unsigned() || id->is_number_integer()) {
    if (id->get<long long>() <= 0) return "";
    text = std::to_string(id->get<long long>());
  } else if (id->is_string()) {
    text = id->get<std::string>();
    // Digits are kept as written, so "007" stays "007", while "0" and "000" are refused as not
    // positive.
    if (!is_decimal_digits(text) || text.find_first_not_of('0') == std::string::npos) return "";
  } else {
    return "";  // booleans, fractions, null and anything else
  }
  if (profile_text(profile, "machine_code").empty()) return "";
  auto printer_id = profile.find("printer_id");
  if (printer_id == profile.end()) return "";
  // A whole-number printer_id counts as present whatever its value, zero included; text must be
  // non-blank.
  bool has_printer_id = printer_id->is_string() ? !strip_unicode_space(printer_id->get<std::string>()).empty()
                                                : (printer_id->is_number_integer() || printer_id->is_number_unsigned());
  return has_printer_id ? text : "";
}

bool has_saved_address_book(const Json& profile) { return !saved_address_book_version(profile).empty(); }

std::string default_scan_destination_name() {
  for (const char* name : {"USERNAME", "USER"}) {
    const char* value = std::getenv(name);
    if (value) {
      std::string trimmed = strip_unicode_space(value);
      if (!trimmed.empty()) return trimmed;
    }
  }
  // getpwuid_r stores the strings that entry points to in this buffer, so it must outlive the use
  // of pw_name.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A zero return can still mean no matching user, which is why found is checked too.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
    std::string trimmed = strip_unicode_space(found->pw_name);
    if (!trimmed.empty()) return trimmed;
  }
  return "ScanFolder";
}

std::string normalize_vendor(std::string_view vendor) {
  // The match is exact and case-sensitive, so "pantum" yields "Ricoh".
  return vendor == "Pantum" ? "Pantum" : "Ricoh";
}

std::string supported_vendor_of(std::string_view brand) {
  auto vendor = printer_vendor_from_text(brand);
  // Other recognised vendors get the same empty result as unrecognised text.
  if (vendor == PrinterVendor::RICOH || vendor == PrinterVendor::PANTUM) return std::string(printer_vendor_text(*vendor));
  return "";
}

const char* message_kind_colour(std::string_view kind) {
  using namespace setup_colours;
  if (kind == "info") return TEXT_PRIMARY;
  if (kind == "success") return ACCENT_GREEN;
  if (kind == "error") return ACCENT_RED;
  if (kind == "warn") return ACCENT_ORANGE;
  if (kind == "step") return ACCENT_BLUE;
  if (kind == "debug") return ACCENT_PURPLE;
  return TEXT_SECONDARY;
}

std::string strip_error_prefix(std::string_view message, std::string_view kind) {
  constexpr std::string_view PREFIX = "ERROR: ";
  if (kind == "error" && message.starts_with(PREFIX)) message.remove_prefix(PREFIX.size());
  return std::string(message);
}

std::string status_text_of_message(std::string_view message, std::string_view kind) {
  // The prefix goes first so that it does not use up 7 of the 80 characters.
  return first_characters(strip_error_prefix(message, kind), 80);
}

std::string footer_text_for_status(std::string_view status) {
  // Just the start is compared, so the prompt gives the same footer whatever follows these words.
  if (status.starts_with("Enter your setup code")) return "Ready for setup";
  return std::string(status);
}

}  // namespace quorvan
