#pragma once

// What the tray shows: its name, the tooltip with the service state, and the menu entries in
// their order. Each entry opens the support tools window on a tab, except "Exit app".

#include <array>
#include <cstddef>
#include <string>

#include "core/service_control.h"

namespace quorvan {

inline constexpr const char* TRAY_ICON_NAME = "Quorvan AI Deskwright";
inline constexpr const char* TRAY_ICON_FILE = "quorvan_logo.ico";
inline constexpr double TRAY_SERVICE_STATE_SECONDS = 1.0;

struct TrayMenuEntry {
  const char* label;
  const char* tab;  // nullptr for "Exit app"
};

inline constexpr std::array<TrayMenuEntry, 5> TRAY_MENU = {{
    {"Fix print", "fix-print"},
    {"Fix scan", "fix-scan"},
    {"Show troubleshooter", "print"},
    {"Show printer status", "counter"},
    {"Exit app", nullptr},
}};
// The entry run when the icon itself is activated: "Show troubleshooter".
inline constexpr std::size_t TRAY_DEFAULT_ENTRY = 2;

// "Quorvan AI Deskwright - Running": the service display name and the state, first letter
// capitalised.
std::string tray_tooltip(ServiceState state);

// The tooltip with the product service's state read now within TRAY_SERVICE_STATE_SECONDS.
std::string current_tray_tooltip();

}  // namespace quorvan
