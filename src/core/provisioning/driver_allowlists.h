#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quorvan {

// Driver names are exact and case-sensitive. On Linux each name stands for one CUPS model from
// Debian's driver packages (the table below); the printing script holds the same table.
inline constexpr std::string_view MICROSOFT_IPP_CLASS_DRIVER = "Microsoft IPP Class Driver";

inline constexpr std::array<std::string_view, 5> RICOH_DRIVER_NAMES = {
    "RICOH PCL6 UniversalDriver", "RICOH PCL6 UniversalDriver V4.43", "Ricoh PCL6 Universal",
    "PCL6 Driver for Universal Print", "RICOH PCL6 V4 UniversalDriver"};

inline constexpr std::array<std::string_view, 6> CANON_DRIVER_NAMES = {
    "Canon Generic PCL6 Driver", "Canon Generic Plus UFR II", "Canon Generic Plus PCL6",
    "Canon Generic Plus PS3",    "Canon UFR II",              "Canon Generic UFR II"};

inline constexpr std::array<std::string_view, 3> PANTUM_DRIVER_NAMES = {
    "Pantum CM230ADN Series", "Pantum CM230DN Series", "Pantum CM230ADW Series"};

// The union of the three vendor lists.
bool is_allowed_vendor_driver_name(std::string_view name);

struct DriverModel {
  std::string_view driver_name;
  std::string_view cups_model;  // the model's make-and-model text, or the model name "everywhere"
};

// The CUPS model each driver name stands for on Linux. Names without a row have no model here
// and are never listed as installed.
inline constexpr std::array<DriverModel, 8> LINUX_DRIVER_MODELS = {{
    {MICROSOFT_IPP_CLASS_DRIVER, "everywhere"},
    {"RICOH PCL6 UniversalDriver", "Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"},
    {"Ricoh PCL6 Universal", "Generic PCL 6/PCL XL Printer Foomatic/pxlmono"},
    {"Canon Generic PCL6 Driver", "Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"},
    {"Canon Generic Plus PS3", "Generic PostScript Printer Foomatic/Postscript (recommended)"},
    {"Pantum CM230ADN Series", "Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"},
    {"Pantum CM230DN Series", "Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"},
    {"Pantum CM230ADW Series", "Generic PCL 6/PCL XL Printer Foomatic/pxlcolor (recommended)"},
}};

}  // namespace quorvan
