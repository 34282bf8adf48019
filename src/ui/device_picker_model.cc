/*
 * Turns a device's brand into its support state, label text and colours, and picks the starting
 * selection from the same support test, so the preselected card and the support labels agree.
 */
#include "ui/device_picker_model.h"

#include "core/automation/setup_window_checks.h"
#include "core/unicode_text.h"
#include "ui/setup_window_model.h"
#include "ui/setup_window_texts.h"

namespace quorvan {

DeviceSupport device_support(std::string_view brand) {
  if (!supported_vendor_of(brand).empty()) return DeviceSupport::supported;
  // Asked only after the vendor lookup, so a brand with a supported vendor never ends up here.
  if (is_unknown_brand(brand)) return DeviceSupport::needs_verification;
  return DeviceSupport::not_supported;
}

const char* device_support_text(DeviceSupport support) {
  switch (support) {
    case DeviceSupport::supported:
      return "Supported setup path";
    case DeviceSupport::needs_verification:
      return "Needs brand verification";
    case DeviceSupport::not_supported:
      break;
  }
  return "Not supported";
}

const char* device_support_colour(DeviceSupport support) {
  return support == DeviceSupport::supported ? setup_colours::ACCENT_GREEN : setup_colours::ACCENT_ORANGE;
}

const char* brand_colour(std::string_view brand) {
  std::string word = to_lower(strip_unicode_space(brand));
  // Without a space or tab find_first_of() gives npos and the whole word stays. " Konica Minolta "
  // becomes "konica minolta", then "konica", which matches the table exactly.
  word = word.substr(0, word.find_first_of(" \t"));
  static constexpr std::pair<const char*, const char*> COLOURS[] = {
      {"ricoh", "#00A0E9"},   {"xerox", "#0065AB"},   {"hp", "#00ADEF"},    {"konica", "#E2001A"},
      {"kyocera", "#D40000"}, {"brother", "#00AEEF"}, {"epson", "#003087"},
  };
  for (const auto& [name, colour] : COLOURS)
    if (word == name) return colour;
  return setup_colours::ACCENT_BLUE;
}

std::optional<std::size_t> preselected_device(const std::vector<PrinterDevice>& devices) {
  if (devices.empty()) return std::nullopt;
  // For HP, Xerox, Ricoh this returns 2; for HP, Xerox alone it falls through to 0, so a non-empty
  // list always yields a selection.
  for (std::size_t index = 0; index < devices.size(); ++index)
    if (device_support(devices[index].brand) == DeviceSupport::supported) return index;
  return 0;
}

std::string device_picker_count_line(std::size_t count) {
  return std::to_string(count) + " device(s) found - Ricoh and Pantum devices are supported:";
}

}  // namespace quorvan
