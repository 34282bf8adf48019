#pragma once

// How the advanced layout draws its chat bubbles and its eight progress steps.

#include <array>
#include <string_view>

namespace quorvan {

struct BubbleStyle {
  const char* icon;
  const char* colour;      // text and stripe
  const char* background;
};

// The style of a bubble kind; unknown kinds look like "info".
BubbleStyle bubble_style(std::string_view kind);

enum class StepState { idle, active, done, error };

// "idle", "active", "done" or "error"; anything else reads as idle.
StepState step_state_from_text(std::string_view text);

struct StepStyle {
  const char* dot;
  const char* dot_colour;
  const char* title_colour;     // icon and title
  const char* subtitle_colour;
};

StepStyle step_style(StepState state);

struct ProgressStep {
  const char* icon;
  const char* title;
  const char* subtitle;
};

inline constexpr std::array<ProgressStep, 8> PROGRESS_STEPS = {{
    {"\U0001F4BE", "Driver Setup", "Using a compatible driver already installed in Windows"},
    {"\U0001F510", "System Setup", "Creating scan user & permissions"},
    {"\U0001F4C1", "Share Folder", "Configuring SMB network share"},
    {"\U0001F5A8\uFE0F", "Connect Printer", "Reaching printer web interface"},
    {"\U0001F511", "Authenticate", "Logging in to Web Image Monitor"},
    {"\U0001F4CB", "Address Book", "Initialising address book wizard"},
    {"\U0001F4DD", "Register Entry", "Writing SMB destination entry"},
    {"\u2705", "Done", "Configuration saved to printer"},
}};

// The chat's wrap width for a chat area `chat_width` wide: the larger of 80 and width - 100.
int bubble_wrap_width(int chat_width);

}  // namespace quorvan
