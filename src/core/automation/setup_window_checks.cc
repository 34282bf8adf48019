/*
 * Checks what the user typed in the setup window and builds its summary text. Each check trims a
 * copy and judges that copy; the caller's text stays untrimmed.
 */
#include "core/automation/setup_window_checks.h"

#include <arpa/inet.h>

#include "core/unicode_text.h"

namespace quorvan {

bool is_unknown_brand(std::string_view brand) {
  std::string text = to_lower(strip_unicode_space(brand));
  return text.empty() || text == "unknown";
}

InputCheck validate_printer_ip(std::string_view text) {
  const std::string address = strip_unicode_space(text);
  // Sixteen bytes fit an IPv6 address, the larger of the two forms; the parsed bytes are discarded
  // and only the return code counts.
  unsigned char buffer[16];
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1 || inet_pton(AF_INET6, address.c_str(), buffer) == 1)
    return {true, ""};
  return {false, "Enter a valid printer IP address, for example 192.168.1.100."};
}

InputCheck validate_address_book_name(std::string_view name) {
  const std::string trimmed = strip_unicode_space(name);
  if (trimmed.empty()) return {false, "Enter the address book name to save on the Ricoh printer."};
  auto length = code_point_length(trimmed);
  // A name whose length cannot be determined gets the same message as one that is too long.
  if (!length || *length > MAX_ADDRESS_BOOK_NAME_CHARACTERS)
    return {false, "Use an address book name of 32 characters or fewer."};
  return {true, ""};
}

std::string format_setup_summary(std::string_view entry_name, std::string_view printer_ip, std::string_view smb_path) {
  std::string summary = "Entry: ";
  summary.append(entry_name).append("\nPrinter IP: ").append(printer_ip).append("\nSMB path: ").append(smb_path);
  summary += "\nScan user: scan";
  return summary;
}

}  // namespace quorvan
