#pragma once

#include <optional>
#include <string_view>

namespace quorvan {

// The makers the system supports.
enum class PrinterVendor { RICOH, CANON, PANTUM };

// "Ricoh", "Canon" or "Pantum".
std::string_view printer_vendor_text(PrinterVendor vendor);

// Recognises the maker in a brand or model text (trimmed, lower-cased): "ricoh", "savin",
// "lanier" or "nashuatec" mean Ricoh, else "canon" Canon, else "pantum" Pantum, else none.
std::optional<PrinterVendor> printer_vendor_from_text(std::string_view text);

// The maker recognised in the user's selected text, else in the detected brand, else Ricoh.
PrinterVendor resolve_vendor(std::string_view selected_vendor, std::string_view detected_brand);

}  // namespace quorvan
