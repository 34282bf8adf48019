/*
 * Finds a maker by searching free text for known brand words, and turns a maker back into its
 * display name. Resolution tries the user's choice, then the detected brand, then falls back to
 * Ricoh, so every input yields a maker.
 */
#include "core/automation/printer_vendor.h"

#include <string>

#include "core/unicode_text.h"

namespace quorvan {

std::string_view printer_vendor_text(PrinterVendor vendor) {
  switch (vendor) {
    case PrinterVendor::RICOH:
      return "Ricoh";
    case PrinterVendor::CANON:
      return "Canon";
    case PrinterVendor::PANTUM:
      return "Pantum";
  }
  return "";
}

std::optional<PrinterVendor> printer_vendor_from_text(std::string_view text) {
  std::string lowered = to_lower(strip_unicode_space(text));
  auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  // Substring matches are tested in this order, so a text naming two makers, such as "Canon
  // Ricoh", gives RICOH.
  if (has("ricoh") || has("savin") || has("lanier") || has("nashuatec")) return PrinterVendor::RICOH;
  if (has("canon")) return PrinterVendor::CANON;
  if (has("pantum")) return PrinterVendor::PANTUM;
  return std::nullopt;
}

PrinterVendor resolve_vendor(std::string_view selected_vendor, std::string_view detected_brand) {
  if (auto selected = printer_vendor_from_text(selected_vendor)) return *selected;
  if (auto detected = printer_vendor_from_text(detected_brand)) return *detected;
  return PrinterVendor::RICOH;
}

}  // namespace quorvan
