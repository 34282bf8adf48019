#pragma once

// What the setup run and the address-book maintenance need from the setup window: its shared
// state and where their texts go. The window implements it; every call is made on the UI thread.

#include <string>

#include "core/strict_json.h"

namespace quorvan {

// Colours of status texts by their role; the window maps them to its design tokens.
enum class Tone {
  primary,    // TEXT_PRIMARY
  secondary,  // TEXT_SECONDARY
  green,      // ACCENT_GREEN
  orange,     // ACCENT_ORANGE
  red,        // ACCENT_RED
  blue,       // ACCENT_BLUE
  typing,     // TYPING_COL, work in progress
};

// The design colour of a tone as "#RRGGBB".
inline const char* tone_hex(Tone tone) {
  switch (tone) {
    case Tone::primary:
      return "#F1F3F5";
    case Tone::secondary:
      return "#BCC5CF";
    case Tone::green:
      return "#2DA44E";
    case Tone::orange:
      return "#F0883E";
    case Tone::red:
      return "#F85149";
    case Tone::blue:
      return "#087FF5";
    case Tone::typing:
      return "#58A6FF";
  }
  return "#F1F3F5";
}

// Chat bubble kinds of the advanced mode.
enum class BubbleKind { info, success, error, warn, step, debug };

// State of one of the eight progress steps of the advanced mode.
enum class RunStepState { idle, active, done, error };
inline constexpr int PROGRESS_STEP_COUNT = 8;

class SetupRunHost {
 public:
  virtual ~SetupRunHost() = default;

  // A setup job or address-book operation is in progress (blocks the profile gate too).
  virtual bool running() const = 0;
  virtual void set_running(bool running) = 0;
  // A setup-code fetch is in progress.
  virtual bool fetching() const = 0;
  virtual bool advanced_mode() const = 0;

  virtual bool profile_confirmed() const = 0;
  // The public machine profile shown, an empty object when none.
  virtual Json machine_profile() const = 0;
  virtual std::string printer_address() const = 0;        // trimmed
  virtual std::string scan_destination_name() const = 0;  // trimmed
  virtual std::string printer_name() const = 0;           // as typed
  virtual std::string vendor() const = 0;
  virtual std::string machine_center_url() const = 0;
  virtual bool restore_requested() const = 0;
  // Forgets the restore request and unticks its check box.
  virtual void clear_restore_request() = 0;

  // The status line (simple mode) or typing line (advanced mode), and the footer.
  virtual void status_update(const std::string& text, Tone tone) = 0;
  // The finish page's result line and summary box; an empty summary hides the box. Sets the
  // finish-page heading from the text (see finish_heading_for_result).
  virtual void set_result(const std::string& text, Tone tone, const std::string& summary) = 0;
  virtual std::string result_text() const = 0;
  virtual void set_finish_heading(const std::string& heading) = 0;
  virtual void add_bubble(BubbleKind kind, const std::string& text) = 0;
  virtual void hide_typing_line() = 0;
  // Step 1 to PROGRESS_STEP_COUNT.
  virtual void set_progress_step(int step, RunStepState state) = 0;
  virtual void set_address_book_status(const std::string& text) = 0;
};

}  // namespace quorvan
