#pragma once

// The setup window's state as plain data. One UI thread owns it; the controllers change it and
// the widgets render it.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/strict_json.h"
#include "ui/setup_window_chat_style.h"

namespace quorvan {

// Colours the setup window's logic hands to its widgets (hex RGB).
namespace setup_colours {
inline constexpr const char* DARK_BG = "#19232E";
inline constexpr const char* PANEL_BG = "#25313D";
inline constexpr const char* CARD_BG = "#202B36";
inline constexpr const char* BORDER_COL = "#3A4652";
inline constexpr const char* ACCENT_BLUE = "#087FF5";
inline constexpr const char* ACCENT_GREEN = "#2DA44E";
inline constexpr const char* ACCENT_ORANGE = "#F0883E";
inline constexpr const char* ACCENT_RED = "#F85149";
inline constexpr const char* ACCENT_PURPLE = "#BC8CFF";
inline constexpr const char* TEXT_PRIMARY = "#F1F3F5";
inline constexpr const char* TEXT_SECONDARY = "#BCC5CF";
inline constexpr const char* TYPING_COL = "#58A6FF";
inline constexpr const char* DEBUG_BG = "#1A1025";
}  // namespace setup_colours

enum class GateStage { code, profile, ready };
enum class WindowMode { simple, advanced };

// "code", "profile" or "ready".
inline const char* gate_stage_name(GateStage stage) {
  switch (stage) {
    case GateStage::code:
      return "code";
    case GateStage::profile:
      return "profile";
    case GateStage::ready:
      return "ready";
  }
  return "code";
}

inline constexpr const char* NO_PROFILE_SUMMARY = "No Machine Center profile loaded.";
inline constexpr const char* ADDRESS_BOOK_NOT_LOADED = "Address book: not loaded";
inline constexpr const char* PROFILE_UNAVAILABLE_WARNING =
    "Machine profile unavailable because the Quorvan service is not running.";
inline constexpr const char* FINISH_HEADING = "Set up printer";
inline constexpr const char* SETUP_TAB = "Setup";
inline constexpr const char* INSTALLED_PRINTERS_TAB = "Installed printers";

struct StatusLine {
  std::string text;
  std::string colour;
  std::string dot_colour;
};

struct ResultLine {
  std::string text;
  std::string colour = setup_colours::TEXT_PRIMARY;
};

// One bubble of the advanced mode's chat; `kind` is info, success, error, warn, step or debug.
struct ChatMessage {
  std::string text;
  std::string kind;
  bool operator==(const ChatMessage&) const = default;
};

struct SetupWindowModel {
  WindowMode mode = WindowMode::simple;
  GateStage stage = GateStage::code;

  // The public machine profile shown, or an empty object.
  Json machine_profile = Json::object();
  std::string machine_profile_warning;
  // The trimmed setup code the current profile was applied with; nullopt when none is recorded.
  std::optional<std::string> loaded_setup_code;
  bool profile_confirmed = false;
  bool restore_requested = false;
  // A setup job or address-book operation is in progress (set by those flows).
  bool running = false;
  bool fetching_machine = false;
  bool scanning = false;
  std::string detected_brand;
  std::string detected_model;

  // Entry fields, shared by both layouts.
  std::string setup_code;
  std::string printer_ip;
  std::string scan_destination_name;
  std::string printer_name;
  std::string vendor = "Ricoh";
  std::string scan_password;
  std::string machine_center_url;

  // Profile panel texts.
  std::string machine_summary = NO_PROFILE_SUMMARY;
  std::string machine_details;
  std::string profile_details;
  std::string saved_book_line;
  std::string address_book_status = ADDRESS_BOOK_NOT_LOADED;
  bool restore_box_visible = false;

  // Status area, footer and the advanced typing line.
  StatusLine status{"Ready", setup_colours::TEXT_PRIMARY, setup_colours::TEXT_PRIMARY};
  std::string footer_text = "Ready for setup";
  std::string typing_line;

  // Finish page.
  std::string finish_heading = FINISH_HEADING;
  ResultLine result;
  std::string result_summary;
  bool result_summary_visible = false;

  // Advanced mode.
  std::vector<ChatMessage> chat;
  bool advanced_scan = false;
  std::string scan_range_text;
  std::string scan_timeout_text = "1.5";
  std::string detected_range_hint;
  // The eight progress steps of a setup run.
  std::array<StepState, 8> steps{};

  bool has_profile() const { return machine_profile.is_object() && !machine_profile.empty(); }
  // Fetch and scan buttons: disabled (and showing their busy text) while their work runs.
  bool fetch_buttons_enabled() const { return !fetching_machine; }
  bool scan_button_enabled() const { return !scanning; }
};

}  // namespace quorvan
