#pragma once

// What the device picker shows for a scan result, as pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scanner/printer_identity.h"

namespace quorvan {

enum class DeviceSupport { supported, needs_verification, not_supported };

// Supported for Ricoh or Pantum brands, needs verification for an empty or "unknown" brand.
DeviceSupport device_support(std::string_view brand);
// "Supported setup path", "Needs brand verification" or "Not supported".
const char* device_support_text(DeviceSupport support);
// ACCENT_GREEN for supported devices, ACCENT_ORANGE otherwise.
const char* device_support_colour(DeviceSupport support);
// The maker's colour by the brand's first word (case-blind), ACCENT_BLUE for any other.
const char* brand_colour(std::string_view brand);

// The index to preselect: the first supported device, else the first; nullopt when empty.
std::optional<std::size_t> preselected_device(const std::vector<PrinterDevice>& devices);

// "{n} device(s) found - Ricoh and Pantum devices are supported:".
std::string device_picker_count_line(std::size_t count);

}  // namespace quorvan
