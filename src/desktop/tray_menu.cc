/*
 * Turns a service state into the tooltip text, reading the state first when the caller has none.
 */
#include "desktop/tray_menu.h"

namespace quorvan {

std::string tray_tooltip(ServiceState state) {
  std::string text = service_state_text(state);
  // Only a first letter from ASCII a to z is raised, so "running" becomes "Running"; empty text
  // stays empty.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return std::string(SERVICE_DISPLAY_NAME) + " - " + text;
}

std::string current_tray_tooltip() {
  ServiceState state = ServiceState::unavailable;
  try {
    state = service_status(TRAY_SERVICE_STATE_SECONDS);
  } catch (const std::exception&) {
    state = ServiceState::unavailable;
  }
  return tray_tooltip(state);
}

}  // namespace quorvan
