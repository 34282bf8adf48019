/*
 * Turns chat kinds and step states into icons and colours by plain lookup with a neutral fallback,
 * and works out how wide chat text may run.
 */
#include "ui/setup_window_chat_style.h"

#include <algorithm>

#include "ui/setup_window_model.h"

namespace quorvan {

BubbleStyle bubble_style(std::string_view kind) {
  using namespace setup_colours;
  if (kind == "success") return {"\u2705", ACCENT_GREEN, "#0D2318"};
  if (kind == "error") return {"\u274C", ACCENT_RED, "#2A0D0D"};
  if (kind == "warn") return {"\u26A0\uFE0F", ACCENT_ORANGE, "#2A1A00"};
  if (kind == "step") return {"\u2699\uFE0F", ACCENT_BLUE, "#0D1A2A"};
  if (kind == "debug") return {"\U0001F41B", ACCENT_PURPLE, "#1A1030"};
  return {"\U0001F916", TEXT_PRIMARY, "#1A2030"};
}

StepState step_state_from_text(std::string_view text) {
  if (text == "active") return StepState::active;
  if (text == "done") return StepState::done;
  if (text == "error") return StepState::error;
  return StepState::idle;
}

StepStyle step_style(StepState state) {
  using namespace setup_colours;
  switch (state) {
    case StepState::active:
      return {"\u25CF", ACCENT_BLUE, TEXT_PRIMARY, TEXT_PRIMARY};
    case StepState::done:
      return {"\u2713", ACCENT_GREEN, ACCENT_GREEN, TEXT_SECONDARY};
    case StepState::error:
      return {"\u2715", ACCENT_RED, ACCENT_RED, TEXT_SECONDARY};
    case StepState::idle:
      break;
  }
  // Idle breaks out of the switch to here, and a value outside the enum would land here too.
  return {"\u25CB", BORDER_COL, TEXT_SECONDARY, TEXT_SECONDARY};
}

// A chat 500 wide wraps at 400; at 150 the difference is just 50, so the floor of 80 applies.
int bubble_wrap_width(int chat_width) { return std::max(80, chat_width - 100); }

}  // namespace quorvan
